# The download job: descriptors on disk, the Pattern sample and the built-in plug-ins as fetchers,
# the resume block as readers see it, the scheduler and the rate window (JobSchedulerTest.cpp).
korvo_add_gtest(korvo_job_tests LABEL engine
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/JobTest.cpp ${CMAKE_CURRENT_LIST_DIR}/JobReaderHoldTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/JobWantsTest.cpp ${CMAKE_CURRENT_LIST_DIR}/JobSchedulerTest.cpp
  LIBS korvo_http_fixtures_server)
target_include_directories(korvo_job_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/http)
add_dependencies(korvo_job_tests korvo_plugin_pattern)
target_compile_definitions(korvo_job_tests PRIVATE PATTERN_PLUGIN="$<TARGET_FILE:korvo_plugin_pattern>")

# The second process of the reader and kill tests.
add_executable(engine_job_peer ${CMAKE_CURRENT_LIST_DIR}/JobPeer.cpp)
target_link_libraries(engine_job_peer PRIVATE korvo_core)
add_dependencies(korvo_job_tests engine_job_peer)
target_link_libraries(korvo_job_tests PRIVATE korvo_http_fixtures_nginx)
target_compile_definitions(korvo_job_tests PRIVATE JOB_PEER="$<TARGET_FILE:engine_job_peer>")
if(KORVO_SANITIZE)
  target_compile_definitions(korvo_job_tests PRIVATE KORVO_SANITIZE_BUILD=1)
endif()
