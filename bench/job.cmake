# The download job's benchmark program (bench/job-bench.sh runs it beside curl).
add_executable(korvo_job_bench ${CMAKE_CURRENT_LIST_DIR}/job_bench.cpp)
target_link_libraries(korvo_job_bench PRIVATE korvo_core)
