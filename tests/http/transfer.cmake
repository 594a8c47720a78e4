# The transfer stream, its pure parts (request text, response parser, Location rewriting, base64,
# pool) and the scriptable HTTP fixture server they are tested against.
add_library(korvo_http_fixtures_server STATIC ${CMAKE_CURRENT_LIST_DIR}/fixtures/HttpFixtureServer.cpp)
target_include_directories(korvo_http_fixtures_server PUBLIC ${CMAKE_CURRENT_LIST_DIR}/fixtures)
target_link_libraries(korvo_http_fixtures_server PUBLIC Threads::Threads)

korvo_add_gtest(korvo_http_transfer_parts_tests LABEL http
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/HttpTextTests.cpp ${CMAKE_CURRENT_LIST_DIR}/ChunkedDecoderTests.cpp)

korvo_add_gtest(korvo_http_transfer_tests LABEL http TIMEOUT 90
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/TransferStreamTests.cpp ${CMAKE_CURRENT_LIST_DIR}/TransferStreamFaultTests.cpp
    ${CMAKE_CURRENT_LIST_DIR}/TransferReachTests.cpp
  LIBS korvo_http_fixtures_server)

# A transfer whose first request asks for a range far into the resource.
korvo_add_gtest(korvo_http_first_range_tests LABEL http TIMEOUT 60
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/TransferFirstRangeTests.cpp
  LIBS korvo_http_fixtures_server)

# Real nginx (100 MiB files, a sparse file beyond 4 GiB) and the "nolo://" fixture.
korvo_add_gtest(korvo_http_transfer_nginx_tests LABEL http TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/TransferNginxTests.cpp
  LIBS korvo_http_fixtures_nginx korvo_http_fixtures_nolo)

# Hostile servers: a table of scripted answers, each row its own test.
korvo_add_gtest(korvo_http_hostile_tests LABEL http TIMEOUT 60
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/HostileServerTests.cpp
  LIBS korvo_http_fixtures_server)

# How blocking waits wait: wake-up delay and CPU cost; the next request sent while an answer still
# arrives.
korvo_add_gtest(korvo_http_wait_tests LABEL http
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/TransferWaitTests.cpp
    ${CMAKE_CURRENT_LIST_DIR}/TransferPipelineTests.cpp
  LIBS korvo_http_fixtures_server)

# HTTPS: certificates from a private CA made at test time, nginx serving them, hostile TLS cases.
add_library(korvo_http_fixtures_tls STATIC ${CMAKE_CURRENT_LIST_DIR}/fixtures/TestCertificates.cpp)
target_include_directories(korvo_http_fixtures_tls PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(korvo_http_fixtures_tls PUBLIC korvo_test_support OpenSSL::SSL OpenSSL::Crypto)

korvo_add_gtest(korvo_http_tls_tests LABEL http TIMEOUT 120
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/TlsTransferTests.cpp
  LIBS korvo_http_fixtures_tls korvo_http_fixtures_nginx korvo_http_fixtures_server)

# Proxies: the pure choice and CONNECT texts, and transfers through a logging proxy fixture.
add_library(korvo_http_fixtures_proxy STATIC ${CMAKE_CURRENT_LIST_DIR}/fixtures/ProxyFixture.cpp)
target_include_directories(korvo_http_fixtures_proxy PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(korvo_http_fixtures_proxy PUBLIC Threads::Threads)

korvo_add_gtest(korvo_http_proxy_tests LABEL http TIMEOUT 120
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ProxyTests.cpp
  LIBS korvo_http_fixtures_proxy korvo_http_fixtures_tls korvo_http_fixtures_nginx
    korvo_http_fixtures_server)
