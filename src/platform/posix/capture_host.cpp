// The capture's host pieces on POSIX: the monotonic clock, the wall clock,
// the device behind a port name, and the capture file (O_EXCL: created new;
// O_NOFOLLOW: never through a symbolic link; mode 0600; O_APPEND when
// appending, which several processes may do at once).
#include <fcntl.h>
#include <limits.h>
#include <semaphore.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/capture/host.h"
#include "platform/posix/posix.h"

namespace tlv::capture::host {

uint64_t NowUs() { return posix::MonotonicUs(); }

void WallClock(char* out, std::size_t size, char* stamp, std::size_t stamp_size) {
  timespec ts{};
  (void)clock_gettime(CLOCK_REALTIME, &ts);
  tm utc{};
  const time_t secs = ts.tv_sec;
  (void)gmtime_r(&secs, &utc);
  std::snprintf(out, size, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<long>(ts.tv_nsec / 1000));
  std::snprintf(stamp, stamp_size, "%04d%02d%02d-%02d%02d%02d", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                utc.tm_hour, utc.tm_min, utc.tm_sec);
}

uint32_t ProcessId() { return static_cast<uint32_t>(getpid()); }

void ProcessName(char* out, std::size_t size) {
  const ssize_t n = size > 0 ? readlink("/proc/self/exe", out, size - 1) : -1;
  if (size > 0) out[n > 0 ? n : 0] = 0;
}
const char* Name() { return "posix"; }
const char* Env(const char* name) { return getenv(name); }

bool IsFolder(const char* path) {
  struct stat st {};
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

void DeviceName(const char* port, char* out, std::size_t size) {
  char path[PATH_MAX];
  const int n = posix::ComNumber(port);
  if (n == 0) {
    std::snprintf(out, size, "%s", port);
    return;
  }
  posix::DevicePath(n, path, sizeof path);
  char real[PATH_MAX];
  if (realpath(path, real) != nullptr && std::strcmp(real, path) != 0) {
    std::snprintf(out, size, "%s -> %s", path, real);
  } else {
    std::snprintf(out, size, "%s", path);
  }
}

namespace {

const char kNotRegular[] = "it is not a regular file";

// A file being appended to: the user's own, and no one else may read or
// write it (as a capture made new is); another user's file, or one that
// others may read or write, would hand this process's traffic to them.
bool OwnedAlone(const struct stat& st) { return st.st_uid == geteuid() && (st.st_mode & 077) == 0; }

}  // namespace

File Create(const char* path, bool append, char* why, std::size_t why_size, bool* exists, bool* shared) {
  *exists = false;
  *shared = append;
  // A new file is also read: its mapped window needs that.  O_NONBLOCK: an
  // open that would wait (a FIFO without a reader) fails instead, and a
  // FIFO with one is refused below before anything is written; O_NOCTTY: a
  // terminal named as the capture does not become the process's.
  const int flags = O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CREAT |
                    (append ? O_WRONLY | O_APPEND : O_RDWR | O_EXCL);
  const int fd = ::open(path, flags, 0600);
  if (fd < 0) {
    const int e = errno;
    struct stat st {};
    if (e == ELOOP || (lstat(path, &st) == 0 && S_ISLNK(st.st_mode))) {
      std::snprintf(why, why_size, "it is a symbolic link, which a capture is never written through");
    } else if (e == EEXIST) {
      *exists = true;
      std::snprintf(why, why_size,
                    "the file exists (a capture is never written over; ask for appending, or "
                    "name a new file)");
    } else if (e == ENXIO || (lstat(path, &st) == 0 && !S_ISREG(st.st_mode))) {
      std::snprintf(why, why_size, "%s", kNotRegular);
    } else {
      std::snprintf(why, why_size, "%s", std::strerror(e));
    }
    return kNoFile;
  }
  struct stat st {};
  const char* refused = nullptr;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    refused = kNotRegular;
  } else if (append && !OwnedAlone(st)) {
    refused =
        "the file is another user's, or others may read or write it (a capture is only added to a file of "
        "the user's own that no one else may read or write, mode 0600)";
  } else if (flock(fd, (append ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
    // Appenders share the file; a process writing a new capture through
    // its window holds it alone (its window and its cutting back at the
    // end would overwrite and cut what others appended).  A new file that
    // an appender opened first is written as a shared one.  Where the
    // file system has no such locks, each goes on as it asked.
    if (errno == EWOULDBLOCK && append) {
      refused =
          "another process is writing it as a new capture (append to it once that process ended, or name "
          "another file)";
    } else if (errno == EWOULDBLOCK) {
      *shared = true;
    }
  }
  if (refused != nullptr) {
    std::snprintf(why, why_size, "%s", refused);
    ::close(fd);
    return kNoFile;
  }
  // A regular file does not wait; the flag is cleared all the same.
  (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

bool Write(File f, uint64_t at, const void* data, std::size_t n, char* why, std::size_t why_size) {
  const auto* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::pwrite(static_cast<int>(f), p, n, static_cast<off_t>(at));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      std::snprintf(why, why_size, "%s", w < 0 ? std::strerror(errno) : "nothing was written");
      return false;
    }
    p += w;
    at += static_cast<uint64_t>(w);
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool Append(File f, const void* data, std::size_t n, char* why, std::size_t why_size) {
  // O_APPEND: the system finds the end and writes there in one step, and
  // a regular file takes a write whole (short only when the disk is full
  // or the file at its size limit, which the next write reports).
  const auto* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::write(static_cast<int>(f), p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      std::snprintf(why, why_size, "%s", w < 0 ? std::strerror(errno) : "nothing was written");
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

char* MapWindow(File f, uint64_t at, std::size_t n, void** mapping, std::size_t* mapping_size) {
  const auto page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  const uint64_t from = at / page * page;
  const int fd = static_cast<int>(f);
  // posix_fallocate makes the file that long with its blocks allocated.
  if (posix_fallocate(fd, static_cast<off_t>(at), static_cast<off_t>(n)) != 0) return nullptr;
  const std::size_t len = static_cast<std::size_t>(at - from) + n;
  void* m = mmap(nullptr, len, PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(from));
  if (m == MAP_FAILED) return nullptr;
#ifdef MADV_POPULATE_WRITE
  // The window's pages made present and writable now, in one call, rather
  // than by a fault at the first record on each page while the calls run
  // (a fault each 4 KiB of records; dear on a virtual machine).  A kernel
  // without it fails the advice and the faults come as before.
  (void)madvise(m, len, MADV_POPULATE_WRITE);
#endif
  *mapping = m;
  *mapping_size = len;
  return static_cast<char*>(m) + (at - from);
}

void Unmap(void* mapping, std::size_t mapping_size) {
  if (mapping != nullptr) (void)munmap(mapping, mapping_size);
}

uint64_t Size(File f) {
  struct stat st {};
  return fstat(static_cast<int>(f), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

void Truncate(File f, uint64_t size) {
  // A file that cannot be cut back keeps its last part record; the reader
  // says so.
  if (ftruncate(static_cast<int>(f), static_cast<off_t>(size)) != 0) return;
}

void Close(File f) {
  if (f != kNoFile) ::close(static_cast<int>(f));
}

void Complain(const char* text) {
  const std::size_t n = std::strlen(text);
  ssize_t ignored = ::write(STDERR_FILENO, text, n);
  ignored = ::write(STDERR_FILENO, "\n", 1);
  (void)ignored;
}

void* NewSemaphore() {
  // Never destroyed, like the recorder that uses it.
  static sem_t s;
  return sem_init(&s, 0, 0) == 0 ? &s : nullptr;
}

void WaitSemaphore(void* s) {
  while (sem_wait(static_cast<sem_t*>(s)) != 0 && errno == EINTR) {
  }
}

void PostSemaphore(void* s) { (void)sem_post(static_cast<sem_t*>(s)); }

}  // namespace tlv::capture::host
