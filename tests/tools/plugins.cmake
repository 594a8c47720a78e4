# `korvo` and the service's plug-in folder: korvo and a service host it starts, sources served by
# nginx; the sample plug-in comes from the folder beside the built library.
korvo_add_gtest(tools_plugins_test LABEL tools TIMEOUT 120
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/KorvoPluginsTest.cpp
  LIBS korvo_http_fixtures_nginx)
target_include_directories(tools_plugins_test PRIVATE ${PROJECT_SOURCE_DIR}/tests/http)
target_compile_definitions(tools_plugins_test PRIVATE KORVO_PROGRAM="$<TARGET_FILE:korvo>")
add_dependencies(tools_plugins_test korvo korvo-service korvo_plugin_pattern)
