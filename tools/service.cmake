# korvo-service: the program that hosts the download service (PYRServiceRun).
add_executable(korvo-service ${CMAKE_CURRENT_LIST_DIR}/korvo-service.cpp)
# The settings store is used for --register only; everything else goes through the library.
target_link_libraries(korvo-service PRIVATE KorvoDownloadManager korvo_core)
target_compile_definitions(korvo-service PRIVATE
  KORVO_BUILD_PLUGIN_DIR="$<TARGET_FILE_DIR:korvo_plugin_pattern>")
