# The 32-bit Windows build (included by the root CMakeLists.txt when WIN32):
# tlv32225.dll with its import library, the stand-in switch libraries
# relayw32.dll and dvselw32.dll, and the language files, all together in
# <build>/bin; with TLV_TESTS also the end-to-end test program run under Wine.
enable_language(RC)

set(TLV_WIN32_BIN ${CMAKE_BINARY_DIR}/bin)
# Nothing but KERNEL32, USER32 and msvcrt to ship: the C++ runtime is linked in.
set(TLV_WIN32_STATIC_RUNTIME -static -static-libgcc -static-libstdc++)

if(CMAKE_DLLTOOL)
  set(TLV_DLLTOOL ${CMAKE_DLLTOOL})
else()
  find_program(TLV_DLLTOOL NAMES i686-w64-mingw32-dlltool dlltool REQUIRED)
endif()

# Every export under its plain name: the module-definition file lists the
# decorated standard-call names, --kill-at strips the decoration.  The
# import library is made from the same file by dlltool, so that programs
# compiled against the header (which refer to Name@bytes) link to the plain
# exported names.
function(tlv_win32_dll target def)
  target_sources(${target} PRIVATE ${def})
  set_target_properties(${target} PROPERTIES
    PREFIX ""
    RUNTIME_OUTPUT_DIRECTORY ${TLV_WIN32_BIN}
    ARCHIVE_OUTPUT_DIRECTORY ${TLV_WIN32_BIN}
    LIBRARY_OUTPUT_DIRECTORY ${TLV_WIN32_BIN})
  target_link_options(${target} PRIVATE ${TLV_WIN32_STATIC_RUNTIME} -Wl,--kill-at)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${TLV_DLLTOOL} --kill-at --input-def ${def} --dllname ${target}.dll
            --output-lib ${TLV_WIN32_BIN}/lib${target}.dll.a
    VERBATIM)
endfunction()

# tlv32225 itself is defined by the root CMakeLists.txt.
# advapi32: the capture file's owner-only security descriptor.
target_link_libraries(tlv32225 PRIVATE user32 kernel32 advapi32)
# With debug information, which the release folder ships beside a stripped DLL.
foreach(t tlv32225 tlv_core tlv_profile)
  target_compile_options(${t} PRIVATE -g)
endforeach()
tlv_win32_dll(tlv32225 ${TLV_GENERATED}/tlv32225.def)

# The stand-in switch libraries.
set(TLV_SWITCH_DIR ${CMAKE_SOURCE_DIR}/switch/win32)
foreach(lib relayw32 dvselw32)
  add_library(${lib} SHARED ${TLV_SWITCH_DIR}/${lib}.cpp ${TLV_SWITCH_DIR}/ports.cpp)
  target_link_libraries(${lib} PRIVATE tlv_warnings kernel32)
  tlv_win32_dll(${lib} ${TLV_SWITCH_DIR}/${lib}.def)
endforeach()
# The driver loads them at run time; building it builds them.
add_dependencies(tlv32225 relayw32 dvselw32)

# The shipped language files sit beside the DLL, where the driver looks for them.
foreach(f ${TLV_LANG_FILES})
  get_filename_component(n ${f} NAME)
  configure_file(${f} ${TLV_WIN32_BIN}/${n} COPYONLY)
endforeach()

if(TLV_TESTS)
  include(${CMAKE_SOURCE_DIR}/tests/e2e/win32.cmake)
endif()

# talvo.exe (tools/CMakeLists.txt) goes into the release folder below.

# The release folder and its zip (cmake --build build-win32 --target dist):
#   dist/tlv32225-2.25-win32/      the stripped DLLs (the version resource
#                                  stays), tlv32225.dll.debug (the DLL's debug
#                                  information, named by its debug link), the
#                                  language files, talvo.h, the .def file, the
#                                  import libraries for MinGW (libtlv32225.dll.a)
#                                  and for Microsoft's linker (tlv32225.lib, by
#                                  llvm-dlltool), talvo.exe, talvo-box.exe
#                                  (the emulator on a TCP port), the API
#                                  reference, a README, the Python package
#                                  talvo/, the .NET binding dotnet/, the
#                                  licence, and SHA256SUMS of every other file
#   dist/tlv32225-2.25-win32.zip
if(CMAKE_STRIP)
  set(TLV_STRIP ${CMAKE_STRIP})
else()
  find_program(TLV_STRIP NAMES i686-w64-mingw32-strip strip REQUIRED)
endif()
if(CMAKE_OBJCOPY)
  set(TLV_OBJCOPY ${CMAKE_OBJCOPY})
else()
  find_program(TLV_OBJCOPY NAMES i686-w64-mingw32-objcopy objcopy REQUIRED)
