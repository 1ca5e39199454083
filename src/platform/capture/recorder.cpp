// The capture's recorder: starting a capture from TALVO_CAPTURE, formatting
// records into the buffer, writing the buffer out.
#include "platform/capture/recorder.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace tlv::capture {

Recorder& TheRecorder() {
  // Never destroyed: the unload's last records still find it.
  alignas(Recorder) static unsigned char storage[sizeof(Recorder)];
  static Recorder* const r = new (storage) Recorder();
  return *r;
}

void Recorder::MaybeStart(uint64_t call_start) {
  if (On()) return;
  const char* value = host::Env("TALVO_CAPTURE");
  if (value == nullptr || *value == 0) return;
  if (!lock_.Ready()) {
    host::Complain("tlv32225: capture: no lock for the capture; the calls go on without a capture");
    return;
  }
  // A copy: the host may give every variable in the same buffer.
  char target[512];
  std::snprintf(target, sizeof target, "%s", value);
  lock_.Lock();
  // One message for a target that cannot be used, not one at every open.
  if (On() || std::strncmp(tried_, target, sizeof tried_ - 1) == 0) {
    lock_.Unlock();
    return;
  }
  std::snprintf(tried_, sizeof tried_, "%s", target);
  const char* append_env = host::Env("TALVO_CAPTURE_APPEND");
  const bool append = append_env != nullptr && std::strcmp(append_env, "1") == 0;
  char wall[40], stamp[24];
  host::WallClock(wall, sizeof wall, stamp, sizeof stamp);
  char path[1024];
  char why[300];
  bool exists = false, shared = false;
  host::File f = host::kNoFile;
  if (host::IsFolder(target)) {
    // One new file per process, and per load of the library in it.
    const auto pid = static_cast<unsigned long>(host::ProcessId());
    for (int n = 1; n <= 100; ++n) {
      if (n == 1) {
        std::snprintf(path, sizeof path, "%s/talvo-%s-%lu.jsonl", target, stamp, pid);
      } else {
        std::snprintf(path, sizeof path, "%s/talvo-%s-%lu-%d.jsonl", target, stamp, pid, n);
      }
      f = host::Create(path, false, why, sizeof why, &exists, &shared);
      if (f != host::kNoFile || !exists) break;
    }
  } else {
    std::snprintf(path, sizeof path, "%s", target);
    f = host::Create(path, append, why, sizeof why, &exists, &shared);
  }
  if (f == host::kNoFile) {
    char text[1400];
    std::snprintf(text, sizeof text, "tlv32225: capture: %s: %s; the calls go on without a capture", path, why);
    host::Complain(text);
    lock_.Unlock();
    return;
  }
  if (buffer_ == nullptr) buffer_ = static_cast<char*>(std::malloc(kBufferBytes));
  if (buffer_ == nullptr) {
    host::Close(f);
    host::Complain("tlv32225: capture: no memory for the capture's buffer; the calls go on without a capture");
    lock_.Unlock();
    return;
  }
  used_ = 0;
  const uint64_t now = host::NowUs();
  epoch_ = call_start != 0 && call_start <= now ? call_start : now;
  committed_ = host::Size(f);
  // A new file is written through a mapped window; one that others may
  // write as well, with a call at its end each time.
  shared_ = shared;
  parts_ = false;
  window_ = nullptr;
  window_used_ = window_size_ = 0;
  file_.store(f, std::memory_order_release);
  if (!shared_) (void)NextWindow(kBufferBytes);
  // The tail of this section's "part" records: its start's pid and wall.
  {
    Line tail(part_tail_, sizeof part_tail_ - 2);
    tail.first_ = false;
    tail.Key("pid").Uint(host::ProcessId());
    tail.Key("wall").Text(wall, sizeof wall);
    part_tail_size_ = tail.Finish();
  }
  static constexpr Head kStart = RecordHead(kStartType);
  if (Line l = Open(kStart, epoch_, kRecordRoom)) {
    l.Next("library").Text(TLV_VERSION, 16);
    l.Next("platform").Text(host::Name(), 16);
    l.Next("wall").Text(wall, sizeof wall);
    l.Next("pid").Uint(host::ProcessId());
    char program[512];
    host::ProcessName(program, sizeof program);
    l.Next("program").Text(program, sizeof program);
    l.Next("file").Text(path, sizeof path);
    l.Finish();
    used_ = static_cast<std::size_t>(l.p_ - buffer_);
  }
  // In a shared file every later write of records begins with a "part"
  // record naming the section, since another process's may come between.
  parts_ = shared_;
  lock_.Unlock();
}

