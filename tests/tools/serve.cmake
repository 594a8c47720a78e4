# `korvo serve` and `korvo play`, run as real programs against a paced source and a service host
# of their own, read by curl, ffprobe, ffmpeg, headless Chromium and a plain client. Built when
# korvo has them.
if(MICROHTTPD_FOUND)
  korvo_add_gtest(tools_serve_test LABEL tools TIMEOUT 180
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/ServeStreamTest.cpp ${CMAKE_CURRENT_LIST_DIR}/ServeAccessTest.cpp
      ${CMAKE_CURRENT_LIST_DIR}/ServePageTest.cpp
      ${PROJECT_SOURCE_DIR}/tools/korvo/ServeHttp.cpp ${PROJECT_SOURCE_DIR}/tools/korvo/Sha256.cpp
      ${PROJECT_SOURCE_DIR}/tools/korvo/UriNames.cpp
    LIBS korvo_http_fixtures_server)
  target_include_directories(tools_serve_test PRIVATE ${PROJECT_SOURCE_DIR}/tools/korvo
    ${PROJECT_SOURCE_DIR}/tests/http
    ${CMAKE_CURRENT_LIST_DIR})
  target_compile_definitions(tools_serve_test PRIVATE KORVO_PROGRAM="$<TARGET_FILE:korvo>")
  add_dependencies(tools_serve_test korvo korvo-service)
endif()
