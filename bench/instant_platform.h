// A platform on which the box answers at once: every frame the driver
// writes is answered from a table of replies the box emulator gave to the
// same frame, and the answer is readable as soon as the write returns.  No
// wire time, no waiting: what a transaction costs on it is the driver's
// own work.  After the first transaction of each kind (which asks the
// emulator), the platform allocates nothing and does no more than copy
// bytes, so allocation counts and instruction counts are the driver's.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "box/box.h"
#include "platform/platform.h"

namespace tlv::bench {

// Every operation of the list (platform_ops.h) doing nothing and giving 0,
// false or a null pointer; the platform below writes out the ones that do
// more.
class StubPlatform : public Platform {
 public:
#define TLV_PLATFORM_OP(Result, Name, Params, Args, Qualifier, Sim) \
  Result Name Params Qualifier override {                           \
    Unused Args;                                                    \
    return Nothing<Result>();                                       \
  }
#include "platform/platform_ops.h"
#undef TLV_PLATFORM_OP

 private:
  template <class... T>
  static void Unused(const T&...) {}
  template <class T>
  static T Nothing() {
    if constexpr (!std::is_void_v<T>) return T{};
  }
};

class InstantPlatform : public StubPlatform {
 public:
  InstantPlatform() = default;

  talvo_box::Box box;
  uint64_t allocations = 0;  // through Allocate (the delayed log's ring)

  // ---- serial port: one line, COM1
  int ClearCommError(Handle h, uint32_t* errors, ComStat* stat) override {
    if (h != kPort) return Fail(6);
    if (errors != nullptr) *errors = 0;
    if (stat != nullptr) *stat = ComStat{0, rx_n_ - rx_pos_, 0};
    return 1;
  }
  int ReadFile(Handle h, void* buffer, uint32_t n, uint32_t* read) override {
    if (h != kPort) return Fail(6);
    uint32_t k = 0;
    auto* out = static_cast<uint8_t*>(buffer);
    while (k < n && rx_pos_ < rx_n_) out[k++] = rx_[rx_pos_++];
    if (read != nullptr) *read = k;
    return 1;
  }
  int WriteFile(Handle h, const void* buffer, uint32_t n, uint32_t* written) override {
    if (h != kPort) return Fail(6);
    Answer(static_cast<const uint8_t*>(buffer), n);
    if (written != nullptr) *written = n;
    return 1;
  }
  int SetCommTimeouts(Handle h, const CommTimeouts*) override { return h == kPort ? 1 : Fail(6); }
  int SetCommState(Handle h, const Dcb* d) override {
    if (h != kPort) return Fail(6);
    rate_ = d->BaudRate;
    return 1;
  }
  int BuildCommDCB(const char*, Dcb* d) override {
    *d = Dcb{};
    d->DCBlength = sizeof(Dcb);
    d->BaudRate = 9600;
    d->ByteSize = 8;
    return 1;
  }
  int SetupComm(Handle, uint32_t, uint32_t) override { return 1; }
  int CloseHandle(Handle h) override {
    if (h != kPort || !open_) return Fail(6);
    open_ = false;
    return 1;
  }
  uint32_t GetLastError() override { return last_error_; }
  void SetLastError(uint32_t e) override { last_error_ = e; }

  // ---- switch libraries
  Handle SwitchCreateFile(const char*, uint32_t, uint32_t, void*, uint32_t, uint32_t, Handle, char,
                          int final_flag) override {
    return Open(final_flag);
  }
  Handle DvSwitchCreateFile(const char*, uint32_t, uint32_t, void*, uint32_t, uint32_t, Handle, char, const char*,
                            int final_flag) override {
    return Open(final_flag);
  }
  int EnterStream(const char*) override { return 1; }
  int ExitStream(const char*) override { return 1; }

  // ---- clock: every reading moves it on by one millisecond, so the
  // driver's fixed delays end.
  uint32_t GetTickCount() override { return ++ms_; }
  // Every reading is far later than the one before, so a reply is never
  // taken for a byte that came before its frame left the line.
  uint64_t MicrosecondClock() override { return us_ += 100'000'000u; }
  // The box has answered already: a wait for input ends at once; a sleep
  // moves the clock on.
  int WaitReadable(Handle, uint32_t) override { return 1; }
  void Sleep(uint32_t ms) override { ms_ += ms; }

