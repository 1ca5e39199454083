// The POSIX host platform: serial ports on termios, the stand-in switch
// libraries, settings files in the user's settings folder, the library's
// path from the loader, and no desktop (a message box is one line on
// stderr and the wait cursor does nothing).
#include <dlfcn.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/capture/host.h"
#include "platform/platform.h"
#include "platform/posix/posix.h"
#include "platform/profile/profile.h"

namespace tlv {

namespace {

// Puts one Platform interface over three groups of services. Port calls pass the handle unchanged
// to the posix functions, which find the port in their table and set the last error on failure.
// Settings calls first turn the file name into a path with SettingsPath, then hand that path to
// the profile service. Library calls go to the dynamic loader, and its failures are turned into
// last-error codes here. Callers share the single object that HostPlatform returns, whose only
// state of its own is the flag for a failed settings write.
class PosixPlatform final : public Platform {
 public:
  PosixPlatform() { posix::RememberModulePath(); }

  int ClearCommError(Handle h, uint32_t* errors, ComStat* stat) override {
    return posix::ClearCommError(h, errors, stat);
  }
  // A result of 1 does not mean n bytes came: a read that runs out of time also succeeds, with a
  // smaller count or 0 in *read.
  int ReadFile(Handle h, void* buffer, uint32_t n, uint32_t* read) override {
    return posix::ReadFile(h, buffer, n, read);
  }
  // Blocks until the bytes should have left the line, less a fixed allowance: 96 bytes at 9600
  // baud take 96 * 10 / 9600 s = 100 ms. A write that runs out of time still returns 1, with the
  // short count in *written.
  int WriteFile(Handle h, const void* buffer, uint32_t n, uint32_t* written) override {
    return posix::WriteFile(h, buffer, n, written);
  }
  int SetCommTimeouts(Handle h, const CommTimeouts* timeouts) override { return posix::SetCommTimeouts(h, timeouts); }
  // Stricter than BuildCommDCB: mark and space parity parse there to 3 and 4, but a parity above 2
  // is refused here, as is a rate outside the speed table.
  int SetCommState(Handle h, const Dcb* dcb) override { return posix::SetCommState(h, dcb); }
  // "96,n,8,1" gives 9600 baud, Parity 0, ByteSize 8 and StopBits 0 (one stop bit). Fields the
  // text leaves out keep the caller's values, so *dcb must be filled in beforehand; on failure it
  // is left untouched.
  int BuildCommDCB(const char* definition, Dcb* dcb) override { return posix::BuildCommDCB(definition, dcb); }
  // The sizes are ignored; only the handle is checked.
  int SetupComm(Handle h, uint32_t in_queue, uint32_t out_queue) override {
    return posix::SetupComm(h, in_queue, out_queue);
  }
  int CloseHandle(Handle h) override { return posix::CloseHandle(h); }
  uint32_t GetLastError() override { return posix::LastError(); }
  void SetLastError(uint32_t error) override { posix::SetLastError(error); }

  Handle SwitchCreateFile(const char* name, uint32_t access, uint32_t share, void* security, uint32_t disposition,
                          uint32_t flags, Handle template_file, char output, int final_flag) override {
    return posix::SwitchCreateFile(name, access, share, security, disposition, flags, template_file, output,
                                   final_flag);
  }
  Handle DvSwitchCreateFile(const char* name, uint32_t access, uint32_t share, void* security, uint32_t disposition,
                            uint32_t flags, Handle template_file, char output, const char* mode,
                            int final_flag) override {
    return posix::DvSwitchCreateFile(name, access, share, security, disposition, flags, template_file, output, mode,
                                     final_flag);
  }
  uint32_t DvGetCommError() override { return posix::DvGetCommError(); }
  int EnterStream(const char* port) override { return posix::EnterStream(port); }
  int ExitStream(const char* port) override { return posix::ExitStream(port); }

  uint32_t GetTickCount() override { return posix::TickCount(); }
  uint64_t MicrosecondClock() override { return posix::MonotonicUs(); }
  // Returns 1 for input, 0 on time-out and -1 on failure, so the result must not be tested as a
  // plain boolean.
  int WaitReadable(Handle h, uint32_t ms) override { return posix::WaitReadable(h, ms); }
  bool PortHungUp(Handle h) override { return posix::HungUp(h); }
  void EndExclusiveHold(Handle h) override { posix::EndExclusiveHold(h); }
  void Sleep(uint32_t ms) override { posix::Sleep(ms); }

