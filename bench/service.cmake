# The service benchmark: command round trip and the host's memory per idle job.
#   build/release/bench/korvo_service_bench build/release/tools/korvo-service
add_executable(korvo_service_bench ${CMAKE_CURRENT_LIST_DIR}/service_bench.cpp)
target_link_libraries(korvo_service_bench PRIVATE korvo_core)
