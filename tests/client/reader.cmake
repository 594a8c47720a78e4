# A scripted service on the real command channel and a resume block made by the test: the fixture
# shared by the client and the exported-function tests.
add_library(korvo_client_fixtures STATIC ${CMAKE_CURRENT_LIST_DIR}/ScriptedService.cpp)
target_include_directories(korvo_client_fixtures PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(korvo_client_fixtures PUBLIC korvo_core)

korvo_add_gtest(client_reader_test LABEL client
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ReaderTest.cpp LIBS korvo_client_fixtures)
target_include_directories(client_reader_test PRIVATE ${PROJECT_SOURCE_DIR}/tests/http)
