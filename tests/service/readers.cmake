# Readers of a real service host while it is killed and restarted, downloads fail, a block is held
# and answers are left uncollected; and many readers in several processes at once.
korvo_add_gtest(service_reader_fault_test LABEL service TIMEOUT 180
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ReaderFaultTest.cpp
  LIBS korvo_api korvo_http_fixtures_server)
target_include_directories(service_reader_fault_test PRIVATE ${PROJECT_SOURCE_DIR}/tests/http)
target_compile_definitions(service_reader_fault_test PRIVATE SERVICE_HOST="$<TARGET_FILE:service_host>")
add_dependencies(service_reader_fault_test service_host)
