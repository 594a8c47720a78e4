# Download jobs against range-less servers and sources that change between runs.
korvo_add_gtest(korvo_uri_source_tests LABEL engine
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/UriSourceTest.cpp
  LIBS korvo_http_fixtures_server korvo_http_fixtures_nginx korvo_http_fixtures_tls)
target_include_directories(korvo_uri_source_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/http)
