# `korvo mount`, run as a real FUSE mount against paced sources and a service host of its own,
# read by cmp, dd, ffprobe and ffmpeg. Built when korvo has mount; the tests skip where /dev/fuse
# is missing.
if(FUSE3_FOUND)
  korvo_add_gtest(tools_mount_test LABEL tools TIMEOUT 180
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/MountTest.cpp ${PROJECT_SOURCE_DIR}/tools/korvo/UriNames.cpp
    LIBS korvo_http_fixtures_server)
  target_include_directories(tools_mount_test PRIVATE ${PROJECT_SOURCE_DIR}/tools/korvo
    ${PROJECT_SOURCE_DIR}/tests/http
    ${CMAKE_CURRENT_LIST_DIR})
  target_compile_definitions(tools_mount_test PRIVATE KORVO_PROGRAM="$<TARGET_FILE:korvo>")
  add_dependencies(tools_mount_test korvo korvo-service)
endif()
