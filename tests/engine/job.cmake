# The download job: descriptors on disk, the Pattern sample and the built-in plug-ins as fetchers,
# the resume block as readers see it, the scheduler and the rate window.
korvo_add_gtest(korvo_job_tests LABEL engine
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/JobTest.cpp
  LIBS korvo_http_fixtures_server)
target_include_directories(korvo_job_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/http)
add_dependencies(korvo_job_tests korvo_plugin_pattern)
target_compile_definitions(korvo_job_tests PRIVATE PATTERN_PLUGIN="$<TARGET_FILE:korvo_plugin_pattern>")
