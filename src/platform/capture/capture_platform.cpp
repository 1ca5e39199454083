// The capture's decorator over the platform table: every operation goes to
// the real platform unchanged (the forwarding is expanded from the list of
// platform_ops.h); the serial ones are noted while a capture is on.  Polls
// that found nothing (a read of no bytes, a line status without errors)
// leave no record; their waits do.
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/capture/capture.h"
#include "platform/capture/recorder.h"

namespace tlv::capture {

namespace {

// The start of the outermost export call under way (0: none), the origin of
// a capture that starts inside it.
uint64_t call_start = 0;

// The head of each record type the decorator and the export glue write.
constexpr Head kLineStatus = RecordHead("line-status");
constexpr Head kLine = RecordHead("line");
constexpr Head kQueues = RecordHead("queues");
constexpr Head kClose = RecordHead("close");
constexpr Head kWait = RecordHead("wait");
constexpr Head kSleep = RecordHead("sleep");
constexpr Head kFailed = RecordHead("failed");
constexpr Head kOpen = RecordHead("open");
constexpr Head kExport = RecordHead("export");
constexpr Head kWrite = RecordHead("write");
constexpr Head kRead = RecordHead("read");
constexpr Head kReadFailed = RecordHead("read-failed");

// Every operation of the list sent on to another platform unchanged; the
// decorator below writes out only those it notes.
class ForwardingPlatform : public Platform {
 public:
  explicit ForwardingPlatform(Platform& real) : p_(real) {}

#define TLV_PLATFORM_OP(Result, Name, Params, Args, Qualifier, Sim) \
  Result Name Params Qualifier override { return p_.Name Args; }
#include "platform/platform_ops.h"
#undef TLV_PLATFORM_OP

 protected:
  Platform& p_;
};

class CapturePlatform final : public ForwardingPlatform {
 public:
  explicit CapturePlatform(Platform& real) : ForwardingPlatform(real), r_(TheRecorder()) {}

  // The operations a call makes over and over (the status, reads, writes,
  // waits): without a capture each is a test and the forwarding call; what
  // a capture on adds is a function of its own, out of the way.
  int ClearCommError(Handle h, uint32_t* errors, ComStat* stat) override {
    const int ok = p_.ClearCommError(h, errors, stat);
    if (r_.On() && (ok == 0 || (errors != nullptr && *errors != 0))) LineStatus(h, errors, ok);
    return ok;
  }
  [[gnu::noinline]] void LineStatus(Handle h, const uint32_t* errors, int ok) {
    {
      const uint32_t e = ok == 0 ? p_.GetLastError() : 0;
      if (Line l = r_.Begin(kLineStatus, host::NowUs())) {
        l.Next("h").Int(h).Next("ok").Int(ok);
        if (errors != nullptr) l.Next("flags").Uint(*errors);
        Failure(l, ok, e);
        r_.Commit(l);
      }
    }
  }

  int ReadFile(Handle h, void* buffer, uint32_t n, uint32_t* read) override {
    if (!r_.On()) return p_.ReadFile(h, buffer, n, read);
    return ReadFileNoted(h, buffer, n, read);
  }
  [[gnu::noinline]] int ReadFileNoted(Handle h, void* buffer, uint32_t n, uint32_t* read) {
    const uint64_t t0 = host::NowUs();
    const int ok = p_.ReadFile(h, buffer, n, read);
    const uint32_t got = read != nullptr ? *read : 0;
    if (ok != 0 && got == 0) return ok;  // a poll that found nothing: no record, no second clock reading
    const uint64_t t1 = host::NowUs();
    const uint32_t e = ok == 0 ? p_.GetLastError() : 0;
    Data(ok != 0 ? kRead : kReadFailed, t0, t1, h, buffer, got, ok, e);
    return ok;
  }

