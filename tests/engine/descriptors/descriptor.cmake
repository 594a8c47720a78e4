# Descriptors: naming rules, chunk arithmetic, building from sources (local files and a real
# nginx), validating and resolving, payload and auxiliary files, preload data and saving.
korvo_add_gtest(korvo_descriptor_tests LABEL engine
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/DescriptorTest.cpp ${CMAKE_CURRENT_LIST_DIR}/NamingTest.cpp
  LIBS korvo_http_fixtures_nginx korvo_http_fixtures_server)
