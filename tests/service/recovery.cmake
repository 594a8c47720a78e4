# Faults around a running service (killed clients and hosts, planted tokens, a vanishing download
# directory), against service_host: the service core with intervals shortened by each test.
add_executable(service_host ${CMAKE_CURRENT_LIST_DIR}/ServiceHost.cpp)
target_link_libraries(service_host PRIVATE korvo_core)

korvo_add_gtest(service_recovery_test LABEL service TIMEOUT 120
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/RecoveryTest.cpp ${CMAKE_CURRENT_LIST_DIR}/RecoveryFilesTest.cpp
  LIBS korvo_api korvo_http_fixtures_server)
target_include_directories(service_recovery_test PRIVATE ${PROJECT_SOURCE_DIR}/tests/http)
target_compile_definitions(service_recovery_test PRIVATE SERVICE_HOST="$<TARGET_FILE:service_host>"
  SERVICE_PEER="$<TARGET_FILE:service_peer>")
add_dependencies(service_recovery_test service_host service_peer)