  int WriteFile(Handle h, const void* buffer, uint32_t n, uint32_t* written) override {
    if (!r_.On()) return p_.WriteFile(h, buffer, n, written);
    return WriteFileNoted(h, buffer, n, written);
  }
  [[gnu::noinline]] int WriteFileNoted(Handle h, const void* buffer, uint32_t n, uint32_t* written) {
    const uint64_t t0 = host::NowUs();
    const int ok = p_.WriteFile(h, buffer, n, written);
    const uint64_t t1 = host::NowUs();
    const uint32_t e = ok == 0 ? p_.GetLastError() : 0;
    const uint32_t sent = written != nullptr ? *written : 0;
    // What was asked to go out: the bytes the driver handed over, and how
    // many the port took.
    Data(kWrite, t0, t1, h, buffer, n, ok, e, sent);
    return ok;
  }

  int SetCommTimeouts(Handle h, const CommTimeouts* timeouts) override {
    const int ok = p_.SetCommTimeouts(h, timeouts);
    if (ok == 0) Failed("SetCommTimeouts", h);
    return ok;
  }

  int SetCommState(Handle h, const Dcb* dcb) override {
    const int ok = p_.SetCommState(h, dcb);
    if (r_.On() && dcb != nullptr) {
      const uint32_t e = ok == 0 ? p_.GetLastError() : 0;
      if (Line l = r_.Begin(kLine, host::NowUs())) {
        l.Next("h").Int(h).Next("rate").Uint(dcb->BaudRate).Next("bits").Uint(dcb->ByteSize);
        l.Next("parity").Uint(dcb->Parity).Next("stop").Uint(dcb->StopBits);
        l.Next("dtr").Uint(dcb::DtrControl(*dcb)).Next("rts").Uint(dcb::RtsControl(*dcb));
        l.Next("ok").Int(ok);
        Failure(l, ok, e);
        r_.Commit(l);
      }
    }
    return ok;
  }

  int BuildCommDCB(const char* definition, Dcb* dcb) override {
    const int ok = p_.BuildCommDCB(definition, dcb);
    if (ok == 0) Failed("BuildCommDCB", kInvalidHandle);
    return ok;
  }

  int SetupComm(Handle h, uint32_t in_queue, uint32_t out_queue) override {
    const int ok = p_.SetupComm(h, in_queue, out_queue);
    if (r_.On()) {
      const uint32_t e = ok == 0 ? p_.GetLastError() : 0;
      if (Line l = r_.Begin(kQueues, host::NowUs())) {
        l.Next("h").Int(h).Next("in").Uint(in_queue).Next("out").Uint(out_queue).Next("ok").Int(ok);
        Failure(l, ok, e);
        r_.Commit(l);
      }
    }
    return ok;
  }

  int CloseHandle(Handle h) override {
    const int ok = p_.CloseHandle(h);
    if (r_.On()) {
      const uint32_t e = ok == 0 ? p_.GetLastError() : 0;
      if (Line l = r_.Begin(kClose, host::NowUs())) {
        l.Next("h").Int(h).Next("ok").Int(ok);
        Failure(l, ok, e);
        r_.Commit(l);
      }
    }
    return ok;
  }

  Handle SwitchCreateFile(const char* name, uint32_t access, uint32_t share, void* security, uint32_t disposition,
                          uint32_t flags, Handle template_file, char output, int final_flag) override {
    const bool on = r_.On();
    const uint64_t t0 = on || final_flag != 0 ? host::NowUs() : 0;
    const Handle h =
        p_.SwitchCreateFile(name, access, share, security, disposition, flags, template_file, output, final_flag);
    const uint32_t e = h == kInvalidHandle ? p_.GetLastError() : 0;
    if (on || StartAtOpen(h, e)) Opened("relay", name, t0, h, e, output, nullptr);
    return h;
  }
  Handle DvSwitchCreateFile(const char* name, uint32_t access, uint32_t share, void* security, uint32_t disposition,
                            uint32_t flags, Handle template_file, char output, const char* mode,
                            int final_flag) override {
    const bool on = r_.On();
    const uint64_t t0 = on || final_flag != 0 ? host::NowUs() : 0;
    const Handle h = p_.DvSwitchCreateFile(name, access, share, security, disposition, flags, template_file, output,
                                           mode, final_flag);
    const uint32_t e = h == kInvalidHandle ? p_.GetLastError() : 0;
    if (on || StartAtOpen(h, e)) Opened("selector", name, t0, h, e, output, mode);
    return h;
  }
  int EnterStream(const char* port) override {
    const int ok = p_.EnterStream(port);
    if (ok == 0) Failed("EnterStream", kInvalidHandle);
    return ok;
  }
  int ExitStream(const char* port) override {
    const int ok = p_.ExitStream(port);
    if (ok == 0) Failed("ExitStream", kInvalidHandle);
    return ok;
  }