  // ---- settings: no file; every key reads as missing (the defaults), and
  // no file exists (FileExists gives 0).
  uint32_t GetPrivateProfileString(const char*, const char*, const char* def, char* buffer, uint32_t size,
                                   const char*) override {
    if (size == 0) return 0;
    std::snprintf(buffer, size, "%s", def != nullptr ? def : "");
    return static_cast<uint32_t>(std::strlen(buffer));
  }
  uint32_t GetPrivateProfileInt(const char*, const char*, int def, const char*) override {
    return static_cast<uint32_t>(def);
  }
  int WritePrivateProfileString(const char*, const char*, const char*, const char*) override { return 1; }
  int AppendToFile(const char*, const void*, uint32_t) override { return 1; }
  uint32_t GetModuleFileName(ModuleHandle, char* buffer, uint32_t size) override {
    std::snprintf(buffer, size, "%s", "C:\\TALVO\\tlv32225.dll");
    return static_cast<uint32_t>(std::strlen(buffer));
  }
  bool HasDrive(const char* name) const override { return name != nullptr && name[0] != 0 && name[1] == ':'; }
  bool IsFolderSeparator(char c) const override { return c == '\\'; }
  char FolderSeparator() const override { return '\\'; }

  int MessageBox(const char*, const char*) override { return 1; }
  void* Allocate(std::size_t n) override {
    ++allocations;
    return std::malloc(n);
  }
  void Free(void* p) override { std::free(p); }
  int IsBadReadPtr(const void* p, std::size_t) override { return p == nullptr; }
  int IsBadWritePtr(void* p, std::size_t) override { return p == nullptr; }

  // Not Win32s: the loader and the thunk are never reached.
  uint32_t GetVersion() override { return 0x23F00206; }
  int FreeLibrary(ModuleHandle) override { return 1; }

  uint64_t emulator_calls = 0;  // frames the emulator was asked about (table misses)

 private:
  static constexpr Handle kPort = 0x10;
  static constexpr int kEntries = 32;
  static constexpr uint32_t kFrameMax = 8400;
  static constexpr uint32_t kReplyMax = 512;

  struct Entry {
    uint32_t frame_n = 0;
    uint8_t frame[kFrameMax];
    uint32_t reply_n = 0;
    uint8_t reply[kReplyMax];
  };

  int Fail(uint32_t e) {
    last_error_ = e;
    return 0;
  }
  Handle Open(int final_flag) {
    if (open_ && final_flag == 0) {
      last_error_ = kOpenPortInPlace;
      return kInvalidHandle;
    }
    open_ = true;
    return kPort;
  }

  // The reply to a frame: from the table, else from the emulator (fed the
  // frame at the line's rate, well apart from the frame before).
  void Answer(const uint8_t* f, uint32_t n) {
    rx_pos_ = rx_n_ = 0;
    for (int i = 0; i < used_; ++i) {
      Entry& e = table_[i];
      if (e.frame_n == n && std::memcmp(e.frame, f, n) == 0) {
        std::memcpy(rx_, e.reply, e.reply_n);
        rx_n_ = e.reply_n;
        return;
      }
    }
    ++emulator_calls;
    box_us_ += 1'000'000;
    const uint64_t byte_us = 10'000'000ull / (rate_ != 0 ? rate_ : 19200);
    for (uint32_t k = 0; k < n; ++k) box.OnByte(f[k], box_us_ += byte_us, rate_);
    box_us_ += 10'000'000;
    talvo_box::TxByte x{};
    while (box.Poll(box_us_, &x))
      if (rx_n_ < kReplyMax) rx_[rx_n_++] = x.value;
    if (used_ < kEntries && n <= kFrameMax) {
      Entry& e = table_[used_++];
      e.frame_n = n;
      std::memcpy(e.frame, f, n);
      e.reply_n = rx_n_;
      std::memcpy(e.reply, rx_, rx_n_);
    }
  }

  bool open_ = false;
  uint32_t rate_ = 19200;
  uint32_t last_error_ = 0;
  uint64_t us_ = 0;
  uint32_t ms_ = 1000;
  uint64_t box_us_ = 1'000'000;
  uint8_t rx_[kReplyMax];
  uint32_t rx_pos_ = 0, rx_n_ = 0;
  Entry table_[kEntries];
  int used_ = 0;
};

}  // namespace tlv::bench
