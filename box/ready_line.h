// The line talvo-box prints on its standard output once it serves, and the
// one reading of it for every C++ program that starts a box (the tool's
// --emulate, the tests' and the bench's launcher, the shell scripts' helper):
//
//   "ready LINK DEVICE"  on a pseudo-terminal: the link it publishes and the
//                        terminal it leads to ("/dev/pts/N");
//   "ready URL"          listening on a network port (--listen): the URL
//                        ("rfc2217://HOST:PORT", "tcp://HOST:PORT").
//
// The device is the last word, so a link whose path holds a space is read
// whole.  python/talvo/emulator.py reads the line by the same rule.
#pragma once

#include <string>

namespace talvo_box {

struct ReadyLine {
  std::string link;    // the link, or the URL it listens at
  std::string device;  // the pseudo-terminal; "" for a URL
};

// The line the box prints (with its end of line); device "" for a URL.
inline std::string FormatReadyLine(const std::string& link, const std::string& device = "") {
  return "ready " + link + (device.empty() ? "" : " " + device) + "\n";
}

// Reads one line (without its end of line, a '\r' before it ignored);
// false when it is not a ready line.
inline bool ParseReadyLine(std::string line, ReadyLine* out) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.rfind("ready ", 0) != 0) return false;
  const std::string rest = line.substr(6);
  if (rest.empty() || rest.front() == ' ' || rest.back() == ' ') return false;
  const size_t last = rest.rfind(' ');
  ReadyLine r;
  if (last == std::string::npos) {
    r.link = rest;
  } else {
    r.link = rest.substr(0, last);
    r.device = rest.substr(last + 1);
  }
  if (out != nullptr) *out = std::move(r);
  return true;
}

// The ready line in what the box has written so far: a line of its own
// that starts with "ready ", once it is whole (ended); false until then.
inline bool FindReadyLine(const std::string& text, ReadyLine* out) {
  size_t at = text.rfind("ready ", 0) == 0 ? 0 : text.find("\nready ");
  if (at == std::string::npos) return false;
  if (at > 0) ++at;
  const size_t eol = text.find('\n', at);
  if (eol == std::string::npos) return false;
  return ParseReadyLine(text.substr(at, eol - at), out);
}

}  // namespace talvo_box
