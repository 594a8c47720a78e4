# Connections handing chunks to the job at once: writes side by side, bits after bytes.
korvo_add_gtest(korvo_job_writes_tests LABEL engine
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/JobConcurrentWritesTest.cpp)
add_dependencies(korvo_job_writes_tests korvo_plugin_pattern)
target_compile_definitions(korvo_job_writes_tests PRIVATE PATTERN_PLUGIN="$<TARGET_FILE:korvo_plugin_pattern>")
target_include_directories(korvo_job_writes_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/http)
