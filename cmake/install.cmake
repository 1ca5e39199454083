# Install rules of the POSIX build and the Debian packages made from them.
#
#   cmake --install build --prefix P        (or DESTDIR=D cmake --install build)
#
# installs, below P and in the GNU folders:
#   lib/libtlv32225.so.2.25, .so.2, .so      the library (runtime; the .so link: development)
#   lib/TALVOWIN.UK, TALVOWIN.DE             the language files, beside the library,
#                                            where the driver looks for them
#   include/talvo.h
#   lib/cmake/tlv32225/                      find_package(tlv32225 CONFIG): tlv32225::tlv32225
#   lib/pkgconfig/tlv32225.pc
#   bin/talvo, bin/talvo-box
#   share/doc/tlv32225/                      the licence, the docs, the example
#   share/man/man1/, share/man/man3/         the programs' pages; the API by family
#                                            (made from docs/api.md by docs/man/api-man.py)
# Every path is relative to the prefix (the programs find the library by a
# run path relative to themselves, the .pc file and the CMake package find
# the prefix from their own place), so an installed tree can be moved.
# The Debian packages (debian/, built by dpkg-buildpackage) use these rules
# with -DTLV_DEBIAN=ON: the docs in the -dev package's folder and a .pc file
# with plain /usr paths, as every system package has.
# The static libraries of the build (tlv_core, the emulator model, the
# simulated platform of the tests) are not installed.
#
# Components: runtime (library and language files), dev (header, link, CMake
# package, .pc, API reference and its man pages), tools (talvo, talvo-box,
# their man pages).
include(CMakePackageConfigHelpers)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/man)

set(TLV_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tlv32225)
set(TLV_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
option(TLV_DEBIAN "A build for the Debian packages: the -dev package's doc folder, plain /usr paths in the .pc file" OFF)
if(TLV_DEBIAN)
  set(TLV_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/libtlv32225-dev)
else()
  set(TLV_DOC_DIR ${CMAKE_INSTALL_DOCDIR})
endif()

# The library: the versioned file and its soname link at run time, the
# unversioned link for linking.
install(TARGETS tlv32225 EXPORT tlv32225Targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${TLV_LANG_FILES} DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime)
install(FILES ${CMAKE_SOURCE_DIR}/include/talvo.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)

# The CMake package.
install(EXPORT tlv32225Targets NAMESPACE tlv32225:: DESTINATION ${TLV_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/tlv32225Config.cmake.in
  ${CMAKE_BINARY_DIR}/cmake/tlv32225Config.cmake INSTALL_DESTINATION ${TLV_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/cmake/tlv32225ConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/cmake/tlv32225Config.cmake ${CMAKE_BINARY_DIR}/cmake/tlv32225ConfigVersion.cmake
  DESTINATION ${TLV_CMAKE_DIR} COMPONENT dev)

# The pkg-config file finds the prefix from its own folder; a system
# package names it.
if(TLV_DEBIAN)
  set(TLV_PC_PREFIX ${CMAKE_INSTALL_PREFIX})
else()
  file(RELATIVE_PATH TLV_PC_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
  string(REGEX REPLACE "/$" "" TLV_PC_TO_PREFIX "${TLV_PC_TO_PREFIX}")
  set(TLV_PC_PREFIX "\${pcfiledir}/${TLV_PC_TO_PREFIX}")
endif()
configure_file(${CMAKE_SOURCE_DIR}/cmake/tlv32225.pc.in ${CMAKE_BINARY_DIR}/cmake/tlv32225.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/cmake/tlv32225.pc DESTINATION ${TLV_PKGCONFIG_DIR} COMPONENT dev)

# The programs.  talvo finds the library through a run path relative to
# itself; none is needed (nor wanted in a Debian package) when the library
# folder is one the loader searches anyway.
if(TARGET talvo)
  file(RELATIVE_PATH TLV_BIN_TO_LIB ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
  if(CMAKE_INSTALL_FULL_LIBDIR IN_LIST CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES)
    set_target_properties(talvo PROPERTIES INSTALL_RPATH "")
  else()
    set_target_properties(talvo PROPERTIES INSTALL_RPATH "$ORIGIN/${TLV_BIN_TO_LIB}")
  endif()
  install(TARGETS talvo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
endif()
if(TARGET talvo-box)
  install(TARGETS talvo-box RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
endif()

# Docs and man pages.
file(GLOB TLV_DOCS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/docs/*.md)
install(FILES ${TLV_DOCS} DESTINATION ${TLV_DOC_DIR} COMPONENT dev)
# A Debian package carries the licence as its copyright file instead.
if(NOT TLV_DEBIAN)
  install(FILES ${CMAKE_SOURCE_DIR}/LICENSE DESTINATION ${TLV_DOC_DIR} COMPONENT dev)
endif()
# (The C# example ships in the Windows zip with the .NET binding, not here.)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/examples/ DESTINATION ${TLV_DOC_DIR}/examples COMPONENT dev
        PATTERN dotnet EXCLUDE)
# The man pages are installed compressed, as man finds them and Debian wants them.
file(GLOB TLV_MAN1 CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/docs/man/*.1)
foreach(page ${TLV_MAN1})
  get_filename_component(n ${page} NAME)
  execute_process(COMMAND gzip -9nc ${page} OUTPUT_FILE ${CMAKE_BINARY_DIR}/man/${n}.gz COMMAND_ERROR_IS_FATAL ANY)
  install(FILES ${CMAKE_BINARY_DIR}/man/${n}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
endforeach()
# The API's pages (section 3tlv), one per family of exports, the index
# tlv32225(3tlv) and a link per export (man 3tlv Login), made again when the
# reference changes.
find_program(TLV_MAN_PYTHON3 NAMES python3 REQUIRED)
execute_process(COMMAND ${TLV_MAN_PYTHON3} ${CMAKE_SOURCE_DIR}/docs/man/api-man.py ${CMAKE_SOURCE_DIR}/docs/api.md
                        ${CMAKE_BINARY_DIR}/man/man3 ${PROJECT_VERSION} COMMAND_ERROR_IS_FATAL ANY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/docs/api.md ${CMAKE_SOURCE_DIR}/docs/man/api-man.py)
install(DIRECTORY ${CMAKE_BINARY_DIR}/man/man3/ DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT dev)
