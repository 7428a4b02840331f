# Install rules and Debian packages, by component:
#   runtime      the shared library (librimora.so.1 and its file)
#   development  the header, the link name librimora.so, librimora.a (with
#                RIMORA_STATIC), the pkg-config file and the CMake package
#   tools        the front end rimora-frame
# `cpack -G DEB` in the build tree makes one package of each: librimora1,
# librimora-dev and rimora-tools.  The rules of another component (the Python
# package's `python`), in whichever directory, add its name with
#   set_property(GLOBAL APPEND PROPERTY RIMORA_COMPONENTS python)
# before this file is included last; its package is python3-rimora.
include(CMakePackageConfigHelpers)
get_property(RIMORA_COMPONENTS GLOBAL PROPERTY RIMORA_COMPONENTS)
set(RIMORA_COMPONENTS runtime development tools ${RIMORA_COMPONENTS})
list(REMOVE_DUPLICATES RIMORA_COMPONENTS)

# ---- The library, its header, pkg-config and a CMake package ----------------
set(RIMORA_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/rimora)
install(TARGETS rimora EXPORT rimoraTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
if(RIMORA_STATIC)
  install(TARGETS rimora_static EXPORT rimoraTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
endif()
install(TARGETS rimora-frame RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
install(PROGRAMS examples/dask_frame.py DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME rimora-dask
  COMPONENT tools)
install(FILES tools/rimora-frame/rimora-frame.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
install(EXPORT rimoraTargets NAMESPACE rimora:: DESTINATION ${RIMORA_CMAKE_DIR}
  COMPONENT development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/rimoraConfig.cmake.in
  ${PROJECT_BINARY_DIR}/rimoraConfig.cmake INSTALL_DESTINATION ${RIMORA_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/rimoraConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/rimoraConfig.cmake ${PROJECT_BINARY_DIR}/rimoraConfigVersion.cmake
  DESTINATION ${RIMORA_CMAKE_DIR} COMPONENT development)
# The .pc file finds its prefix from where it lies, so it stays right for any
# `cmake --install --prefix`.
file(RELATIVE_PATH RIMORA_PC_UP "/r/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/r")
configure_file(${PROJECT_SOURCE_DIR}/cmake/rimora.pc.in ${PROJECT_BINARY_DIR}/rimora.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/rimora.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT development)

# ---- Debian packages ---------------------------------------------------------
set(CPACK_PACKAGE_NAME rimora)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "frame effects around raster images (border, padding, rounded corners, drop shadow)")
set(CPACK_PACKAGE_CONTACT "rimora developers <rimora@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_COMPONENTS_ALL ${RIMORA_COMPONENTS})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)            # Depends from the ELF files' needs
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)     # librimora-dev needs librimora1 (= version)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME librimora${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)       # a shlibs file where a package has a library
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME librimora-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
if(RIMORA_STATIC)  # linking librimora.a takes -lisal (Libs.private)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libisal-dev")
endif()
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME rimora-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION graphics)
if(python IN_LIST RIMORA_COMPONENTS)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-rimora)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
endif()
include(CPack)
