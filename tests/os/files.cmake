# Files, file URLs, paths, text conversion, the registry stand-in and the settings store.
add_executable(korvo_os_registry_writer ${CMAKE_CURRENT_LIST_DIR}/RegistryWriter.cpp)
target_link_libraries(korvo_os_registry_writer PRIVATE korvo_core)

korvo_add_gtest(korvo_os_files_tests LABEL os
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/FileTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/FileUrlTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/PathUtilsTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/TrustedFileTest.cpp)

korvo_add_gtest(korvo_os_settings_tests LABEL os
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/RegistryTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/SettingsTest.cpp)
target_compile_definitions(korvo_os_settings_tests PRIVATE
  REGISTRY_WRITER_PATH="$<TARGET_FILE:korvo_os_registry_writer>")
add_dependencies(korvo_os_settings_tests korvo_os_registry_writer)
