# File lists, option lists, valid-byte counts, cache limits and configuration paths.
korvo_add_gtest(api_records_test LABEL api
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ValidBytesTest.cpp ${CMAKE_CURRENT_LIST_DIR}/FileConfigTest.cpp
  LIBS korvo_api)

korvo_add_gtest(api_cache_config_test LABEL api TIMEOUT 60
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/CacheConfigTest.cpp LIBS korvo_api)
target_compile_definitions(api_cache_config_test PRIVATE KORVO_SERVICE="$<TARGET_FILE:korvo-service>")
add_dependencies(api_cache_config_test korvo-service)

# The installed tree: cmake --install into a temporary prefix, the README's example program built
# through pkg-config and through the CMake package, run against nginx with the installed host.
set(korvo_extra_flags "")
if(KORVO_SANITIZE)
  set(korvo_extra_flags "-fsanitize=address,undefined -fno-sanitize-recover=undefined")
endif()
korvo_add_gtest(api_install_test LABEL api TIMEOUT 180
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/InstallTest.cpp LIBS korvo_api korvo_http_fixtures_nginx)
target_compile_definitions(api_install_test PRIVATE
  CMAKE_COMMAND="${CMAKE_COMMAND}"
  KORVO_BUILD_DIR="${PROJECT_BINARY_DIR}"
  KORVO_INSTALL_LIBDIR="${CMAKE_INSTALL_LIBDIR}"
  KORVO_EXTRA_FLAGS="${korvo_extra_flags}"
  READ_URI_SOURCE="${CMAKE_CURRENT_LIST_DIR}/fixtures/read_uri.c"
  READ_URI_PROJECT="${CMAKE_CURRENT_LIST_DIR}/fixtures/read_uri_project"
  README="${PROJECT_SOURCE_DIR}/README.md")
# Everything that is installed must be built first.
add_dependencies(api_install_test KorvoDownloadManager korvo-service korvo-uricat korvo_plugin_pattern)
if(TARGET korvo)
  add_dependencies(api_install_test korvo)
  target_compile_definitions(api_install_test PRIVATE KORVO_INSTALLS_KORVO)
endif()

korvo_add_gtest(api_file_list_test LABEL api TIMEOUT 60
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/FileListTest.cpp LIBS korvo_api korvo_http_fixtures_nginx)
target_compile_definitions(api_file_list_test PRIVATE KORVO_SERVICE="$<TARGET_FILE:korvo-service>")
add_dependencies(api_file_list_test korvo-service)
