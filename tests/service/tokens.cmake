# Client tokens: a process that ends leaves none behind, and the service reclaims those of killed
# processes.
add_executable(service_token_client ${CMAKE_CURRENT_LIST_DIR}/TokenClient.c)
target_link_libraries(service_token_client PRIVATE KorvoDownloadManager)
korvo_add_gtest(service_tokens_test LABEL service TIMEOUT 120
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/TokensTest.cpp LIBS korvo_api)
target_compile_definitions(service_tokens_test PRIVATE
  TOKEN_CLIENT="$<TARGET_FILE:service_token_client>"
  SERVICE_HOST="$<TARGET_FILE:service_host>")
add_dependencies(service_tokens_test service_token_client service_host)
