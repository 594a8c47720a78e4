# Held chunks a plug-in gives up (dropChunks): the bitmap on disk and the next delivery.
korvo_add_gtest(korvo_job_drop_tests LABEL engine
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/JobDropChunksTest.cpp)
add_dependencies(korvo_job_drop_tests korvo_plugin_pattern)
target_compile_definitions(korvo_job_drop_tests PRIVATE PATTERN_PLUGIN="$<TARGET_FILE:korvo_plugin_pattern>")
target_include_directories(korvo_job_drop_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/http)
