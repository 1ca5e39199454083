# The .NET binding in the Windows release folder (included by cmake/win32.cmake):
#   dotnet/Talvo.dll, Talvo.xml   the assembly for .NET Framework 4.x, built by
#                                 the host's Mono C# compiler, and its documentation
#   dotnet/Talvo.cs, TalvoBox.cs  its source, for a project that compiles it in
#   dotnet/AssemblyInfo.cs        the assembly's version
#   dotnet/Supply.cs              the example (examples/dotnet/)
# Talvo.dll loads tlv32225.dll from beside the application (or the DLL path).
find_program(TLV_MCS NAMES mcs)
set(TLV_DOTNET_SOURCES ${CMAKE_SOURCE_DIR}/dotnet/Talvo.cs ${CMAKE_SOURCE_DIR}/dotnet/TalvoBox.cs)
include(${CMAKE_SOURCE_DIR}/dotnet/assembly-info.cmake)
list(APPEND TLV_DIST_COMMANDS
  COMMAND ${CMAKE_COMMAND} -E make_directory ${TLV_DIST}/dotnet
  COMMAND ${CMAKE_COMMAND} -E copy ${TLV_DOTNET_SOURCES} ${TLV_DOTNET_INFO}
          ${CMAKE_SOURCE_DIR}/examples/dotnet/Supply.cs ${TLV_DIST}/dotnet)
if(TLV_MCS)
  list(APPEND TLV_DIST_COMMANDS
    COMMAND ${TLV_MCS} -nologo -target:library -sdk:4.5 -optimize+ -warnaserror+ -doc:${TLV_DIST}/dotnet/Talvo.xml
            -out:${TLV_DIST}/dotnet/Talvo.dll ${TLV_DOTNET_SOURCES} ${TLV_DOTNET_INFO})
else()
  message(WARNING "mcs not found (Debian packages mono-mcs, mono-devel): the release folder will lack dotnet/Talvo.dll")
endif()