  int WaitReadable(Handle h, uint32_t ms) override {
    if (!r_.On()) return p_.WaitReadable(h, ms);
    return WaitReadableNoted(h, ms);
  }
  [[gnu::noinline]] int WaitReadableNoted(Handle h, uint32_t ms) {
    const uint64_t t0 = host::NowUs();
    const int got = p_.WaitReadable(h, ms);
    const uint64_t t1 = host::NowUs();
    const uint32_t e = got < 0 ? p_.GetLastError() : 0;
    if (Line l = r_.Begin(kWait, t0)) {
      l.Next("end");
      r_.Time(l, t1).Next("h").Int(h).Next("ms").Uint(ms);
      static constexpr char kEnded[3][16] = {"\"byte\"", "\"time-out\"", "\"error\""};
      static constexpr std::size_t kEndedSize[3] = {6, 10, 7};
      const int which = got > 0 ? 0 : got == 0 ? 1 : 2;
      l.Next("ended").Word(kEnded[which], kEndedSize[which]);
      Failure(l, got < 0 ? 0 : 1, e);
      r_.Commit(l);
    }
    return got;
  }
  void Sleep(uint32_t ms) override {
    if (!r_.On()) return p_.Sleep(ms);
    const uint64_t t0 = host::NowUs();
    p_.Sleep(ms);
    const uint64_t t1 = host::NowUs();
    if (Line l = r_.Begin(kSleep, t0)) {
      l.Next("end");
      r_.Time(l, t1).Next("ms").Uint(ms);
      r_.Commit(l);
    }
  }

 private:
  // The error of a failed call, kept for the caller: noting it must not
  // change what GetLastError gives next.
  TLV_CAPTURE_INLINE void Failure(Line& l, int ok, uint32_t e) {
    if (ok != 0) return;
    l.Next("error").Uint(e);
    p_.SetLastError(e);
  }

  void Failed(const char* op, Handle h) {
    if (!r_.On()) return;
    const uint32_t e = p_.GetLastError();
    if (Line l = r_.Begin(kFailed, host::NowUs())) {
      l.Next("op").Raw("\"").RawText(op).Raw("\"").Next("h").Int(h);
      Failure(l, 0, e);
      r_.Commit(l);
    }
  }

  TLV_CAPTURE_INLINE void Data(const Head& head, uint64_t t0, uint64_t t1, Handle h, const void* data, uint32_t n, int ok, uint32_t e,
            uint32_t sent = UINT32_MAX) {
    const std::size_t shown = n < kMaxDataBytes ? n : kMaxDataBytes;
    if (Line l = r_.Begin(head, t0, shown)) {
      l.Next("end");
      r_.Time(l, t1).Next("h").Int(h).Next("n").Uint(n);
      if (sent != UINT32_MAX) l.Next("sent").Uint(sent);
      l.Next("data").Hex(data, data != nullptr ? shown : 0);
      if (shown < n) l.Next("cut").Raw("true");
      l.Next("ok").Int(ok);
      Failure(l, ok, e);
      r_.Commit(l);
    }
  }

