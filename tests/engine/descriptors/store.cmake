korvo_add_gtest(descriptor_store_test LABEL engine
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/DescriptorStoreTest.cpp)
