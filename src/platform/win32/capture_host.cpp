// The capture's host pieces on Windows: the host's clock (clock.h) as the
// monotonic clock, the system time, the device behind a COM name
// (QueryDosDevice), and the capture file (CREATE_NEW: created new; a
// reparse point, such as a symbolic link, refused).  Each piece keeps the
// thread's last error as it found it: the driver reads it after its own calls.
#include <windows.h>
// After windows.h, which it needs.
#include <sddl.h>

#include <cstdio>
#include <cstring>

#include "platform/capture/host.h"
#include "platform/win32/clock.h"

namespace tlv::capture::host {

namespace {

class KeepLastError {
 public:
  KeepLastError() : e_(::GetLastError()) {}
  ~KeepLastError() { ::SetLastError(e_); }
  KeepLastError(const KeepLastError&) = delete;
  KeepLastError& operator=(const KeepLastError&) = delete;

 private:
  DWORD e_;
};

void Reason(DWORD e, char* why, std::size_t size) {
  char text[256] = "";
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, e, 0, text,
                                 sizeof text, nullptr);
  for (DWORD i = n; i > 0 && (text[i - 1] == '\r' || text[i - 1] == '\n' || text[i - 1] == '.'); --i) text[i - 1] = 0;
  std::snprintf(why, size, "%s (error %lu)", n != 0 ? text : "the system refused", static_cast<unsigned long>(e));
}

}  // namespace

uint64_t NowUs() { return win32::MonotonicUs(); }

void WallClock(char* out, std::size_t size, char* stamp, std::size_t stamp_size) {
  FILETIME ft;
  ::GetSystemTimeAsFileTime(&ft);
  SYSTEMTIME st;
  ::FileTimeToSystemTime(&ft, &st);
  const uint64_t hundred_ns = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  std::snprintf(out, size, "%04u-%02u-%02uT%02u:%02u:%02u.%06uZ", st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute,
                st.wSecond, static_cast<unsigned>(hundred_ns / 10 % 1'000'000u));
  std::snprintf(stamp, stamp_size, "%04u%02u%02u-%02u%02u%02u", st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute,
                st.wSecond);
}

uint32_t ProcessId() { return ::GetCurrentProcessId(); }

void ProcessName(char* out, std::size_t size) {
  KeepLastError keep;
  const DWORD n = size > 0 ? ::GetModuleFileNameA(nullptr, out, static_cast<DWORD>(size)) : 0;
  if (size > 0) out[n < size ? n : size - 1] = 0;
}
const char* Name() { return "win32"; }

const char* Env(const char* name) {
  // The process's environment as the system keeps it (the application's C
  // runtime may not be this library's).
  KeepLastError keep;
  static char value[1024];
  const DWORD n = ::GetEnvironmentVariableA(name, value, sizeof value);
  return n > 0 && n < sizeof value ? value : nullptr;
}

bool IsFolder(const char* path) {
  KeepLastError keep;
  const DWORD a = ::GetFileAttributesA(path);
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

void DeviceName(const char* port, char* out, std::size_t size) {
  KeepLastError keep;
  char target[512];
  if (::QueryDosDeviceA(port, target, sizeof target) != 0) {
    std::snprintf(out, size, "%s -> %s", port, target);
  } else {
    std::snprintf(out, size, "%s", port);
  }
}

// The access list of a new capture: the process's user allowed everything,
// no one else anything, not inherited ("D:P(A;;FA;;;S-1-5-...)").  The
// user named by its SID rather than as "owner rights": Wine makes a file's
// Unix modes from its list and knows the user's SID but not that one (the
// file came out with no modes at all, unreadable to its own user).
static bool OwnerOnly(char* out, std::size_t size) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  alignas(TOKEN_USER) unsigned char buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  DWORD n = 0;
  const BOOL got = ::GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &n);
  ::CloseHandle(token);
  if (!got) return false;
  char* sid = nullptr;
  if (!::ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &sid)) return false;
  const int w = std::snprintf(out, size, "D:P(A;;FA;;;%s)", sid);
  ::LocalFree(sid);
  return w > 0 && static_cast<std::size_t>(w) < size;
}

