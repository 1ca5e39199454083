# TLV_DOTNET_INFO: AssemblyInfo.cs in the build folder, the assembly's name and
# the version of the CMake project, so that Talvo.dll gives the release's version.
set(TLV_DOTNET_INFO ${CMAKE_BINARY_DIR}/dotnet-info/AssemblyInfo.cs)
file(WRITE ${TLV_DOTNET_INFO}.in
"// The assembly's version: the version of tlv32225 it was made for.
using System.Reflection;

[assembly: AssemblyTitle(\"Talvo\")]
[assembly: AssemblyDescription(\"The .NET binding of the tlv32225 driver library\")]
[assembly: AssemblyVersion(\"@PROJECT_VERSION@.0.0\")]
[assembly: AssemblyFileVersion(\"@PROJECT_VERSION@.0.0\")]
[assembly: AssemblyInformationalVersion(\"@PROJECT_VERSION@\")]
")
configure_file(${TLV_DOTNET_INFO}.in ${TLV_DOTNET_INFO} @ONLY)
