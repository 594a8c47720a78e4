# The cache table, file map, settings file and eviction, on real files.
korvo_add_gtest(cache_store_test LABEL service TIMEOUT 60
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/CacheStoreTest.cpp ${CMAKE_CURRENT_LIST_DIR}/CacheStoreSavesTest.cpp)
