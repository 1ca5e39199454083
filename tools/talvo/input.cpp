// Reading the file a command is given: a script or a log.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tool.h"

namespace talvo_tool {
namespace {
#ifdef _WIN32
constexpr int kOpenFlags = O_RDONLY | O_BINARY;  // bytes as they are (no text mode)
#else
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC;
#endif
}  // namespace

bool ReadInput(const std::string& path, std::string* text, std::string* why) {
  text->clear();
  const bool stdin_ = path == "-";
  const int fd = stdin_ ? STDIN_FILENO : ::open(path.c_str(), kOpenFlags);
  const std::string name = stdin_ ? std::string("standard input") : path;
  if (fd < 0) {
    *why = "cannot read " + name + ": " + std::strerror(errno);
    return false;
  }
  auto fail = [&](const std::string& what) {
    *why = "cannot read " + name + ": " + what;
    if (!stdin_) ::close(fd);
    return false;
  };
  // A file, or a pipe (a shell's process substitution, standard input);
  // not a folder, and not a device such as /dev/null, which gives nothing
  // and would pass for an empty script.
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail(std::strerror(errno));
  if (S_ISDIR(st.st_mode)) return fail("it is a folder");
  if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode))
    return fail(S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "it is a device, not a file" : "it is not a file");
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      text->append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      return fail(std::strerror(errno));
    }
  }
  if (!stdin_) ::close(fd);
  return true;
}

}  // namespace talvo_tool
