# The service killed at random during downloads, evictions and saves (KORVO_SERVICE_SOAK_SECONDS
# lengthens it), against service_host.
korvo_add_gtest(service_soak_test LABEL service TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/SoakTest.cpp
  LIBS korvo_api korvo_http_fixtures_server)
target_include_directories(service_soak_test PRIVATE ${PROJECT_SOURCE_DIR}/tests/http)
target_compile_definitions(service_soak_test PRIVATE SERVICE_HOST="$<TARGET_FILE:service_host>")
add_dependencies(service_soak_test service_host)
# A reader process reading one download in order while the soak kills the service.
add_executable(soak_reader ${CMAKE_CURRENT_LIST_DIR}/SoakReader.cpp)
target_link_libraries(soak_reader PRIVATE korvo_api korvo_http_fixtures_server)
target_include_directories(soak_reader PRIVATE ${PROJECT_SOURCE_DIR}/tests/http ${PROJECT_SOURCE_DIR}/tools)
target_compile_definitions(service_soak_test PRIVATE SOAK_READER="$<TARGET_FILE:soak_reader>")
add_dependencies(service_soak_test soak_reader)