endif()
find_program(TLV_LLVM_DLLTOOL NAMES llvm-dlltool)
set(TLV_DIST_NAME tlv32225-${PROJECT_VERSION}-win32)
# The README and the licence with Windows line ends.
foreach(pair win32-README.txt:README-win32.txt ../LICENSE:LICENSE-win32.txt)
  string(REPLACE ":" ";" pair ${pair})
  list(GET pair 0 from)
  list(GET pair 1 to)
  file(READ ${CMAKE_SOURCE_DIR}/cmake/${from} TLV_DIST_TEXT)
  string(REPLACE "\n" "\r\n" TLV_DIST_TEXT "${TLV_DIST_TEXT}")
  file(WRITE ${CMAKE_BINARY_DIR}/${to} "${TLV_DIST_TEXT}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/${from})
endforeach()
set(TLV_DIST ${CMAKE_BINARY_DIR}/dist/${TLV_DIST_NAME})
file(GLOB TLV_DIST_PYTHON CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/python/talvo/*.py)
list(APPEND TLV_DIST_PYTHON ${CMAKE_SOURCE_DIR}/python/talvo/_exports.json ${CMAKE_SOURCE_DIR}/python/talvo/py.typed)
set(TLV_DIST_COMMANDS
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${TLV_DIST} ${TLV_DIST}.zip
  COMMAND ${CMAKE_COMMAND} -E make_directory ${TLV_DIST})
set(TLV_DIST_PROGRAMS tlv32225 relayw32 dvselw32 talvo talvo-box)
foreach(t ${TLV_DIST_PROGRAMS})
  list(APPEND TLV_DIST_COMMANDS
    COMMAND ${TLV_STRIP} --strip-unneeded -o ${TLV_DIST}/$<TARGET_FILE_NAME:${t}> $<TARGET_FILE:${t}>)
endforeach()
# The DLL's debug information beside it; the debug link (file name and
# checksum) lets a debugger find it.
list(APPEND TLV_DIST_COMMANDS
  COMMAND ${TLV_OBJCOPY} --only-keep-debug $<TARGET_FILE:tlv32225> ${TLV_DIST}/tlv32225.dll.debug
  COMMAND ${TLV_OBJCOPY} --add-gnu-debuglink=${TLV_DIST}/tlv32225.dll.debug ${TLV_DIST}/tlv32225.dll)
if(TLV_LLVM_DLLTOOL)
  # Microsoft's linker reads this one: the decorated names of talvo.h
  # (_Login@4) imported under the DLL's plain names (-k).
  list(APPEND TLV_DIST_COMMANDS
    COMMAND ${TLV_LLVM_DLLTOOL} -m i386 -k -d ${TLV_GENERATED}/tlv32225.def -D tlv32225.dll
            -l ${TLV_DIST}/tlv32225.lib)
else()
  message(WARNING "llvm-dlltool not found (Debian package llvm): the release folder will lack tlv32225.lib")
endif()
list(APPEND TLV_DIST_COMMANDS
  COMMAND ${CMAKE_COMMAND} -E copy ${TLV_LANG_FILES} ${CMAKE_SOURCE_DIR}/include/talvo.h
          ${TLV_GENERATED}/tlv32225.def ${TLV_WIN32_BIN}/libtlv32225.dll.a
          ${CMAKE_SOURCE_DIR}/docs/api.md ${TLV_DIST}
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_BINARY_DIR}/README-win32.txt ${TLV_DIST}/README.txt
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_BINARY_DIR}/LICENSE-win32.txt ${TLV_DIST}/LICENSE.txt
  # The pure Python package beside the DLL: with the release folder on
  # PYTHONPATH, a 32-bit Python loads tlv32225.dll from the folder that holds
  # the package.
  COMMAND ${CMAKE_COMMAND} -E make_directory ${TLV_DIST}/talvo
  COMMAND ${CMAKE_COMMAND} -E copy ${TLV_DIST_PYTHON} ${TLV_DIST}/talvo)
# The .NET binding: dotnet/ with Talvo.dll, its documentation and sources.
include(${CMAKE_SOURCE_DIR}/dotnet/dist.cmake)
list(APPEND TLV_DIST_COMMANDS
  # Last: the checksums of everything above.
  COMMAND ${CMAKE_COMMAND} -DDIR=${TLV_DIST} -P ${CMAKE_SOURCE_DIR}/cmake/win32-sums.cmake
  COMMAND ${CMAKE_COMMAND} -E tar cf ${TLV_DIST_NAME}.zip --format=zip ${TLV_DIST_NAME})
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/dist)
add_custom_target(dist ${TLV_DIST_COMMANDS}
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/dist
  COMMENT "Release folder ${TLV_DIST} and its zip"
  VERBATIM)
add_dependencies(dist ${TLV_DIST_PROGRAMS})
