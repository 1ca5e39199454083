# The Debian packages (cpack -G DEB in a build configured by scripts/package:
# prefix /usr, -DTLV_DEBIAN=ON):
#   libtlv32225-2     the library (soname libtlv32225.so.2) and its language files
#   libtlv32225-dev   talvo.h, the libtlv32225.so link, the CMake package, the
#                     pkg-config file, the API reference and the example
#   tlv32225-tools    talvo and talvo-box with their man pages
# Each package carries its /usr/share/doc/<package>/copyright and
# changelog.Debian.gz.
set(CPACK_PACKAGE_NAME tlv32225)
set(CPACK_PACKAGE_VENDOR "The tlv32225 developers")
set(CPACK_PACKAGE_CONTACT "tlv32225 developers <tlv32225@example.org>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev tools)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(TLV_DEB_VERSION ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})
set(CPACK_DEBIAN_PACKAGE_SOURCE tlv32225)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# talvo's dependency on the library comes from the tools' Depends below;
# dpkg-shlibdeps finds the library in the build.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${TLV_DEB_RUNTIME})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# Programs built against 2.25 need 2.25 or a later 2.x.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# The loader's cache is refreshed by dpkg's ldconfig trigger; the scripts
# given here keep CPack from adding ldconfig calls of its own.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/cmake/debian/triggers
  ${CMAKE_SOURCE_DIR}/cmake/debian/postinst ${CMAKE_SOURCE_DIR}/cmake/debian/postrm)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "driver library for the TALVO programming interface
tlv32225 drives a TALVO programming interface, a box on a serial port that
supplies and talks to hearing instruments, through a flat set of C exports.
This package holds the shared library and its language files.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${TLV_DEB_DEV})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${TLV_DEB_RUNTIME} (= ${TLV_DEB_VERSION})")
set(CPACK_DEBIAN_DEV_DESCRIPTION "development files of the TALVO driver library
tlv32225 drives a TALVO programming interface, a box on a serial port that
supplies and talks to hearing instruments, through a flat set of C exports.
This package holds talvo.h, the CMake package (find_package(tlv32225)),
the pkg-config file, the API reference and an example.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${TLV_DEB_TOOLS})
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${TLV_DEB_RUNTIME} (= ${TLV_DEB_VERSION})")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "command-line tool and box emulator for the TALVO driver
talvo logs in to a TALVO programming interface through the tlv32225
library, calls its exports, runs scripts of calls and decodes the
library's diagnostic logs.  talvo-box emulates the box on a
pseudo-terminal, so that both work without hardware.")

# Copyright and changelog of each package.
configure_file(${CMAKE_SOURCE_DIR}/cmake/debian/changelog.in ${CMAKE_BINARY_DIR}/debian/changelog @ONLY)
execute_process(COMMAND gzip -9nc ${CMAKE_BINARY_DIR}/debian/changelog
  OUTPUT_FILE ${CMAKE_BINARY_DIR}/debian/changelog.Debian.gz COMMAND_ERROR_IS_FATAL ANY)
foreach(pair runtime:${TLV_DEB_RUNTIME} dev:${TLV_DEB_DEV} tools:${TLV_DEB_TOOLS})
  string(REPLACE ":" ";" pair ${pair})
  list(GET pair 0 component)
  list(GET pair 1 package)
  install(FILES ${CMAKE_SOURCE_DIR}/cmake/debian/copyright ${CMAKE_BINARY_DIR}/debian/changelog.Debian.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endforeach()

include(CPack)
