add_executable(os_peer ${CMAKE_CURRENT_LIST_DIR}/OsPeer.cpp)
target_link_libraries(os_peer PRIVATE korvo_core)

korvo_add_gtest(os_primitives_test LABEL os
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/PrimitivesTest.cpp ${CMAKE_CURRENT_LIST_DIR}/SharedObjectsTest.cpp)
target_compile_definitions(os_primitives_test PRIVATE OS_PEER="$<TARGET_FILE:os_peer>")
add_dependencies(os_primitives_test os_peer)