// The slow way to a record: the buffer written out first when the record
// may not fit, a "part" record first when one is due.
Line Recorder::Open(const Head& head, uint64_t t, std::size_t need) {
  if (!On()) return Line();
  // A call that fills the buffer has its records written out early.
  if (kBufferBytes - used_ < need) FlushLocked();
  if (!On()) return Line();
  if (parts_ && used_ == 0) {
    Line part(buffer_, kRecordRoom);
    part.Raw("{\"v\":1,\"type\":\"part\",\"t\":").Uint(Since(host::NowUs())).Json(part_tail_, part_tail_size_);
    used_ = part.Length();
  }
  Line l(buffer_ + used_, kBufferBytes - used_ < need ? kBufferBytes - used_ : need);
  l.Json(head.text, head.size).Uint(Since(t));
  l.first_ = false;
  return l;
}

void Recorder::FlushLocked() {
  if (On() && used_ > 0) {
    char why[300];
    if (window_ != nullptr && window_size_ - window_used_ < used_) (void)NextWindow(used_);
    if (window_ != nullptr) {
      std::memcpy(window_ + window_used_, buffer_, used_);
      window_used_ += used_;
      committed_ += used_;
    } else if (shared_ ? host::Append(file_.load(), buffer_, used_, why, sizeof why)
                       : host::Write(file_.load(), committed_, buffer_, used_, why, sizeof why)) {
      committed_ += used_;
    } else {
      Stop(why);
    }
    used_ = 0;
  }
}

// The next window, from the end of what was written; without one (a full
// disk, say), the records go on with a call each time.
bool Recorder::NextWindow(std::size_t need) {
  EndWindow();
  const std::size_t n = need > kWindowBytes ? need : kWindowBytes;
  window_ = host::MapWindow(file_.load(), committed_, n, &mapping_, &mapping_size_);
  window_used_ = 0;
  window_size_ = window_ != nullptr ? n : 0;
  // The file ends with what was written, not with the window it was given.
  if (window_ == nullptr) host::Truncate(file_.load(), committed_);
  return window_ != nullptr;
}

void Recorder::EndWindow() {
  if (window_ == nullptr) return;
  host::Unmap(mapping_, mapping_size_);
  window_ = nullptr;
  mapping_ = nullptr;
  window_used_ = window_size_ = mapping_size_ = 0;
}

void Recorder::Stop(const char* why) {
  char text[400];
  std::snprintf(text, sizeof text, "tlv32225: capture: writing failed: %s; the calls go on without a capture", why);
  host::Complain(text);
  // A write cut short leaves no part of a record behind (a shared file is
  // never cut: others' records may follow this process's).
  EndWindow();
  if (!shared_) host::Truncate(file_.load(), committed_);
  host::Close(file_.load());
  file_.store(host::kNoFile);
}

void Recorder::Close() {
  if (!On()) return;
  lock_.Lock();
  static constexpr Head kEnd = RecordHead(kEndType);
  if (Line l = Open(kEnd, host::NowUs(), kRecordRoom)) {
    l.Finish();
    used_ = static_cast<std::size_t>(l.p_ - buffer_);
  }
  FlushLocked();
  if (On()) {
    EndWindow();
    if (!shared_) host::Truncate(file_.load(), committed_);
    host::Close(file_.load());
  }
  file_.store(host::kNoFile);
  lock_.Unlock();
}

}  // namespace tlv::capture
