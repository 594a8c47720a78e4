# The built-in URI plug-in against the HTTP fixture server and a real nginx; its several
# connections through whole jobs (UriLanesTest.cpp).
korvo_add_gtest(korvo_uri_plugin_tests LABEL engine
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/UriPluginTest.cpp ${CMAKE_CURRENT_LIST_DIR}/UriLanesTest.cpp
  LIBS korvo_http_fixtures_nginx korvo_http_fixtures_server)
target_include_directories(korvo_uri_plugin_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/http)
# JobTestSupport.h names the sample plug-in.
add_dependencies(korvo_uri_plugin_tests korvo_plugin_pattern)
target_compile_definitions(korvo_uri_plugin_tests PRIVATE PATTERN_PLUGIN="$<TARGET_FILE:korvo_plugin_pattern>")
if(KORVO_SANITIZE)
  target_compile_definitions(korvo_uri_plugin_tests PRIVATE KORVO_SANITIZE_BUILD=1)
endif()
