# Readers of a real service host while it is killed and restarted, downloads fail, a block is held
# and answers are left uncollected; and many readers in several processes at once
# (reader_stress_peer, one reader process).
add_executable(reader_stress_peer ${CMAKE_CURRENT_LIST_DIR}/ReaderStressPeer.cpp)
target_link_libraries(reader_stress_peer PRIVATE korvo_api korvo_http_fixtures_server)
target_include_directories(reader_stress_peer PRIVATE ${PROJECT_SOURCE_DIR}/tests/http)

korvo_add_gtest(service_reader_fault_test LABEL service TIMEOUT 180
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ReaderFaultTest.cpp
  LIBS korvo_api korvo_http_fixtures_server)
target_include_directories(service_reader_fault_test PRIVATE ${PROJECT_SOURCE_DIR}/tests/http)
target_compile_definitions(service_reader_fault_test PRIVATE SERVICE_HOST="$<TARGET_FILE:service_host>"
  STRESS_PEER="$<TARGET_FILE:reader_stress_peer>")
add_dependencies(service_reader_fault_test service_host reader_stress_peer)
