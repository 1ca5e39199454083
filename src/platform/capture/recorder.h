// The capture's recorder: the capture file, the record buffer, and the
// writer that formats one JSON record into the buffer without allocating.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/capture/host.h"
#include "platform/lock.h"

namespace tlv::capture {

// The format version written as "v" in every record.
inline constexpr int kFormatVersion = 1;
// The buffer the records of one export call go into (allocated once).
inline constexpr std::size_t kBufferBytes = 256 * 1024;
// Bytes of one read or write recorded in full; longer chunks are cut, their
// length given whole.
inline constexpr std::size_t kMaxDataBytes = 8192;
// Room one record other than its data may need.
inline constexpr std::size_t kRecordRoom = 1024;
// The part of the file mapped at a time.
inline constexpr std::size_t kWindowBytes = 1024 * 1024;

// One record being formatted: {"v":1,"type":"...","t":..., ...}.  Every
// append is bounded by the room the recorder made for the record.
class Line {
 public:
  Line(char* at, std::size_t room) : p_(at), end_(at + room) {}
  Line& Key(const char* k);
  Line& Int(long long v);
  Line& Uint(unsigned long long v);
  Line& Text(const char* s, std::size_t max);  // quoted; bytes outside printable ASCII as \u00XX
  Line& Hex(const void* data, std::size_t n);  // quoted "A5 01" runs without blanks: "A501"
  Line& Raw(const char* s);
  std::size_t Finish();  // closes the record with "}\n"; its length
  char* start_ = nullptr;

 private:
  void Put(char c) {
    if (p_ < end_) *p_++ = c;
  }
  char* p_;
  char* end_;
  bool first_ = true;
  friend class Recorder;
};

class Recorder {
 public:
  // Whether a capture is on (read without the lock: a hint for the fast path).
  bool On() const { return file_.load(std::memory_order_acquire) != host::kNoFile; }
  // Starts a capture when TALVO_CAPTURE asks for one and none is on.
  // call_start: the start of the export call under way (0: none).
  void MaybeStart(uint64_t call_start);
  // A record of `type` at time t (host::NowUs()) with room for data_bytes
  // bytes of data: the line to fill, then Commit.  Null when no capture is on.
  Line* Begin(const char* type, uint64_t t, std::size_t data_bytes = 0);
  void Commit();
  void Flush();
  void Close();
  uint64_t Since(uint64_t t) const { return t >= epoch_ ? t - epoch_ : 0; }

 private:
  void Stop(const char* why);
  HostLock lock_;
  std::atomic<host::File> file_ = host::kNoFile;  // written under the lock
  char* buffer_ = nullptr;
  std::size_t used_ = 0;
  uint64_t epoch_ = 0;
  // The TALVO_CAPTURE value tried last: a capture that could not start, or
  // that stopped, is not tried again for it.
  char tried_[512] = {};
  uint64_t committed_ = 0;  // the file's size after the last whole write
  bool append_ = false;
  // The mapped window the records are copied into at the end of a call
  // (null: each call's records are written with a call).
  char* window_ = nullptr;
  std::size_t window_used_ = 0, window_size_ = 0;
  void* mapping_ = nullptr;
  std::size_t mapping_size_ = 0;
  bool NextWindow(std::size_t need);
  void EndWindow();
  Line line_{nullptr, 0};
};

Recorder& TheRecorder();

}  // namespace tlv::capture
