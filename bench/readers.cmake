# Many readers at random places of one download (bench/lanes-bench.sh runs it).
add_executable(korvo_readers_bench ${CMAKE_CURRENT_LIST_DIR}/readers_bench.cpp)
target_link_libraries(korvo_readers_bench PRIVATE KorvoDownloadManager)

# A relay that caps every connection's rate (bench/lanes-bench.sh puts it in front of nginx).
add_executable(korvo_capping_proxy ${CMAKE_CURRENT_LIST_DIR}/capping_proxy.cpp)
target_link_libraries(korvo_capping_proxy PRIVATE Threads::Threads)
