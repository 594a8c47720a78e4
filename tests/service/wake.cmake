# Commands, opens and readers woken by the event itself, against hosts whose run loop (almost)
# never ticks; senders in threads and processes through a restart (channel_peer hammer).
korvo_add_gtest(service_wake_test LABEL service TIMEOUT 180
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/WakeTest.cpp
  LIBS korvo_api korvo_http_fixtures_server)
target_include_directories(service_wake_test PRIVATE ${PROJECT_SOURCE_DIR}/tests/http)
target_compile_definitions(service_wake_test PRIVATE SERVICE_HOST="$<TARGET_FILE:service_host>"
  CHANNEL_PEER="$<TARGET_FILE:channel_peer>")
add_dependencies(service_wake_test service_host channel_peer)
