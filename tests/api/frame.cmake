# A plain C program that loads the shared library with dlopen and checks the exported frame.
add_executable(dlopen_check ${CMAKE_CURRENT_LIST_DIR}/dlopen_check.c)
target_link_libraries(dlopen_check PRIVATE ${CMAKE_DL_LIBS})
target_include_directories(dlopen_check PRIVATE ${PROJECT_SOURCE_DIR}/include)

korvo_add_gtest(api_frame_test LABEL api
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/FrameTest.cpp LIBS korvo_api)
target_compile_definitions(api_frame_test PRIVATE
  DLOPEN_CHECK="$<TARGET_FILE:dlopen_check>"
  KORVO_LIBRARY="$<TARGET_FILE:KorvoDownloadManager>")
add_dependencies(api_frame_test dlopen_check KorvoDownloadManager)
