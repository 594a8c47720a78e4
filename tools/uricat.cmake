# korvo-uricat: reads a URI through the URI file layer and writes its bytes out.
add_executable(korvo-uricat ${CMAKE_CURRENT_LIST_DIR}/korvo-uricat.cpp)
target_link_libraries(korvo-uricat PRIVATE korvo_core)