File Create(const char* path, bool append, char* why, std::size_t why_size, bool* exists, bool* shared) {
  *exists = false;
  *shared = append;
  KeepLastError keep;
  const DWORD a = ::GetFileAttributesA(path);
  if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    std::snprintf(why, why_size, "it is a symbolic link, which a capture is never written through");
    return kNoFile;
  }
  // A new file for its owner only: a protected list that grants the
  // owner everything and no one else anything (where the system cannot
  // make one, the folder's permissions as for any new file).
  SECURITY_ATTRIBUTES owner_only{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  PSECURITY_DESCRIPTOR sd = nullptr;
  char sddl[256];
  if (OwnerOnly(sddl, sizeof sddl) &&
      ::ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, SDDL_REVISION_1, &sd, nullptr))
    owner_only.lpSecurityDescriptor = sd;
  // Appending, others may append as well (FILE_APPEND_DATA alone: every
  // write goes to the end); a new capture is this process's alone, so an
  // appender is refused while it is written (a sharing violation).
  const HANDLE h = ::CreateFileA(path, append ? FILE_APPEND_DATA : GENERIC_WRITE,
                                 append ? FILE_SHARE_READ | FILE_SHARE_WRITE : FILE_SHARE_READ,
                                 sd != nullptr ? &owner_only : nullptr, append ? OPEN_ALWAYS : CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (sd != nullptr) ::LocalFree(sd);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = ::GetLastError();
    if (e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS) {
      *exists = true;
      std::snprintf(why, why_size,
                    "the file exists (a capture is never written over; ask for appending, or "
                    "name a new file)");
    } else {
      Reason(e, why, why_size);
    }
    return kNoFile;
  }
  if (::GetFileType(h) != FILE_TYPE_DISK) {
    ::CloseHandle(h);
    std::snprintf(why, why_size, "it is not a regular file");
    return kNoFile;
  }
  return reinterpret_cast<File>(h);
}

bool Write(File f, uint64_t at, const void* data, std::size_t n, char* why, std::size_t why_size) {
  KeepLastError keep;
  const auto* p = static_cast<const char*>(data);
  while (n > 0) {
    DWORD w = 0;
    const DWORD chunk = n > 0x10000000u ? 0x10000000u : static_cast<DWORD>(n);
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(at);
    where.OffsetHigh = static_cast<DWORD>(at >> 32);
    if (!::WriteFile(reinterpret_cast<HANDLE>(f), p, chunk, &w, &where) || w == 0) {
      Reason(::GetLastError(), why, why_size);
      return false;
    }
    p += w;
    at += w;
    n -= w;
  }
  return true;
}

bool Append(File f, const void* data, std::size_t n, char* why, std::size_t why_size) {
  KeepLastError keep;
  const auto* p = static_cast<const char*>(data);
  while (n > 0) {
    DWORD w = 0;
    const DWORD chunk = n > 0x10000000u ? 0x10000000u : static_cast<DWORD>(n);
    // Both halves of the offset all ones: at the end of the file, found
    // by the system as it writes.
    OVERLAPPED end{};
    end.Offset = 0xFFFFFFFFu;
    end.OffsetHigh = 0xFFFFFFFFu;
    if (!::WriteFile(reinterpret_cast<HANDLE>(f), p, chunk, &w, &end) || w == 0) {
      Reason(::GetLastError(), why, why_size);
      return false;
    }
    p += w;
    n -= w;
  }
  return true;
}

// Records are written with WriteFile at the end of each call.
char* MapWindow(File, uint64_t, std::size_t, void**, std::size_t*) { return nullptr; }
void Unmap(void*, std::size_t) {}

uint64_t Size(File f) {
  KeepLastError keep;
  LARGE_INTEGER n;
  return ::GetFileSizeEx(reinterpret_cast<HANDLE>(f), &n) ? static_cast<uint64_t>(n.QuadPart) : 0;
}

void Truncate(File f, uint64_t size) {
  KeepLastError keep;
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(size);
  if (::SetFilePointerEx(reinterpret_cast<HANDLE>(f), at, nullptr, FILE_BEGIN))
    ::SetEndOfFile(reinterpret_cast<HANDLE>(f));
}

void Close(File f) {
  KeepLastError keep;
  if (f != kNoFile) ::CloseHandle(reinterpret_cast<HANDLE>(f));
}

void Complain(const char* text) {
  KeepLastError keep;
  const HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  DWORD w = 0;
  if (err != nullptr && err != INVALID_HANDLE_VALUE) {
    ::WriteFile(err, text, static_cast<DWORD>(std::strlen(text)), &w, nullptr);
    ::WriteFile(err, "\r\n", 2, &w, nullptr);
  }
  ::OutputDebugStringA(text);
}

void* NewSemaphore() {
  KeepLastError keep;
  return ::CreateSemaphoreW(nullptr, 0, 0x7FFFFFFF, nullptr);
}

void WaitSemaphore(void* s) {
  KeepLastError keep;
  (void)::WaitForSingleObject(static_cast<HANDLE>(s), INFINITE);
}

void PostSemaphore(void* s) {
  KeepLastError keep;
  (void)::ReleaseSemaphore(static_cast<HANDLE>(s), 1, nullptr);
}

}  // namespace tlv::capture::host
