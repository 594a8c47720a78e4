# The `korvo` command, run as a real program against nginx and a service host of its own.
korvo_add_gtest(api_korvo_tool_test LABEL api TIMEOUT 120
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/KorvoToolTest.cpp ${PROJECT_SOURCE_DIR}/tools/korvo/Sha256.cpp
    ${PROJECT_SOURCE_DIR}/tools/korvo/SourceErrors.cpp
  LIBS korvo_http_fixtures_nginx korvo_http_fixtures_tls korvo_http_fixtures_server)
target_include_directories(api_korvo_tool_test PRIVATE ${PROJECT_SOURCE_DIR}/tools/korvo)
target_compile_definitions(api_korvo_tool_test PRIVATE KORVO_PROGRAM="$<TARGET_FILE:korvo>")
add_dependencies(api_korvo_tool_test korvo korvo-service)
