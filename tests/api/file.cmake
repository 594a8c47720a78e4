# The exported file functions in this process, against a scripted service or none.
korvo_add_gtest(api_file_functions_test LABEL api
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/FileFunctionsTest.cpp
  LIBS korvo_api korvo_client_fixtures korvo_http_fixtures_server)
target_include_directories(api_file_functions_test PRIVATE ${PROJECT_SOURCE_DIR}/tests/http)

# A plain C program that uses the file functions through dlopen, run by the service test.
add_executable(file_check ${CMAKE_CURRENT_LIST_DIR}/file_check.c)
target_link_libraries(file_check PRIVATE ${CMAKE_DL_LIBS})
target_include_directories(file_check PRIVATE ${PROJECT_SOURCE_DIR}/include)

# The file functions with a real service host, nginx and the fixture server.
korvo_add_gtest(api_file_service_test LABEL api TIMEOUT 180
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/FileServiceTest.cpp
  LIBS korvo_api korvo_http_fixtures_nginx korvo_http_fixtures_server)
target_include_directories(api_file_service_test PRIVATE ${PROJECT_SOURCE_DIR}/tests/http)
target_compile_definitions(api_file_service_test PRIVATE
  FILE_CHECK="$<TARGET_FILE:file_check>"
  KORVO_LIBRARY="$<TARGET_FILE:KorvoDownloadManager>"
  KORVO_SERVICE="$<TARGET_FILE:korvo-service>")
add_dependencies(api_file_service_test file_check KorvoDownloadManager korvo-service)
