# The service killed at random during downloads, evictions and saves (KORVO_SERVICE_SOAK_SECONDS
# lengthens it), against service_host.
korvo_add_gtest(service_soak_test LABEL service TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/SoakTest.cpp
  LIBS korvo_api korvo_http_fixtures_server)
target_include_directories(service_soak_test PRIVATE ${PROJECT_SOURCE_DIR}/tests/http)
target_compile_definitions(service_soak_test PRIVATE SERVICE_HOST="$<TARGET_FILE:service_host>")
add_dependencies(service_soak_test service_host)
