// The capture: a record of everything that crosses the port, with times,
// for the whole process (docs/capture.md gives the file's format).
//
// CapturePlatform is a decorator over the platform table: it forwards every
// operation to the real platform unchanged and, while a capture is on,
// notes what the serial operations did (bytes read and written, waits and
// what ended them, line settings, opens with the real device, closes,
// failures with their error).  The capture is switched on by the variable
// TALVO_CAPTURE (a file, or a folder for one file per process), read each
// time a port is opened until a capture is on.
//
// Records are formatted into a buffer allocated once, when the capture
// starts; the buffer is written to the file when an export call ends (the
// export glue's ExportScope and Flush) and at unload (Close), so that
// nothing is written, and nothing allocated, while a call is on the line.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace tlv::capture {

// The host platform, seen through the capture.
Platform& CapturedHostPlatform();

// Writes out the records gathered so far (the end of an export call).
void Flush();
// Writes out and closes the capture (the library unloads).
void Close();

// One argument or result of an export, as the caller passed it.
struct Value {
  enum class Kind : uint8_t { kNone, kInt, kText, kPointer } kind = Kind::kNone;
  long long i = 0;
  const void* p = nullptr;
};
inline Value ValueOf(int v) { return {Value::Kind::kInt, v, nullptr}; }
inline Value ValueOf(unsigned char v) { return {Value::Kind::kInt, v, nullptr}; }
inline Value ValueOf(unsigned short v) { return {Value::Kind::kInt, v, nullptr}; }
inline Value ValueOf(const char* v) { return {Value::Kind::kText, 0, v}; }
// Output buffers and records: their address (their contents are the
// call's to fill).
inline Value ValueOf(char* v) { return {Value::Kind::kPointer, 0, v}; }
template <typename T>
Value ValueOf(T* v) {
  return {Value::Kind::kPointer, 0, v};
}

// One export call: its start when it is built, its record (name, arguments,
// result, the driver's last error, start and end) when it ends.  Costs one
// clock reading when no capture is on.
class ExportScope {
 public:
  static constexpr int kMaxArgs = 10;
  template <typename... A>
  explicit ExportScope(const char* name, const A&... a) : name_(name) {
    static_assert(sizeof...(A) <= kMaxArgs);
    ((args_[count_++] = ValueOf(a)), ...);
    Begin();
  }
  ~ExportScope();
  ExportScope(const ExportScope&) = delete;
  ExportScope& operator=(const ExportScope&) = delete;

  template <typename R>
  void Result(const R& r, uint8_t last_error) {
    result_ = ValueOf(r);
    last_error_ = last_error;
  }

 private:
  void Begin();
  const char* name_;
  Value args_[kMaxArgs > 0 ? kMaxArgs : 1];
  int count_ = 0;
  Value result_;
  uint8_t last_error_ = 0;
  uint64_t start_ = 0;
  bool outermost_ = false;
};

}  // namespace tlv::capture
