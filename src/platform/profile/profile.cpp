// The portable private-profile file service (see profile.h for the file
// form and the rules).  Each call reads the whole file into memory, works on
// its lines and, for a write, puts the file back with only the one line
// changed, added or removed.
#include "platform/profile/profile.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#endif

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace tlv::profile {
namespace {

// One line of the file: [begin, end) is its text without the line end;
// next is where the following line starts (after its CR LF or LF).
struct Line {
  size_t begin;
  size_t end;
  size_t next;
};

enum class Kind { kOther, kSection, kEntry };

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualNoCase(const char* a, size_t na, const char* b, size_t nb) {
  if (na != nb) return false;
  for (size_t i = 0; i < na; ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

// Trims blanks on both sides of [*b, *e).
void Trim(const char* s, size_t* b, size_t* e) {
  while (*b < *e && IsBlank(s[*b])) ++*b;
  while (*e > *b && IsBlank(s[*e - 1])) --*e;
}

// Says once per process and reason on standard error why a file was read
// as missing.
void NoteOnce(std::atomic<bool>& said, const char* path, const char* why) {
  if (said.exchange(true)) return;
  std::fprintf(stderr, "tlv32225: %s %s; it is read as missing\n", path, why);
  std::fflush(stderr);
}
std::atomic<bool> said_not_regular{false};
std::atomic<bool> said_too_large{false};

#ifndef _WIN32

// Reads the whole of a regular file of at most kMaxFileBytes.  A missing
// file reads as empty (*exists false, result true).  Anything else that is
// not such a file (a FIFO, a device, a folder, a file that is or grows too
// large) reads as missing too, and the write that would replace it fails:
// *refused is set.
bool ReadFile(const char* path, std::string* out, bool* exists, bool* refused = nullptr) {
  *exists = false;
  if (refused != nullptr) *refused = false;
  out->clear();
  // Non-blocking, so that opening a FIFO cannot hang; a regular file reads
  // as ever.
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT && errno != ENOTDIR && refused != nullptr) *refused = true;
    return true;
  }
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0;
  if (ok && !S_ISREG(st.st_mode)) {
    ::close(fd);
    NoteOnce(said_not_regular, path, "is not a regular file");
    if (refused != nullptr) *refused = true;
    return true;
  }
  if (ok && st.st_size > static_cast<off_t>(kMaxFileBytes)) {
    ::close(fd);
    NoteOnce(said_too_large, path, "is larger than 1 MiB");
    if (refused != nullptr) *refused = true;
    return true;
  }
  char chunk[4096];
  while (ok) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    if (out->size() + static_cast<size_t>(n) > kMaxFileBytes) {  // it grew while being read
      ::close(fd);
      out->clear();
      NoteOnce(said_too_large, path, "is larger than 1 MiB");
      if (refused != nullptr) *refused = true;
      return true;
    }
    out->append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  *exists = true;
  return ok;
}

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The file a write replaces: the target of a symbolic link (so that the
// link stays), else the path itself.
std::string WriteTarget(const char* path) {
  struct stat st {};
  if (::lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) {
    char resolved[PATH_MAX];
    if (::realpath(path, resolved) != nullptr) return resolved;
  }
  return path;
}

// Puts text in place of the file: a temporary file beside it is written,
// flushed to the disk and renamed over the old one, so that the old file
// stays whole when anything fails (a full disk, a folder that cannot be
// written) and a reader never sees half a file.  The new file keeps the
// old one's permission bits.
bool WriteFile(const char* path, const std::string& text) {
  const std::string target = WriteTarget(path);
  struct stat old {};
  const bool had = ::stat(target.c_str(), &old) == 0;
  static std::atomic<unsigned> counter{0};
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    char suffix[48];  // snprintf rather than std::to_string, whose digit table would pin the library
    std::snprintf(suffix, sizeof suffix, ".tmp%ld-%u", static_cast<long>(::getpid()), counter++);
    temp = target + suffix;
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  bool ok = (!had || ::fchmod(fd, old.st_mode & 07777) == 0) && WriteAll(fd, text) && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (ok) ok = ::rename(temp.c_str(), target.c_str()) == 0;
  if (!ok) {
    ::unlink(temp.c_str());
    return false;
  }
  // The rename itself reaches the disk with the folder.
  const size_t slash = target.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return true;
}

// Holds an exclusive lock on the settings file itself for one
// read-modify-write, so that two processes writing the same file do not
// lose each other's change.  A write replaces the file, so a lock taken on
// a file that was replaced meanwhile is taken again on the new one.  A
// missing file is created empty to be locked (and removed again when the
// write fails).  A file that cannot be opened, or is not a regular file, is
// not locked: the write fails on it anyway.  Every retry means that another
// writer has put its change in place meanwhile; a writer that others keep
// overtaking that often gives up (Lost) rather than write unlocked.
class FileLock {
 public:
  explicit FileLock(const char* path) : target_(WriteTarget(path)) {
    lost_ = true;
    for (int attempt = 0; attempt < 100000; ++attempt) {
      created_ = false;
      fd_ = ::open(target_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
      if (fd_ < 0 && errno == ENOENT) {
        fd_ = ::open(target_.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
        created_ = fd_ >= 0;
        if (fd_ < 0 && errno == EEXIST) continue;
      }
      lost_ = false;
      if (fd_ < 0) return;
      struct stat held {}, now {};
      if (::fstat(fd_, &held) != 0 || !S_ISREG(held.st_mode)) {
        Release();
        return;
      }
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
      if (::stat(target_.c_str(), &now) == 0 && now.st_ino == held.st_ino && now.st_dev == held.st_dev) return;
      Release();  // replaced (or removed) while we waited: lock the file there now
      lost_ = true;
    }
  }
  // Overtaken by other writers every time: nothing may be written.
  bool Lost() const { return lost_; }
  ~FileLock() { Release(); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Nothing was written: a file created only to be locked goes again.
  void DropCreated() {
    if (created_ && fd_ >= 0) ::unlink(target_.c_str());
    created_ = false;
  }

 private:
  void Release() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
    fd_ = -1;
  }
  std::string target_;
  int fd_ = -1;
  bool created_ = false;
  bool lost_ = false;
};

#else  // The Windows host has its own profile calls; this build keeps plain stdio.

bool ReadFile(const char* path, std::string* out, bool* exists, bool* refused = nullptr) {
  *exists = false;
  if (refused != nullptr) *refused = false;
  out->clear();
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return true;  // a missing file reads as empty
  *exists = true;
  char chunk[4096];
  bool ok = true;
  for (;;) {
    const size_t n = std::fread(chunk, 1, sizeof chunk, f);
    if (n > 0) out->append(chunk, n);
    if (out->size() > kMaxFileBytes) {
      std::fclose(f);
      out->clear();
      *exists = false;
      NoteOnce(said_too_large, path, "is larger than 1 MiB");
      if (refused != nullptr) *refused = true;
      return true;
    }
    if (n < sizeof chunk) {
      if (std::ferror(f)) ok = false;
      break;
    }
  }
  std::fclose(f);
  return ok;
}

bool WriteFile(const char* path, const std::string& text) {
  std::FILE* f = std::fopen(path, "wb");
  if (f == nullptr) return false;
  const bool wrote = text.empty() || std::fwrite(text.data(), 1, text.size(), f) == text.size();
  const bool closed = std::fclose(f) == 0;
  return wrote && closed;
}

class FileLock {
 public:
  explicit FileLock(const char*) {}
  bool Lost() const { return false; }
  void DropCreated() {}
};

#endif

std::vector<Line> SplitLines(const std::string& t) {
  std::vector<Line> lines;
  size_t pos = 0;
  while (pos < t.size()) {
    const size_t lf = t.find('\n', pos);
    Line l{};
    l.begin = pos;
    if (lf == std::string::npos) {
      l.end = t.size();
      l.next = t.size();
    } else {
      l.end = (lf > pos && t[lf - 1] == '\r') ? lf - 1 : lf;
      l.next = lf + 1;
    }
    lines.push_back(l);
    pos = l.next;
  }
  return lines;
}

// Classifies a line; for a section gives its trimmed name, for an entry its
// trimmed key and the raw value after the first '='.
Kind Classify(const std::string& t, const Line& l, size_t* nb, size_t* ne, size_t* vb) {
  size_t b = l.begin;
  size_t e = l.end;
  while (b < e && IsBlank(t[b])) ++b;
  if (b == e || t[b] == ';') return Kind::kOther;
  if (t[b] == '[') {
    size_t close = b + 1;
    while (close < e && t[close] != ']') ++close;
    *nb = b + 1;
    *ne = close;
    Trim(t.data(), nb, ne);
    return Kind::kSection;
  }
  size_t eq = b;
  while (eq < e && t[eq] != '=') ++eq;
  if (eq == e) return Kind::kOther;
  *nb = b;
  *ne = eq;
  Trim(t.data(), nb, ne);
  *vb = eq + 1;
  return Kind::kEntry;
}

// Where one section lies in the file, and the key's line in it.
struct Found {
  int section = -1;     // index of the section's header line
  int section_end = 0;  // index of the first line after the section
  int last_entry = -1;  // index of the section's last entry line
  int key = -1;         // index of the key's line
  size_t value_begin = 0;
};

Found Locate(const std::string& t, const std::vector<Line>& lines, const char* section, const char* key) {
  Found f;
  const size_t ns = std::strlen(section);
  const size_t nk = key != nullptr ? std::strlen(key) : 0;
  // A key given with blanks around it is looked up without them.
  size_t kb = 0, ke = nk;
  if (key != nullptr) Trim(key, &kb, &ke);
  size_t sb = 0, se = ns;
  Trim(section, &sb, &se);
  for (size_t i = 0; i < lines.size(); ++i) {
    size_t nb = 0, ne = 0, vb = 0;
    const Kind k = Classify(t, lines[i], &nb, &ne, &vb);
    if (f.section < 0) {
      if (k == Kind::kSection && EqualNoCase(t.data() + nb, ne - nb, section + sb, se - sb)) {
        f.section = static_cast<int>(i);
        f.section_end = static_cast<int>(lines.size());
      }
      continue;
    }
    if (k == Kind::kSection) {
      f.section_end = static_cast<int>(i);
      break;
    }
    if (k == Kind::kEntry) {
      f.last_entry = static_cast<int>(i);
      if (key != nullptr && f.key < 0 && EqualNoCase(t.data() + nb, ne - nb, key + kb, ke - kb)) {
        f.key = static_cast<int>(i);
        f.value_begin = vb;
      }
    }
  }
  return f;
}

// The value of an entry line: up to a NUL, trimmed, one pair of matching
// quotes removed.
void ValueOf(const std::string& t, const Line& l, size_t vb, size_t* b, size_t* e) {
  *b = vb;
  *e = vb;
  while (*e < l.end && t[*e] != '\0') ++*e;
  Trim(t.data(), b, e);
  if (*e - *b >= 2 && (t[*b] == '"' || t[*b] == '\'') && t[*e - 1] == t[*b]) {
    ++*b;
    --*e;
  }
}

uint32_t Store(const char* src, size_t n, char* buffer, uint32_t size) {
  if (size == 0 || buffer == nullptr) return 0;
  if (n > size - 1) n = size - 1;
  if (n > 0) std::memcpy(buffer, src, n);
  buffer[n] = 0;
  return static_cast<uint32_t>(n);
}

// The line end new lines get: the one the file already uses, CR LF in a
// new file or one without line ends.
std::string LineEndOf(const std::string& t) {
  const size_t lf = t.find('\n');
  if (lf != std::string::npos && (lf == 0 || t[lf - 1] != '\r')) return "\n";
  return "\r\n";
}

bool HasLineEnd(const char* s) { return std::strchr(s, '\r') != nullptr || std::strchr(s, '\n') != nullptr; }

}  // namespace

uint32_t GetString(const char* section, const char* key, const char* def, char* buffer, uint32_t size,
                   const char* path) {
  if (buffer == nullptr || size == 0) return 0;
  if (def == nullptr) def = "";
  try {
    if (section != nullptr && key != nullptr && path != nullptr) {
      std::string t;
      bool exists = false;
      if (ReadFile(path, &t, &exists) && exists) {
        const std::vector<Line> lines = SplitLines(t);
        const Found f = Locate(t, lines, section, key);
        if (f.key >= 0) {
          size_t b = 0, e = 0;
          ValueOf(t, lines[static_cast<size_t>(f.key)], f.value_begin, &b, &e);
          return Store(t.data() + b, e - b, buffer, size);
        }
      }
    }
  } catch (const std::bad_alloc&) {
    // Out of memory reads as a missing entry.
  }
  return Store(def, std::strlen(def), buffer, size);
}

bool Readable(const char* path) {
  if (path == nullptr || path[0] == 0) return false;
  try {
    std::string t;
    bool exists = false;
    return ReadFile(path, &t, &exists) && exists;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

uint32_t GetInt(const char* section, const char* key, int def, const char* path) {
  char text[256];
  // A sentinel default tells a missing key from one whose value is empty:
  // both give def.
  const uint32_t n = GetString(section, key, "", text, sizeof text, path);
  if (n == 0) return static_cast<uint32_t>(def);
  size_t i = 0;
  bool negative = false;
  if (text[i] == '+' || text[i] == '-') {
    negative = text[i] == '-';
    ++i;
  }
  uint32_t v = 0;
  while (text[i] >= '0' && text[i] <= '9') {
    v = v * 10u + static_cast<uint32_t>(text[i] - '0');
    ++i;
  }
  return negative ? 0u - v : v;
}

int WriteString(const char* section, const char* key, const char* value, const char* path) {
  if (section == nullptr || path == nullptr) return 0;
  if (HasLineEnd(section) || std::strchr(section, ']') != nullptr) return 0;
  if (key != nullptr) {
    if (HasLineEnd(key) || std::strchr(key, '=') != nullptr) return 0;
    size_t b = 0;
    while (IsBlank(key[b])) ++b;
    if (key[b] == '[' || key[b] == ';') return 0;
  }
  try {
    FileLock lock(path);
    if (lock.Lost()) return 0;
    // Puts the new text in place; a failure leaves the file as it was.
    const auto put = [&](const std::string& text) {
      if (WriteFile(path, text)) return 1;
      lock.DropCreated();
      return 0;
    };
    std::string t;
    bool exists = false, refused = false;
    if (!ReadFile(path, &t, &exists, &refused) || refused) {
      lock.DropCreated();
      return 0;
    }
    const std::vector<Line> lines = SplitLines(t);
    const Found f = Locate(t, lines, section, key);
    const std::string eol = LineEndOf(t);

    if (key == nullptr) {  // remove the whole section
      if (f.section < 0) {
        lock.DropCreated();
        return 1;
      }
      const size_t from = lines[static_cast<size_t>(f.section)].begin;
      const size_t to = f.section_end < static_cast<int>(lines.size())
                            ? lines[static_cast<size_t>(f.section_end)].begin
                            : t.size();
      t.erase(from, to - from);
      return put(t);
    }
    if (value == nullptr) {  // remove the key's line
      if (f.key < 0) {
        lock.DropCreated();
        return 1;
      }
      const Line& l = lines[static_cast<size_t>(f.key)];
      t.erase(l.begin, l.next - l.begin);
      return put(t);
    }

    // The value stops at its first line end: it cannot add lines.
    size_t nv = 0;
    while (value[nv] != 0 && value[nv] != '\r' && value[nv] != '\n') ++nv;
    const std::string v(value, nv);

    if (f.key >= 0) {
      const Line& l = lines[static_cast<size_t>(f.key)];
      t.replace(f.value_begin, l.end - f.value_begin, v);
    } else if (f.section >= 0) {
      const int after = f.last_entry >= 0 ? f.last_entry : f.section;
      const Line& l = lines[static_cast<size_t>(after)];
      std::string insert;
      if (l.next == l.end) insert = eol;  // the file's last line had no line end
      insert += key;
      insert += '=';
      insert += v;
      insert += eol;
      t.insert(l.next, insert);
    } else {
      if (!t.empty() && t.back() != '\n') t += eol;
      t += '[';
      t += section;
      t += ']';
      t += eol;
      t += key;
      t += '=';
      t += v;
      t += eol;
    }
    return put(t);
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

}  // namespace tlv::profile
