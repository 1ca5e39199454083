// The real shared library as the tests that dlopen it find it: in lib/
// beside the bin/ folder of the test program, and whether it is mapped
// into the process now (so that an unload can be seen to unload it).
#pragma once

#include <unistd.h>

#include <climits>
#include <fstream>
#include <string>

namespace tlv_test {

inline std::string LibraryPath() {
  char exe[PATH_MAX] = {};
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return {};
  std::string path(exe, static_cast<size_t>(n));
  path = path.substr(0, path.rfind('/'));
  path = path.substr(0, path.rfind('/'));
  return path + "/lib/libtlv32225.so";
}

inline bool Mapped() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find("libtlv32225.so") != std::string::npos) return true;
  return false;
}

}  // namespace tlv_test
