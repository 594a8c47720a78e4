korvo_add_gtest(korvo_metainfo_tests LABEL metainfo
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/MetaInfoTest.cpp)
