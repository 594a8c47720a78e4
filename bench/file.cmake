# Reading through the exported file functions (bench/file-bench.sh runs it beside dd and curl).
add_executable(korvo_file_bench ${CMAKE_CURRENT_LIST_DIR}/file_bench.cpp)
target_link_libraries(korvo_file_bench PRIVATE KorvoDownloadManager)
