// Files on a POSIX host: the append-and-close writes of
// the diagnostic log, the existence test, the library's own file name and
// the Windows-style last error.
#include <dlfcn.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/posix/posix.h"

namespace tlv::posix {

namespace {

// In the static TLS block: every call of the check before a command sets and
// reads it, and a dynamic TLS look-up per access cost more than the rest.
thread_local uint32_t last_error __attribute__((tls_model("initial-exec"))) = 0;

// The library's own full file name, taken once while it is being loaded
// (a relative name the loader was given would mean something else after
// the process changes its folder).
char module_path[PATH_MAX];

void TakeModulePath(const void* address) {
  Dl_info info{};
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr || info.dli_fname[0] == 0) return;
  char resolved[PATH_MAX];
  const char* name = realpath(info.dli_fname, resolved) != nullptr ? resolved : info.dli_fname;
  const std::size_t n = std::strlen(name);
  if (n >= sizeof module_path) return;
  std::memcpy(module_path, name, n + 1);
}

// An address inside this library, whichever program it is linked into.
void Anchor() {}

}  // namespace

uint32_t LastError() { return last_error; }
void SetLastError(uint32_t error) { last_error = error; }

void SetLastErrno(int e) {
  switch (e) {
    case ENOENT:
    case ENOTDIR: SetLastError(kErrorFileNotFound); break;
    case EACCES:
    case EPERM:
    case EBUSY:
    case EROFS: SetLastError(kErrorAccessDenied); break;
    case EBADF: SetLastError(kErrorInvalidHandle); break;
    case ENOMEM: SetLastError(kErrorNotEnoughMemory); break;
    case EMFILE:
    case ENFILE: SetLastError(kErrorTooManyOpenFiles); break;
    case EIO:
    case ENXIO:
    case ENODEV:
    case EPIPE: SetLastError(kErrorGenFailure); break;
    case EINVAL: SetLastError(kErrorInvalidParameter); break;
    case ENOTTY: SetLastError(kErrorInvalidFunction); break;
    default: SetLastError(kErrorGenFailure); break;
  }
}

int FileExists(const char* name) {
  struct stat st{};
  if (name == nullptr || name[0] == 0 || stat(name, &st) != 0) return 0;
  return S_ISDIR(st.st_mode) ? 0 : 1;
}

int AppendToFile(const char* name, const void* data, uint32_t n) {
  if (name == nullptr || name[0] == 0 || (data == nullptr && n > 0)) {
    SetLastError(kErrorInvalidParameter);
    return 0;
  }
  // The diagnostic log holds all traffic, user ids and program pages: a
  // new one is for its owner only, whatever the umask.
  const int fd = ::open(name, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    SetLastErrno(errno);
    return 0;
  }
  const auto* p = static_cast<const unsigned char*>(data);
  uint32_t done = 0;
  while (done < n) {
    const ssize_t w = ::write(fd, p + done, n - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      SetLastErrno(errno);
      break;
    }
    done += static_cast<uint32_t>(w);
  }
  ::close(fd);
  return done == n ? 1 : 0;
}

void RememberModulePath() {
  if (module_path[0] == 0) TakeModulePath(reinterpret_cast<const void*>(&Anchor));
}

uint32_t ModuleFileName(void* address_inside, char* buffer, uint32_t size) {
  if (buffer == nullptr || size == 0) {
    SetLastError(kErrorInsufficientBuffer);
    return 0;
  }
  RememberModulePath();
  const char* name = module_path;
  char other[PATH_MAX];
  if (address_inside != nullptr) {
    // Another module's address: that module's name.
    Dl_info mine{}, theirs{};
    if (dladdr(reinterpret_cast<const void*>(&Anchor), &mine) != 0 && dladdr(address_inside, &theirs) != 0 &&
        theirs.dli_fbase != mine.dli_fbase && theirs.dli_fname != nullptr) {
      name = realpath(theirs.dli_fname, other) != nullptr ? other : theirs.dli_fname;
    }
  }
  const std::size_t n = std::strlen(name);
  if (n == 0) {
    buffer[0] = 0;
    SetLastError(kErrorModNotFound);
    return 0;
  }
  // As GetModuleFileNameA: a name that does not fit is cut, terminated, and
  // reported with the buffer's size.
  if (n >= size) {
    std::memcpy(buffer, name, size - 1);
    buffer[size - 1] = 0;
    SetLastError(kErrorInsufficientBuffer);
    return size;
  }
  std::memcpy(buffer, name, n + 1);
  return static_cast<uint32_t>(n);
}

}  // namespace tlv::posix
