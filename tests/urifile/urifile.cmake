# The URI file layer: local files and handles, the factory and release, the in-memory HTTP kind
# against the scriptable fixture server and a real nginx, and korvo-uricat run as a program.
korvo_add_gtest(korvo_urifile_tests LABEL urifile
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/UriFileLocalTests.cpp
    ${CMAKE_CURRENT_LIST_DIR}/UriFileHandleTests.cpp
    ${CMAKE_CURRENT_LIST_DIR}/UriFileFactoryTests.cpp)

korvo_add_gtest(korvo_urifile_memory_tests LABEL urifile
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/UriFileMemoryTests.cpp
    ${CMAKE_CURRENT_LIST_DIR}/UriFileNginxTests.cpp
  LIBS korvo_http_fixtures_server korvo_http_fixtures_nginx
  TIMEOUT 300)

# The in-memory kind's heap use after open (a program of its own: it replaces operator new).
korvo_add_gtest(korvo_urifile_heap_tests LABEL urifile
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/UriFileMemoryHeapTests.cpp
  LIBS korvo_http_fixtures_server)

korvo_add_gtest(korvo_urifile_uricat_tests LABEL urifile
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/UriCatTests.cpp
  LIBS korvo_http_fixtures_server korvo_http_fixtures_nginx korvo_http_fixtures_nolo
    korvo_http_fixtures_tls
  TIMEOUT 600)
target_compile_definitions(korvo_urifile_uricat_tests PRIVATE
  URICAT_PATH="$<TARGET_FILE:korvo-uricat>")
add_dependencies(korvo_urifile_uricat_tests korvo-uricat)

# The partial-file store and its file formats.
korvo_add_gtest(korvo_urifile_store_tests LABEL urifile
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/PartialFileTests.cpp)

# The cached HTTP kind against the fixture server and nginx.
korvo_add_gtest(korvo_urifile_cached_tests LABEL urifile
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/UriFileObjectTests.cpp
  LIBS korvo_http_fixtures_server korvo_http_fixtures_nginx
  TIMEOUT 300)

# korvo-uricat over a cache, including runs killed with SIGKILL at random moments.
korvo_add_gtest(korvo_urifile_uricat_cache_tests LABEL urifile
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/UriCatCacheTests.cpp
  LIBS korvo_http_fixtures_server korvo_http_fixtures_nginx
  TIMEOUT 600)
target_compile_definitions(korvo_urifile_uricat_cache_tests PRIVATE
  URICAT_PATH="$<TARGET_FILE:korvo-uricat>")
add_dependencies(korvo_urifile_uricat_cache_tests korvo-uricat)
