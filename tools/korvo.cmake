# korvo: the command users run. Built on the shared library's exported functions only, as any
# application would use them.
add_executable(korvo
  ${CMAKE_CURRENT_LIST_DIR}/korvo/Main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/korvo/Support.cpp
  ${CMAKE_CURRENT_LIST_DIR}/korvo/SourceErrors.cpp
  ${CMAKE_CURRENT_LIST_DIR}/korvo/Transfer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/korvo/Place.cpp
  ${CMAKE_CURRENT_LIST_DIR}/korvo/Manage.cpp
  ${CMAKE_CURRENT_LIST_DIR}/korvo/Demo.cpp
  ${CMAKE_CURRENT_LIST_DIR}/korvo/Sha256.cpp
  ${CMAKE_CURRENT_LIST_DIR}/korvo/UriNames.cpp)
target_link_libraries(korvo PRIVATE KorvoDownloadManager Threads::Threads)
# korvo starts the host program that sits beside it.
add_dependencies(korvo korvo-service)
# `korvo demo --torrent` runs the torrent plug-in beside the library (where the build puts it) and
# the korvo-seed beside korvo.
if(TARGET korvo_plugin_torrent)
  add_dependencies(korvo korvo_plugin_torrent korvo-seed)
endif()
# `korvo serve` and `korvo play` need the HTTP server library (Debian's libmicrohttpd-dev, which
# tools/setup.sh installs); without it korvo is built without them.
pkg_check_modules(MICROHTTPD IMPORTED_TARGET libmicrohttpd)
if(MICROHTTPD_FOUND)
  target_sources(korvo PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/korvo/Serve.cpp
    ${CMAKE_CURRENT_LIST_DIR}/korvo/ServeHttp.cpp
    ${CMAKE_CURRENT_LIST_DIR}/korvo/ServeServer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/korvo/ServeApi.cpp
    ${CMAKE_CURRENT_LIST_DIR}/korvo/ServePage.cpp
    ${CMAKE_CURRENT_BINARY_DIR}/korvo_page/PageFiles.cpp)
  # The page's files, built into the program: made again whenever one of them changes.
  set(korvo_page_files
    ${CMAKE_CURRENT_LIST_DIR}/korvo/page/index.html
    ${CMAKE_CURRENT_LIST_DIR}/korvo/page/page.css
    ${CMAKE_CURRENT_LIST_DIR}/korvo/page/page.js
    ${CMAKE_CURRENT_LIST_DIR}/korvo/page/favicon.svg)
  add_custom_command(
    OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/korvo_page/PageFiles.cpp
    COMMAND ${CMAKE_COMMAND} -DOUTPUT=${CMAKE_CURRENT_BINARY_DIR}/korvo_page/PageFiles.cpp
      "-DFILES=${korvo_page_files}" -P ${CMAKE_CURRENT_LIST_DIR}/korvo/page/embed.cmake
    DEPENDS ${korvo_page_files} ${CMAKE_CURRENT_LIST_DIR}/korvo/page/embed.cmake
    COMMENT "Embedding the page of korvo serve"
    VERBATIM)
  target_include_directories(korvo PRIVATE ${CMAKE_CURRENT_LIST_DIR}/korvo)
  target_compile_definitions(korvo PRIVATE KORVO_HAVE_SERVE=1)
  target_link_libraries(korvo PRIVATE PkgConfig::MICROHTTPD)
else()
  message(STATUS "libmicrohttpd not found: korvo is built without serve and play")
endif()
# `korvo mount` needs libfuse 3 (Debian's libfuse3-dev, which tools/setup.sh installs, with the
# fuse3 package's fusermount3); without it korvo is built without mount.
pkg_check_modules(FUSE3 IMPORTED_TARGET fuse3)
if(FUSE3_FOUND)
  target_sources(korvo PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/korvo/Mount.cpp
    ${CMAKE_CURRENT_LIST_DIR}/korvo/MountFs.cpp
    ${CMAKE_CURRENT_LIST_DIR}/korvo/MountThreads.cpp
    ${CMAKE_CURRENT_LIST_DIR}/korvo/MountTree.cpp)
  target_compile_definitions(korvo PRIVATE KORVO_HAVE_MOUNT=1)
  target_link_libraries(korvo PRIVATE PkgConfig::FUSE3)
else()
  message(STATUS "libfuse3 not found: korvo is built without mount")
endif()
