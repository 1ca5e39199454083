/*
 * Decides whether a terminal, given by its device numbers, is the kernel's console or the
 * controlling terminal of a process, and words the answer. The console names in sysfs are turned
 * into numbers and compared; the process side comes from a scan of the stat files under the proc
 * root. Both findings land in one TerminalUse, which the description is later built from. A file
 * or folder that cannot be read counts as no match, not as an error.
 */
#include "platform/posix/tty_use.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tlv::posix {

namespace {

// Reads a small file into out (NUL-terminated); the count of bytes, -1 when
// it cannot be read.
long ReadSmall(const char* path, char* out, std::size_t size) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  std::size_t got = 0;
  // One byte stays free for the NUL, so a longer file is cut at size - 1 bytes without notice. A
  // read error after some bytes also returns what was got.
  while (got + 1 < size) {
    const ssize_t n = ::read(fd, out + got, size - 1 - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out[got] = 0;
  return static_cast<long>(got);
}

bool IsConsole(const char* sys, unsigned major, unsigned minor, TerminalUse* use) {
  char path[PATH_MAX], active[512];
  std::snprintf(path, sizeof path, "%s/class/tty/console/active", sys);
  if (ReadSmall(path, active, sizeof active) <= 0) return false;
  char* save = nullptr;
  // The list can hold several names: with "tty0 ttyS0" and 4:64 wanted, tty0 gives 4:0 and is
  // passed over, then ttyS0 gives 4:64 and matches.
  for (char* name = strtok_r(active, " \t\r\n", &save); name != nullptr; name = strtok_r(nullptr, " \t\r\n", &save)) {
    unsigned ma = 0, mi = 0;
    if (!TerminalNumbers(sys, name, &ma, &mi) || ma != major || mi != minor) continue;
    use->console = true;
    std::snprintf(use->console_name, sizeof use->console_name, "%s", name);
    return true;
  }
  return false;
}

// The first process whose controlling terminal (field 7 of its stat line,
// after the command name in parentheses) is major:minor.
bool HasLogin(const char* proc, unsigned major, unsigned minor, TerminalUse* use) {
  DIR* d = opendir(proc);
  if (d == nullptr) return false;
  bool found = false;
  while (const dirent* e = readdir(d)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != 0 || pid <= 0 || pid > INT_MAX) continue;
    char path[PATH_MAX], line[1024];
    std::snprintf(path, sizeof path, "%s/%s/stat", proc, e->d_name);
    // A process may end between the listing and this read; it is then skipped.
    if (ReadSmall(path, line, sizeof line) <= 0) continue;
    const char* open_paren = std::strchr(line, '(');
    // The last ')' ends the name, since a command name may itself contain parentheses or blanks.
    const char* close_paren = std::strrchr(line, ')');
    if (open_paren == nullptr || close_paren == nullptr || close_paren < open_paren) continue;
    char state = 0;
    int ppid = 0, pgrp = 0, session = 0;
    long tty = 0;
    if (std::sscanf(close_paren + 1, " %c %d %d %d %ld", &state, &ppid, &pgrp, &session, &tty) != 5 || tty == 0)
      continue;
    const auto nr = static_cast<unsigned long>(tty);
    // The minor number is split around the major: 0x10042C gives major 4 and minor 0x2C | 0x100 =
    // 300.
    const unsigned ma = static_cast<unsigned>((nr >> 8) & 0xFFFu);
    const unsigned mi = static_cast<unsigned>((nr & 0xFFu) | ((nr >> 12) & 0xFFF00u));
    if (ma != major || mi != minor) continue;
    use->login_pid = static_cast<int>(pid);
    const std::size_t len = static_cast<std::size_t>(close_paren - open_paren - 1);
    std::snprintf(use->login_name, sizeof use->login_name, "%.*s", static_cast<int>(len), open_paren + 1);
    found = true;
    break;
  }
  closedir(d);
  return found;
}

}  // namespace

bool TerminalNumbers(const char* sys, const char* name, unsigned* major, unsigned* minor) {
  char path[PATH_MAX], text[32];
  // A slash would lead the path out of class/tty.
  if (std::strchr(name, '/') != nullptr) return false;
  std::snprintf(path, sizeof path, "%s/class/tty/%s/dev", sys, name);
  if (ReadSmall(path, text, sizeof text) <= 0) return false;
  return std::sscanf(text, "%u:%u", major, minor) == 2;
}

bool TerminalInUse(const char* sys, const char* proc, unsigned major, unsigned minor, TerminalUse* use) {
  *use = TerminalUse{};
  const bool console = IsConsole(sys, major, minor, use);
  // Runs even when the console matched, so that the description can name both.
  const bool login = HasLogin(proc, major, minor, use);
  return console || login;
}

void DescribeTerminalUse(const TerminalUse& use, char* out, std::size_t size) {
  if (size == 0) return;
  out[0] = 0;
  if (use.console && use.login_pid != 0)
    std::snprintf(out, size, "the kernel's console (console=%s), with a login on it (process %d, %s)",
                  use.console_name, use.login_pid, use.login_name);
  else if (use.console)
    std::snprintf(out, size, "the kernel's console (console=%s)", use.console_name);
  else if (use.login_pid != 0)
    std::snprintf(out, size, "a login runs on it (process %d, %s)", use.login_pid, use.login_name);
}

}  // namespace tlv::posix
