# The service's life with real host programs: single instance, stop, start and idle exit.
korvo_add_gtest(service_lifecycle_test LABEL service TIMEOUT 120
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/LifecycleTest.cpp LIBS korvo_api korvo_http_fixtures_server)
target_include_directories(service_lifecycle_test PRIVATE ${PROJECT_SOURCE_DIR}/tests/http)
target_compile_definitions(service_lifecycle_test PRIVATE KORVO_SERVICE="$<TARGET_FILE:korvo-service>")
add_dependencies(service_lifecycle_test korvo-service)
