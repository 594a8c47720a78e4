# The transfer stream's download benchmark: korvo_transfer_bench URL CONNECTIONS [...] (see the
# program's header; bench/run.sh runs it beside curl).
add_executable(korvo_transfer_bench ${CMAKE_CURRENT_LIST_DIR}/transfer_bench.cpp)
target_link_libraries(korvo_transfer_bench PRIVATE korvo_core)
