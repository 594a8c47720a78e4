# korvo-service: the program that hosts the download service (PYRServiceRun).
add_executable(korvo-service ${CMAKE_CURRENT_LIST_DIR}/korvo-service.cpp)
# The settings store is used for --register only; everything else goes through the library.
target_link_libraries(korvo-service PRIVATE KorvoDownloadManager korvo_core)
# A service run from the build tree finds the plug-ins built beside the library.
add_dependencies(korvo-service korvo_plugin_pattern)
if(TARGET korvo_plugin_torrent)
  add_dependencies(korvo-service korvo_plugin_torrent)
endif()
