# The "libtorrent-rb" plug-in through a real service host and the exported file functions, with a
# libtorrent seeder (korvo-seed, built with the plug-in) on loopback. Built only where the plug-in
# is.
if(NOT TARGET korvo_plugin_torrent)
  return()
endif()

korvo_add_gtest(torrent_plugin_test LABEL torrent TIMEOUT 120
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/TorrentPluginTest.cpp ${CMAKE_CURRENT_LIST_DIR}/CorruptingProxy.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Swarm.cpp
  LIBS korvo_api)
target_compile_definitions(torrent_plugin_test PRIVATE
  TORRENT_SEEDER="$<TARGET_FILE:korvo-seed>"
  TORRENT_PLUGIN="$<TARGET_FILE:korvo_plugin_torrent>"
  SERVICE_HOST="$<TARGET_FILE:service_host>")
add_dependencies(torrent_plugin_test korvo-seed korvo_plugin_torrent service_host)

# `korvo get` and `korvo cat` of a torrent served by nginx, the swarm found through opentracker.
korvo_add_gtest(torrent_korvo_test LABEL torrent TIMEOUT 120
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/KorvoTorrentTest.cpp ${CMAKE_CURRENT_LIST_DIR}/Swarm.cpp
  LIBS korvo_http_fixtures_nginx)
target_compile_definitions(torrent_korvo_test PRIVATE
  TORRENT_SEEDER="$<TARGET_FILE:korvo-seed>"
  TORRENT_PLUGIN="$<TARGET_FILE:korvo_plugin_torrent>"
  KORVO_PROGRAM="$<TARGET_FILE:korvo>")
add_dependencies(torrent_korvo_test korvo-seed korvo_plugin_torrent korvo korvo-service)
