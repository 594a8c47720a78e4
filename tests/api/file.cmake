# The exported file functions in this process, against a scripted service or none.
korvo_add_gtest(api_file_functions_test LABEL api
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/FileFunctionsTest.cpp LIBS korvo_api korvo_client_fixtures)
