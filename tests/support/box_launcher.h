// talvo-box started for a test or a benchmark, the one way every C++ test
// and the pseudo-terminal bench start it (the shell scripts use box.sh in
// this folder):
//  - a settings folder for the library (its XDG_CONFIG_HOME), a private
//    temporary one unless the caller names one, whose talvo/TALVO.INI the
//    caller fills with WriteSettings;
//  - the emulator on a pseudo-terminal, publishing its link (folder/com1
//    unless set_link names another) and writing key COMn of [Ports] in that
//    settings file itself (talvo-box --settings FILE --com COMn);
//  - its "ready" line awaited (up to 10 s, blocking in poll);
//  - the emulator stopped with SIGTERM and awaited, and a private folder
//    removed, when the launcher ends.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tlv::support {

class BoxLauncher {
 public:
  // program: the talvo-box to start.  folder: the settings folder to use
  // (made when missing, left in place at the end); "" makes a private one.
  explicit BoxLauncher(std::string program, std::string folder = "");
  ~BoxLauncher();
  BoxLauncher(const BoxLauncher&) = delete;
  BoxLauncher& operator=(const BoxLauncher&) = delete;

  // The settings folder, "" when a private one could not be made.
  const std::string& folder() const { return folder_; }
  // folder/talvo/TALVO.INI, the file the library reads.
  std::string settings_file() const;
  // The link the box publishes.
  const std::string& link() const { return link_; }
  void set_link(std::string link) { link_ = std::move(link); }
  // Serve a TCP port instead (talvo-box --listen ADDRESS, "127.0.0.1:0"
  // for any free one): once started, link() is the URL it listens at, and
  // the [Ports] entry leads there.
  void set_listen(std::string address) { listen_ = std::move(address); }
  // Standard error of the box into the pipe its ready line comes through
  // (for tests of its messages; what follows the first line is not read, so
  // keep it short); otherwise it is this process's.
  void set_capture_errors(bool on) { capture_errors_ = on; }

  // Writes text as the whole settings file, making its folders; the
  // [Ports] entry is the box's to add.  False when it cannot be written.
  bool WriteSettings(const std::string& text) const;
  // Points the library of this process at the folder (XDG_CONFIG_HOME).
  void UseFolder() const;

  // Starts the box: --link, then options, then --settings settings_file()
  // --com com (none when com is "").  Returns "" once it serves, else what
  // went wrong: the first line it printed instead of "ready", or why it did
  // not start.  A box still running from an earlier Start is stopped first.
  std::string Start(const std::vector<std::string>& options = {}, const std::string& com = "COM1");
  // The first line it printed ("ready LINK /dev/pts/N" when it serves).
  const std::string& line() const { return line_; }
  pid_t pid() const { return pid_; }

  // Stops the box (SIGTERM) and waits for it: its exit status, or -1 when
  // none runs or it did not exit normally.
  int Stop();
  // Waits for the box to end by itself: its exit status, or -1.
  int Wait();

 private:
  std::string program_, folder_, link_, listen_;
  bool private_folder_ = false;
  bool capture_errors_ = false;
  pid_t pid_ = -1;
  int out_ = -1;  // the read end of its output pipe, unread after the first line
  std::string line_;
};

}  // namespace tlv::support
