# The command set against a real host: cache configuration, paths, bad requests, and downloads
# opened by several client processes from a real nginx.
add_executable(service_peer ${CMAKE_CURRENT_LIST_DIR}/ServicePeer.cpp)
target_link_libraries(service_peer PRIVATE korvo_core)

korvo_add_gtest(service_commands_test LABEL service TIMEOUT 120
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/CommandSetTest.cpp
  LIBS korvo_api korvo_http_fixtures_nginx korvo_http_fixtures_server)
target_include_directories(service_commands_test PRIVATE ${PROJECT_SOURCE_DIR}/tests/http)
target_compile_definitions(service_commands_test PRIVATE KORVO_SERVICE="$<TARGET_FILE:korvo-service>"
  SERVICE_PEER="$<TARGET_FILE:service_peer>")
add_dependencies(service_commands_test korvo-service service_peer)
