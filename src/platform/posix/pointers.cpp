// Pointer tests that never fault: whether a range of the process's memory
// can be read or written, from the kernel's own list of mappings
// (/proc/self/maps: address range and permissions of every mapping, in
// ascending order).  Where that list is not available, the kernel is asked
// to read each page of the range (writing from it into a pipe fails with
// EFAULT instead of faulting), which answers for reading only.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/posix/posix.h"

namespace tlv::posix {

namespace {

enum class Verdict { kGood, kBad, kUnknown };

// Walks the mapping list: the range [start, end) is good when mappings
// with the permission ('r' or 'w') cover it without a gap.
Verdict FromMaps(uintptr_t start, uintptr_t end, char permission) {
  const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Verdict::kUnknown;
  // A line: "lo-hi perms offset dev inode path"; only the first two fields
  // matter, the rest of the line is skipped.
  enum { kLo, kHi, kPerms, kSkip } field = kLo;
  uintptr_t lo = 0, hi = 0;
  int perm_index = 0;
  bool has_permission = false;
  uintptr_t covered = start;  // everything below is known to be good
  Verdict verdict = Verdict::kBad;
  bool done = false;
  char buffer[4096];
  while (!done) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (ssize_t i = 0; i < got && !done; ++i) {
      const char c = buffer[i];
      if (c == '\n') {
        if (field == kSkip || field == kPerms) {
          // One mapping [lo, hi) with its permission.
          if (hi > covered) {
            if (lo > covered || !has_permission) {
              done = true;  // a gap or a mapping without the permission
            } else {
              covered = hi;
              if (covered >= end) {
                verdict = Verdict::kGood;
                done = true;
              }
            }
          }
        }
        field = kLo;
        lo = hi = 0;
        perm_index = 0;
        has_permission = false;
        continue;
      }
      auto hex = [](char h) -> int {
        if (h >= '0' && h <= '9') return h - '0';
        if (h >= 'a' && h <= 'f') return h - 'a' + 10;
        if (h >= 'A' && h <= 'F') return h - 'A' + 10;
        return -1;
      };
      switch (field) {
        case kLo:
          if (c == '-') field = kHi;
          else if (hex(c) >= 0) lo = (lo << 4) | static_cast<uintptr_t>(hex(c));
          break;
        case kHi:
          if (c == ' ') field = kPerms;
          else if (hex(c) >= 0) hi = (hi << 4) | static_cast<uintptr_t>(hex(c));
          break;
        case kPerms:
          if (c == ' ') {
            field = kSkip;
          } else {
            if ((permission == 'r' && perm_index == 0 && c == 'r') ||
                (permission == 'w' && perm_index == 1 && c == 'w'))
              has_permission = true;
            ++perm_index;
          }
          break;
        case kSkip: break;
      }
    }
  }
  ::close(fd);
  return verdict;
}

// The fallback for reading: the kernel copies one byte of every page.
int ProbeRead(uintptr_t start, uintptr_t end) {
  int fds[2];
  if (pipe(fds) != 0) return 1;
  const long page_size = sysconf(_SC_PAGESIZE);
  const uintptr_t page = page_size > 0 ? static_cast<uintptr_t>(page_size) : 4096;
  // Protection is per page: one byte of every page the range touches.
  auto readable = [&](uintptr_t a) {
    if (::write(fds[1], reinterpret_cast<const void*>(a), 1) != 1) return false;
    char sink;  // drained so the pipe never fills; the write alone decided
    [[maybe_unused]] const ssize_t drained = ::read(fds[0], &sink, 1);
    return true;
  };
  int bad = readable(start) ? 0 : 1;
  for (uintptr_t a = (start / page + 1) * page; bad == 0 && a < end && a > start; a += page)
    bad = readable(a) ? 0 : 1;
  ::close(fds[0]);
  ::close(fds[1]);
  return bad;
}

int Test(const void* p, std::size_t n, char permission) {
  if (n == 0) return 0;  // an empty range is never bad
  const auto start = reinterpret_cast<uintptr_t>(p);
  if (p == nullptr || start + n < start) return 1;
  const Verdict v = FromMaps(start, start + n, permission);
  if (v != Verdict::kUnknown) return v == Verdict::kBad ? 1 : 0;
  return ProbeRead(start, start + n);
}

}  // namespace

int IsBadReadPtr(const void* p, std::size_t n) { return Test(p, n, 'r'); }
int IsBadWritePtr(void* p, std::size_t n) { return Test(p, n, 'w'); }

}  // namespace tlv::posix
