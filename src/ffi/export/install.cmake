# Installing the C interface: the shared library, its header, a CMake package
# (find_package(teleop) gives the imported target teleop::teleop) and a pkg-config file.
# Everything goes into the install component "teleop".
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The header's version macros must name the project's version.
file(READ ${PROJECT_SOURCE_DIR}/include/teleop/teleop.h _teleop_h)
string(REGEX MATCH "#define TELEOP_VERSION_STRING \"([0-9.]+)\"" _ "${_teleop_h}")
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "include/teleop/teleop.h says version ${CMAKE_MATCH_1}, "
                      "the project is ${PROJECT_VERSION}")
endif()

# A library built with sanitizers needs its hosts to link their runtimes as well.
set(TELEOP_HOST_LINK_FLAGS "")
if(TELEOP_SANITIZE)
  set(TELEOP_HOST_LINK_FLAGS "-fsanitize=address,undefined")
elseif(TELEOP_TSAN)
  set(TELEOP_HOST_LINK_FLAGS "-fsanitize=thread")
endif()
if(TELEOP_HOST_LINK_FLAGS)
  target_link_options(teleop INTERFACE ${TELEOP_HOST_LINK_FLAGS})
endif()

set(TELEOP_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/teleop)

install(TARGETS teleop EXPORT teleopTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT teleop
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/teleop/teleop.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/teleop COMPONENT teleop)
install(EXPORT teleopTargets NAMESPACE teleop:: FILE teleopTargets.cmake
  DESTINATION ${TELEOP_CMAKE_DIR} COMPONENT teleop)

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/teleop-config.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/teleop-config.cmake INSTALL_DESTINATION ${TELEOP_CMAKE_DIR})
# Before 1.0 a minor release may change the interface.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/teleop-config-version.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/teleop-config.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/teleop-config-version.cmake
  DESTINATION ${TELEOP_CMAKE_DIR} COMPONENT teleop)

# pkg-config: paths relative to the file's own place, so the prefix can move.
file(RELATIVE_PATH TELEOP_PC_PREFIX_REL /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
file(RELATIVE_PATH TELEOP_PC_LIBDIR_REL /${CMAKE_INSTALL_LIBDIR}/pkgconfig /${CMAKE_INSTALL_LIBDIR})
file(RELATIVE_PATH TELEOP_PC_INCDIR_REL /${CMAKE_INSTALL_LIBDIR}/pkgconfig /${CMAKE_INSTALL_INCLUDEDIR})
configure_file(${CMAKE_CURRENT_LIST_DIR}/teleop.pc.in ${CMAKE_CURRENT_BINARY_DIR}/teleop.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/teleop.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT teleop)
