# Sockets, URL forms and the "nolo://" transport, plus two fixtures that later tests link:
#  korvo_http_fixtures_nolo   NoloFixtureServer, an in-process "nolo://" server on loopback
#  korvo_http_fixtures_nginx  NginxFixture, Debian's nginx from a private configuration
# Include fixture headers as "fixtures/NoloFixtureServer.h", "fixtures/NginxFixture.h",
# "fixtures/BytePattern.h".
add_library(korvo_http_fixtures_nolo STATIC ${CMAKE_CURRENT_LIST_DIR}/fixtures/NoloFixtureServer.cpp)
target_include_directories(korvo_http_fixtures_nolo PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(korvo_http_fixtures_nolo PUBLIC Threads::Threads)

add_library(korvo_http_fixtures_nginx STATIC ${CMAKE_CURRENT_LIST_DIR}/fixtures/NginxFixture.cpp)
target_include_directories(korvo_http_fixtures_nginx PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(korvo_http_fixtures_nginx PUBLIC korvo_test_support)

korvo_add_gtest(korvo_http_net_tests LABEL http
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/SocketTests.cpp
    ${CMAKE_CURRENT_LIST_DIR}/UrlFormTests.cpp
    ${CMAKE_CURRENT_LIST_DIR}/NoloMessageTests.cpp
    ${CMAKE_CURRENT_LIST_DIR}/NoloStreamTests.cpp
  LIBS korvo_http_fixtures_nolo)

korvo_add_gtest(korvo_http_nginx_fixture_tests LABEL http
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/NginxFixtureTests.cpp
  LIBS korvo_http_fixtures_nginx
  TIMEOUT 300)