  // TALVO_CAPTURE is read when a port is opened: not at the check before
  // every command that finds the port in place (reading the environment
  // there cost more than the rest of the check).  The open is asked first
  // and the capture started after it, so that its record is the capture's
  // first after the start; the open's last error is kept for its record
  // and for the caller.
  // An open is timed from its start (t0) while a capture is on, or when it
  // sets the port up; the check before a command finds the port in place
  // and is not timed while no capture is on (should it open the port anew
  // and start the capture, its record ends where it starts).
  // Without a capture on: starts one when asked for (not at an open that
  // found the port in place); whether one is on now.  e: the open's last
  // error.
  bool StartAtOpen(Handle h, uint32_t e) {
    if (h == kInvalidHandle && e == kOpenPortInPlace) return false;
    r_.MaybeStart(call_start);
    if (h == kInvalidHandle) p_.SetLastError(e);
    return r_.On();
  }

  // The open's record (a capture is on, or was at the open's start).
  void Opened(const char* through, const char* name, uint64_t t0, Handle h, uint32_t e, char output,
              const char* mode) {
    if (!r_.On()) return;
    const uint64_t t1 = host::NowUs();
    if (t0 == 0) t0 = t1;
    // An open of the port the driver has open already (every call makes
    // one) names the device found when it was opened: resolving it reads
    // the settings file, too much for every call.
    const bool in_place = h == kInvalidHandle && e == kOpenPortInPlace;
    const bool same_device = name != nullptr && in_place && std::strncmp(name, port_, sizeof port_) == 0;
    const bool resolved = name != nullptr && !same_device;
    if (resolved) {
      tail_length_ = 0;
      std::snprintf(port_, sizeof port_, "%s", name);
      char device[512];
      host::DeviceName(name, device, sizeof device);
      // The device's name as a JSON text, escaped once here rather than at
      // every call's open.
      Line text(device_, sizeof device_);
      text.Text(device, sizeof device);
      device_length_ = text.Length();
    }
    // The record after its times: the same at every call's check of the
    // port in place, so formatted once and kept while it stays so.
    const bool keep = same_device && mode == nullptr;
    if (!keep || tail_length_ == 0 || tail_through_ != through || tail_output_ != output || tail_h_ != h ||
        tail_error_ != e) {
      Line tail(tail_, sizeof tail_);
      tail.Key("port").Text(name != nullptr ? name : "", 64);
      tail.Key("device").Json(device_, device_length_);
      tail.Key("through").Raw("\"").RawText(through).Raw("\"");
      tail.Key("output").Int(static_cast<unsigned char>(output));
      if (mode != nullptr) tail.Key("mode").Text(mode, 16);
      tail.Key("h").Int(h).Key("ok").Int(h != kInvalidHandle ? 1 : 0);
      if (h == kInvalidHandle) tail.Key("error").Uint(e);
      tail_length_ = tail.Length();
      tail_through_ = through;
      tail_output_ = output;
      tail_h_ = h;
      tail_error_ = e;
    }
    // Room for the kept part whole, however long the device's name.
    if (Line l = r_.Begin(kOpen, t0, tail_length_ / 2 + 1)) {
      l.Next("end");
      r_.Time(l, t1);
      static_assert(sizeof tail_ >= 128);
      l.Raw(",").Kept<128>(tail_, tail_length_);
      r_.Commit(l);
    }
    if (!keep) tail_length_ = 0;  // kept only for an open of the port in place
    // Resolving the device may have set the last error: the open's is what
    // the caller reads next.
    if (resolved && h == kInvalidHandle) p_.SetLastError(e);
  }

