// The built-in emulator: a talvo-box process on a pseudo-terminal, and a
// settings file of its own in a temporary folder whose COM1 leads to it.
// On Windows: talvo-box.exe on a TCP port of 127.0.0.1, reached through a
// [Ports] key of the driver's settings file (emulate_win32.cpp).
#pragma once

#include <sys/types.h>

#ifndef _WIN32
#include <mutex>
#endif
#include <string>
#include <vector>

#include "box/ready_line.h"

namespace talvo_tool {

struct EmulatorConfig {
  std::string program;             // talvo-box; empty: beside this program, then on PATH
  std::vector<std::string> knobs;  // options for talvo-box
  bool show_box = false;           // the emulator's own output goes to our standard error
  // The diagnostic log in the temporary settings (empty: off).
  std::string log_file;
  bool log_in_folder = false;  // with no log_file: a log in the temporary folder
  bool hex_log = false;
  bool delayed_log = false;
};

class Emulator {
 public:
  Emulator() = default;
  ~Emulator();
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  // Starts the emulator, writes the settings file and points the library at
  // it (XDG_CONFIG_HOME); call before the first call into the library.
  // From then on SIGINT, SIGTERM and SIGHUP stop it (the box ended, the
  // folder removed) before they end the tool.
  bool Start(const EmulatorConfig& config, std::string* why);
  // Ends the box and removes the folder; safe from any thread, and again.
  void Stop();

  const std::string& folder() const { return dir_; }
  const std::string& link() const { return link_; }
  const std::string& device() const { return device_; }
  const std::string& settings_file() const { return ini_; }
  const std::string& log_file() const { return log_; }
  // After Stop: the box's exit status (-1: it never ran) and what it wrote.
  int exit_status() const { return exit_status_; }
  const std::string& output() const { return output_; }
  // What the box wrote so far, while it runs and after Stop.
  std::string OutputSoFar() const;

 private:
#ifndef _WIN32  // (no emulator, and no std::mutex in the Windows tool chain)
  std::mutex stop_mutex_;
#endif
  std::string dir_, link_, device_, ini_, log_;
  pid_t pid_ = -1;
  int exit_status_ = -1;
  std::string output_;
#ifdef _WIN32
  // talvo-box.exe, its job (it ends with the tool), and the keys of the
  // driver's settings file lent to the run, with the values they had.
  struct LentKey {
    std::string section, key, old;
    bool had = false;  // false: there was no such key
  };
  bool Lend(const char* section, const std::string& key, const std::string& value);
  void* process_ = nullptr;
  void* job_ = nullptr;
  std::vector<LentKey> lent_;
#endif
};

// Where talvo-box is: beside this program, else found on PATH.
std::string FindBoxProgram();
// The settings file the library uses on this machine.
std::string SettingsFilePath();

}  // namespace talvo_tool
