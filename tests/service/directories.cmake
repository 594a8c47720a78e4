# Where the service looks for code and keeps its files: defaults that never use the current
# directory, directories another user could control refused, plug-ins kept apart from downloads.
add_executable(service_run_default_host ${CMAKE_CURRENT_LIST_DIR}/RunDefaultHost.c)
target_link_libraries(service_run_default_host PRIVATE KorvoDownloadManager)
korvo_add_gtest(service_directories_test LABEL service TIMEOUT 120
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/DirectoriesTest.cpp LIBS korvo_api korvo_http_fixtures_server)
target_include_directories(service_directories_test PRIVATE ${PROJECT_SOURCE_DIR}/tests/http)
target_compile_definitions(service_directories_test PRIVATE
  RUN_DEFAULT_HOST="$<TARGET_FILE:service_run_default_host>"
  SERVICE_HOST="$<TARGET_FILE:service_host>")
add_dependencies(service_directories_test service_run_default_host service_host)
