# The plug-in host and the plug-in list, driven through the sample "Pattern" plug-in and a few
# fixture libraries (no entry point, a failing entry point, other kinds).
function(korvo_fixture_plugin name)
  add_library(${name} MODULE ${CMAKE_CURRENT_LIST_DIR}/fixtures/FixturePlugin.c)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/include)
  target_compile_definitions(${name} PRIVATE ${ARGN})
  set_target_properties(${name} PROPERTIES C_VISIBILITY_PRESET hidden PREFIX "")
endfunction()
korvo_fixture_plugin(fixture_no_entry FIXTURE_NO_ENTRY)
korvo_fixture_plugin(fixture_entry_fails FIXTURE_ENTRY_FAILS)
korvo_fixture_plugin(fixture_kind_other FIXTURE_KIND=u\"Other\")
korvo_fixture_plugin(fixture_kind_urifile FIXTURE_KIND=u\"urifile\")
korvo_fixture_plugin(fixture_marks_load FIXTURE_KIND=u\"Marked\" FIXTURE_MARKS_LOAD)

korvo_add_gtest(korvo_plugin_host_tests LABEL engine
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/PluginHostTest.cpp)
# BytePattern.h: the bytes the sample plug-in serves.
target_include_directories(korvo_plugin_host_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/http)
add_dependencies(korvo_plugin_host_tests korvo_plugin_pattern fixture_no_entry fixture_entry_fails
  fixture_kind_other fixture_kind_urifile fixture_marks_load)
target_compile_definitions(korvo_plugin_host_tests PRIVATE
  PATTERN_PLUGIN="$<TARGET_FILE:korvo_plugin_pattern>"
  FIXTURE_NO_ENTRY_PLUGIN="$<TARGET_FILE:fixture_no_entry>"
  FIXTURE_ENTRY_FAILS_PLUGIN="$<TARGET_FILE:fixture_entry_fails>"
  FIXTURE_OTHER_PLUGIN="$<TARGET_FILE:fixture_kind_other>"
  FIXTURE_URIFILE_PLUGIN="$<TARGET_FILE:fixture_kind_urifile>"
  FIXTURE_MARKS_LOAD_PLUGIN="$<TARGET_FILE:fixture_marks_load>")
