# A libavformat player written against the C API (bench/player-bench.sh runs it). Built where
# libavformat and libavcodec are installed (tools/setup.sh installs their -dev packages).
pkg_check_modules(LIBAV IMPORTED_TARGET libavformat libavcodec libavutil)
if(LIBAV_FOUND)
  add_executable(korvo_player_bench ${CMAKE_CURRENT_LIST_DIR}/player_bench.cpp)
  target_link_libraries(korvo_player_bench PRIVATE KorvoDownloadManager PkgConfig::LIBAV)
else()
  message(STATUS "libavformat not found: the player benchmark is not built")
endif()
