# A download reopened from its saved descriptor: the files on disk against its claims.
korvo_add_gtest(korvo_job_restore_tests LABEL engine
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/JobRestoreTest.cpp)
add_dependencies(korvo_job_restore_tests korvo_plugin_pattern)
target_compile_definitions(korvo_job_restore_tests PRIVATE PATTERN_PLUGIN="$<TARGET_FILE:korvo_plugin_pattern>")
target_include_directories(korvo_job_restore_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/http)
