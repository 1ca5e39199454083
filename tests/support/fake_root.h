// A machine in a folder for the tool's port tests: files and links written
// under a root, and the tool run with its sysfs, /dev, /proc and settings
// folder taken from there.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <string>
#include <utility>

namespace tlv::test {

struct Ran {
  int status = -1;  // exit status, -1 when it did not exit
  std::string out;
};

// Runs a shell command and collects its standard output.
inline Ran RunShell(const std::string& command) {
  Ran r;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return r;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) r.out.append(buffer, n);
  const int status = pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Writes each file (path under root, content), with the folders it needs.
inline void WriteFiles(const std::string& root, std::initializer_list<std::pair<std::string, std::string>> files) {
  for (const auto& [path, content] : files) {
    const std::string full = root + "/" + path;
    ASSERT_EQ(std::system(("mkdir -p \"$(dirname '" + full + "')\"").c_str()), 0);
    std::ofstream(full) << content;
  }
}

// Makes each link (path under root, target), with the folders it needs.
inline void MakeLinks(const std::string& root, std::initializer_list<std::pair<std::string, std::string>> links) {
  for (const auto& [path, target] : links) {
    const std::string full = root + "/" + path;
    ASSERT_EQ(std::system(("mkdir -p \"$(dirname '" + full + "')\"").c_str()), 0);
    ASSERT_EQ(symlink(target.c_str(), full.c_str()), 0) << full;
  }
}

// Runs the tool (its path and arguments, standard error with the output)
// with the fake roots and the settings folder under root.
inline Ran ToolInRoot(const std::string& root, const std::string& tool_and_args) {
  return RunShell("XDG_CONFIG_HOME='" + root + "/config' TALVO_SYSFS_ROOT='" + root + "/sys' TALVO_DEV_ROOT='" +
                  root + "/dev' TALVO_PROC_ROOT='" + root + "/proc' " + tool_and_args + " 2>&1");
}

}  // namespace tlv::test
