// What the capture needs of the host, beside the platform table: a
// monotonic clock in microseconds, the wall clock, the process, the
// environment, the real device behind a port name, and a capture file that
// is created new (owner only, never through a symbolic link) or appended to
// (by several processes at once), and written in whole records.  POSIX: posix/capture_host.cpp; Windows: win32/capture_host.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tlv::capture::host {

// Microseconds on a clock that never goes back.
uint64_t NowUs();
// The wall-clock time as "YYYY-MM-DDTHH:MM:SS.uuuuuuZ" (UTC) in out, and as
// "YYYYMMDD-HHMMSS" in stamp (for file names); both always terminated.
void WallClock(char* out, std::size_t size, char* stamp, std::size_t stamp_size);
uint32_t ProcessId();
// The process's program file, always terminated.
void ProcessName(char* out, std::size_t size);
// The host's name for the record of the capture's start ("posix", "win32").
const char* Name();
// The value of an environment variable, or null.
const char* Env(const char* name);
// Whether path names an existing folder.
bool IsFolder(const char* path);
// The device a port name reaches, as the host resolves it (a symbolic link
// followed to its end); the name itself when there is nothing to resolve.
void DeviceName(const char* port, char* out, std::size_t size);

// An open capture file; -1 when none.
using File = std::intptr_t;
constexpr File kNoFile = -1;
// Creates path new (append: opens it for appending, created when missing),
// for the owner only, refusing a symbolic link and anything but a regular
// file (without waiting on it: a FIFO is refused, not opened), and, when
// appending, a file that is not the user's own or that others may read or
// write.  kNoFile with the reason in why (always terminated) when it
// cannot; *exists tells whether the reason is a file of that name.
// *shared tells whether other processes may write the file while this one
// does (appending; or another process that appends got to a new file
// first): its records then go to its end with Append, whole, and it is
// never cut back or mapped.
File Create(const char* path, bool append, char* why, std::size_t why_size, bool* exists, bool* shared);
// Writes n bytes at offset at; false with the reason in why when not every
// byte was written.
bool Write(File f, uint64_t at, const void* data, std::size_t n, char* why, std::size_t why_size);
// Writes n bytes at the end of a shared file, in one call where the system
// takes them at once, so that the records of processes that write the file
// at the same time never mix inside a write.
bool Append(File f, const void* data, std::size_t n, char* why, std::size_t why_size);
// A window of the file mapped for writing: n bytes from offset at, the file
// made that long and its blocks allocated first, so that writing into the
// window needs no call and can never fault (a full disk fails here, not
// there).  What is written there is the file's even when the process ends
// without closing it.  Null when the host cannot; *mapping and *mapping_size
// are what Unmap takes.
char* MapWindow(File f, uint64_t at, std::size_t n, void** mapping, std::size_t* mapping_size);
void Unmap(void* mapping, std::size_t mapping_size);
void Close(File f);
// The file's size, and cutting it back to size (after a write that failed
// part way, so that the file ends with a whole record; never a shared file,
// whose end may be another process's records).
uint64_t Size(File f);
void Truncate(File f, uint64_t size);
// One line on the process's standard error.
void Complain(const char* text);

// A counting semaphore that starts at zero, for the recorder's lock when
// two threads want it at once: Wait blocks in the system until a Post.
// NewSemaphore gives null when the host has none to give.
void* NewSemaphore();
void WaitSemaphore(void* s);
void PostSemaphore(void* s);

}  // namespace tlv::capture::host