  Recorder& r_;
  char port_[64] = "";  // the port opened last
  // Its device, as a JSON text.
  char device_[512 * 6 + 2] = "\"\"";
  std::size_t device_length_ = 2;
  // The open record's part after its times, as last written (room for the
  // longest device text and port name), and what it was made from.
  char tail_[4096] = "";
  std::size_t tail_length_ = 0;  // 0: none kept
  const char* tail_through_ = nullptr;
  char tail_output_ = 0;
  Handle tail_h_ = kInvalidHandle;
  uint32_t tail_error_ = 0;
};

// A text argument, read only as far as the process may read it, into
// copy (terminated); false when not even its first byte can be read.
bool ReadText(const char* s, char (&copy)[96], Platform& p) {
  // One test for the whole span when it can be read; else only as far as
  // the end of the first page, which the first byte's test answers for.
  std::size_t limit = sizeof copy - 1;
  if (p.IsBadReadPtr(s, limit) != 0) {
    if (p.IsBadReadPtr(s, 1) != 0) return false;
    const std::size_t to_page_end = 4096 - (reinterpret_cast<uintptr_t>(s) & 4095u);
    if (to_page_end < limit) limit = to_page_end;
  }
  std::size_t n = 0;
  while (n < limit && s[n] != 0) {
    copy[n] = s[n];
    ++n;
  }
  copy[n] = 0;
  return true;
}

TLV_CAPTURE_INLINE void PutValue(Line& l, const Value& v) {
  switch (v.kind) {
    case Value::Kind::kInt: l.Int(v.i); break;
    case Value::Kind::kNone: l.Raw("null"); break;
    case Value::Kind::kText: {
      const auto* s = static_cast<const char*>(v.p);
      char copy[96];
      if (s == nullptr) {
        l.Raw("null");
      } else if (ReadText(s, copy, HostPlatform())) {
        l.Text(copy, sizeof copy);
      } else {
        l.Raw("{\"bad_pointer\":").Uint(reinterpret_cast<uintptr_t>(s)).Raw("}");
      }
      break;
    }
    case Value::Kind::kPointer:
      if (v.p == nullptr) {
        l.Raw("null");
      } else {
        l.Raw("{\"ptr\":").Uint(reinterpret_cast<uintptr_t>(v.p)).Raw("}");
      }
      break;
  }
}

// ,"name":"...","args":[ of the export recorded last, kept: an export's
// name is the same text at the same address at each of its calls, so it
// is escaped once for a run of calls of one export, not at every call.
// Used between a record's Begin and Commit, under the recorder's lock.
struct NamePart {
  const char* name = nullptr;
  char json[64 * 6 + 24] = "";
  std::size_t size = 0;
};
NamePart name_part;

}  // namespace

Platform& CapturedHostPlatform() {
  // Never destroyed, like the driver that uses it.
  alignas(CapturePlatform) static unsigned char storage[sizeof(CapturePlatform)];
  static CapturePlatform* const p = new (storage) CapturePlatform(HostPlatform());
  return *p;
}

void Flush() { TheRecorder().Flush(); }
void Close() { TheRecorder().Close(); }

void ExportScope::Begin() {
  start_ = host::NowUs();
  outermost_ = call_start == 0;
  if (outermost_) call_start = start_;
}

ExportScope::~ExportScope() {
  Recorder& r = TheRecorder();
  if (outermost_) call_start = 0;
  if (!r.On()) return;
  const uint64_t end = host::NowUs();
  if (Line l = r.Begin(kExport, start_)) {
    l.Next("end");
      r.Time(l, end);
    if (name_part.name != name_) {
      Line part(name_part.json, sizeof name_part.json);
      part.Raw(",").Key("name").Text(name_, 64).Key("args").Raw("[");
      name_part.size = part.Length();
      name_part.name = name_;
    }
    static_assert(sizeof name_part.json >= 64);
    l.Kept<64>(name_part.json, name_part.size);
    for (int i = 0; i < count_; ++i) {
      if (i > 0) l.Raw(",");
      PutValue(l, args_[i]);
    }
    l.Raw("],\"result\":");
    PutValue(l, result_);
    l.Next("last_error").Uint(last_error_);
    if (!outermost_) l.Next("nested").Raw("true");
    r.Commit(l);
  }
}

}  // namespace tlv::capture
