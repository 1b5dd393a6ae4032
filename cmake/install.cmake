# What `cmake --install` puts where (GNUInstallDirs), in three components:
#   helper       the nearby-helper program and the docs; the Debian package holds exactly this
#   development  the C++ client: header, static library and the CMake package nearby_helper
include(CMakePackageConfigHelpers)

install(TARGETS nearby-helper RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT helper)
install(FILES README.md docs/protocol.md docs/platforms.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT helper)
if(APPLE)
  # Both entitlements files, for re-signing the helper inside an unsandboxed or a sandboxed app.
  install(FILES src/app/macos/nearby-helper.entitlements src/app/macos/nearby-helper-sandboxed.entitlements
          DESTINATION ${CMAKE_INSTALL_DOCDIR}/macos COMPONENT helper)
endif()

install(TARGETS nearby_client EXPORT nearby_helper_targets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
install(DIRECTORY clients/cpp/include/nearby DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
set(nearby_package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/nearby_helper)
install(EXPORT nearby_helper_targets NAMESPACE nearby_helper:: FILE nearby_helper-targets.cmake
        DESTINATION ${nearby_package_dir} COMPONENT development)
configure_package_config_file(cmake/nearby_helper-config.cmake.in
                              ${PROJECT_BINARY_DIR}/nearby_helper-config.cmake
                              INSTALL_DESTINATION ${nearby_package_dir}
                              PATH_VARS CMAKE_INSTALL_BINDIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/nearby_helper-config-version.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/nearby_helper-config.cmake ${PROJECT_BINARY_DIR}/nearby_helper-config-version.cmake
        DESTINATION ${nearby_package_dir} COMPONENT development)

# `cpack` builds the Debian package of the helper.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME nearby-helper)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "nearby-helper developers <nearby-helper@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Bluetooth LE identity channel for a parent application")
set(CPACK_PACKAGE_DESCRIPTION "A helper process that gives its parent application a Bluetooth LE identity\n channel to nearby devices, over a JSON line protocol on its standard input and output.")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The library dependencies (libsdbus-c++, libstdc++) come from the binary itself.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS bluez)
set(CPACK_COMPONENTS_ALL helper)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
include(CPack)
