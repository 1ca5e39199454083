// Runs the talvo tool as a process and collects what it wrote.
#pragma once

#include <string>
#include <vector>

namespace cli_test {

struct Ran {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
  std::string tty;  // what reached the pseudo-terminal (stderr_on_tty)
};

struct RunOptions {
  std::string input;           // standard input
  bool stderr_on_tty = false;  // standard error is a pseudo-terminal
  std::string stderr_file;     // standard error goes to this file
  int timeout_s = 60;
  std::vector<std::string> env;  // NAME=VALUE, set after the defaults (XDG_CONFIG_HOME may be replaced)
  // Run by the superuser: the tool runs as this user (its settings folder
  // given to that user); ignored when the tests run as anyone else.
  std::string user;
  // Limits of open files the tool starts with (0: this process's).
  unsigned long open_files_soft = 0, open_files_hard = 0;
};

// Runs talvo with `args`, with XDG_CONFIG_HOME in a temporary folder of its
// own so that no settings of the machine take part.
Ran Talvo(const std::vector<std::string>& args, const RunOptions& o = {});

// A temporary folder that is removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);

// The text that the tool shows for a code, taken from the shipped English
// language file: its pairs of double quotes become line breaks.
std::string LanguageText(int code);

}  // namespace cli_test
