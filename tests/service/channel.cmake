add_executable(channel_peer ${CMAKE_CURRENT_LIST_DIR}/ChannelPeer.cpp)
target_link_libraries(channel_peer PRIVATE korvo_core)

korvo_add_gtest(command_channel_test LABEL service TIMEOUT 120
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/CommandChannelTest.cpp)
target_compile_definitions(command_channel_test PRIVATE CHANNEL_PEER="$<TARGET_FILE:channel_peer>")
add_dependencies(command_channel_test channel_peer)