  uint32_t GetPrivateProfileString(const char* section, const char* key, const char* def, char* buffer,
                                   uint32_t size, const char* file) override {
    char path[PATH_MAX];
    if (!posix::SettingsPath(file, path, sizeof path)) {
      // No settings folder: the default, as for a missing file.
      return profile::GetString(section, key, def, buffer, size, "");
    }
    return profile::GetString(section, key, def, buffer, size, path);
  }
  // A negative default comes back as its unsigned pattern: -1 is returned as 0xFFFFFFFF.
  uint32_t GetPrivateProfileInt(const char* section, const char* key, int def, const char* file) override {
    char path[PATH_MAX];
    if (!posix::SettingsPath(file, path, sizeof path)) return static_cast<uint32_t>(def);
    return profile::GetInt(section, key, def, path);
  }
  int WritePrivateProfileString(const char* section, const char* key, const char* value,
                                const char* file) override {
    char path[PATH_MAX];
    if (!posix::SettingsPath(file, path, sizeof path)) return 0;
    const int written = profile::WriteString(section, key, value, path);
    // The order matters: exchange runs only after a failed write, so a success does not use up the
    // one message. Being atomic, it lets a single thread print when several fail together.
    if (written == 0 && !write_failure_said_.exchange(true)) {
      // The exports' results do not depend on the write; the user still
      // learns that a setting was not kept.
      std::fprintf(stderr, "tlv32225: the settings file %s could not be written; it is left as it was\n", path);
      std::fflush(stderr);
    }
    return written;
  }

  // A file the profile service reads as missing (too large, not a regular
  // file, not readable) does not count as one.
  int FileExists(const char* name) override { return posix::FileExists(name) && profile::Readable(name) ? 1 : 0; }
  int AppendToFile(const char* name, const void* data, uint32_t n) override {
    return posix::AppendToFile(name, data, n);
  }

  uint32_t GetModuleFileName(ModuleHandle module, char* buffer, uint32_t size) override {
    return posix::ModuleFileName(module, buffer, size);
  }
  // True for "/etc/x", false for "etc/x" and for null: an absolute path stands in for one with a
  // drive.
  bool HasDrive(const char* name) const override { return name != nullptr && name[0] == '/'; }
  bool IsFolderSeparator(char c) const override { return c == '/'; }
  char FolderSeparator() const override { return '/'; }

  int MessageBox(const char* text, const char* caption) override {
    std::fprintf(stderr, "tlv32225: %s: %s\n", caption != nullptr ? caption : "", text != nullptr ? text : "");
    std::fflush(stderr);
    return 1;  // IDOK
  }
  void* LoadWaitCursor() override { return nullptr; }
  void* SetCursor(void*) override { return nullptr; }

  void* Allocate(std::size_t n) override { return std::malloc(n); }
  void Free(void* p) override { std::free(p); }

  int IsBadReadPtr(const void* p, std::size_t n) override { return posix::IsBadReadPtr(p, n); }
  int IsBadWritePtr(void* p, std::size_t n) override { return posix::IsBadWritePtr(p, n); }

  // A Windows NT style version value (6.1): bit 31 clear, so never Win32s.
  uint32_t GetVersion() override { return 0x1DB10106u; }
  ModuleHandle LoadLibrary(const char* name) override {
    // dlopen takes null as the main program and would succeed, so null has to be turned away
    // first.
    if (name == nullptr) {
      posix::SetLastError(posix::kErrorModNotFound);
      return nullptr;
    }
    // RTLD_NOW makes a library with unresolved functions fail here instead of at a later call;
    // RTLD_LOCAL keeps its symbols from resolving those of libraries loaded afterwards.
    void* module = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) posix::SetLastError(posix::kErrorModNotFound);
    return module;
  }
  void* GetProcAddress(ModuleHandle module, const char* name) override {
    // A null handle can mean the default search scope to dlsym, which might then find a symbol of
    // the same name elsewhere.
    void* p = (module != nullptr && name != nullptr) ? dlsym(module, name) : nullptr;
    if (p == nullptr) posix::SetLastError(posix::kErrorProcNotFound);
    return p;
  }
  int FreeLibrary(ModuleHandle module) override {
    if (module == nullptr || dlclose(module) != 0) {
      posix::SetLastError(posix::kErrorInvalidHandle);
      return 0;
    }
    return 1;
  }
  // There is no universal thunk outside Win32s.
  int CallUTRegister(void*, ModuleHandle, const char*, const char*, const char*, ThunkEntry* entry, void*,
                     void*) override {
    // Cleared so that a caller that overlooks the 0 result does not keep a stale entry pointer.
    if (entry != nullptr) *entry = nullptr;
    posix::SetLastError(posix::kErrorCallNotImplemented);
    return 0;
  }
  void CallUTUnRegister(void*, ModuleHandle) override {}
  uint32_t CallThunk(ThunkEntry, void*, uint32_t, void**) override {
    posix::SetLastError(posix::kErrorCallNotImplemented);
    return 0;
  }

 private:
  std::atomic<bool> write_failure_said_{false};
};

}  // namespace

// The object is built at the first call, once even when threads race, and lives until the process
// exits; callers must not delete it.
Platform& HostPlatform() {
  static PosixPlatform platform;
  return platform;
}

}  // namespace tlv
