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

  int ClearCommError(Handle h, uint32_t* errors, ComStat* stat) override {
    const int ok = p_.ClearCommError(h, errors, stat);
    if (r_.On() && (ok == 0 || (errors != nullptr && *errors != 0))) {
      const uint32_t e = ok == 0 ? p_.GetLastError() : 0;
      if (Line* l = r_.Begin("line-status", host::NowUs())) {
        l->Key("h").Int(h).Key("ok").Int(ok);
        if (errors != nullptr) l->Key("flags").Uint(*errors);
        Failure(l, ok, e);
        r_.Commit();
      }
    }
    return ok;
  }

  int ReadFile(Handle h, void* buffer, uint32_t n, uint32_t* read) override {
    if (!r_.On()) return p_.ReadFile(h, buffer, n, read);
    const uint64_t t0 = host::NowUs();
    const int ok = p_.ReadFile(h, buffer, n, read);
    const uint64_t t1 = host::NowUs();
    const uint32_t got = read != nullptr ? *read : 0;
    if (ok != 0 && got == 0) return ok;
    const uint32_t e = ok == 0 ? p_.GetLastError() : 0;
    Data(ok != 0 ? "read" : "read-failed", t0, t1, h, buffer, got, ok, e);
    return ok;
  }

  int WriteFile(Handle h, const void* buffer, uint32_t n, uint32_t* written) override {
    if (!r_.On()) return p_.WriteFile(h, buffer, n, written);
    const uint64_t t0 = host::NowUs();
    const int ok = p_.WriteFile(h, buffer, n, written);
    const uint64_t t1 = host::NowUs();
    const uint32_t e = ok == 0 ? p_.GetLastError() : 0;
    const uint32_t sent = written != nullptr ? *written : 0;
    // What was asked to go out: the bytes the driver handed over, and how
    // many the port took.
    Data("write", t0, t1, h, buffer, n, ok, e, sent);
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
      if (Line* l = r_.Begin("line", host::NowUs())) {
        l->Key("h").Int(h).Key("rate").Uint(dcb->BaudRate).Key("bits").Uint(dcb->ByteSize);
        l->Key("parity").Uint(dcb->Parity).Key("stop").Uint(dcb->StopBits);
        l->Key("dtr").Uint(dcb::DtrControl(*dcb)).Key("rts").Uint(dcb::RtsControl(*dcb));
        l->Key("ok").Int(ok);
        Failure(l, ok, e);
        r_.Commit();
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
      if (Line* l = r_.Begin("queues", host::NowUs())) {
        l->Key("h").Int(h).Key("in").Uint(in_queue).Key("out").Uint(out_queue).Key("ok").Int(ok);
        Failure(l, ok, e);
        r_.Commit();
      }
    }
    return ok;
  }

  int CloseHandle(Handle h) override {
    const int ok = p_.CloseHandle(h);
    if (r_.On()) {
      const uint32_t e = ok == 0 ? p_.GetLastError() : 0;
      if (Line* l = r_.Begin("close", host::NowUs())) {
        l->Key("h").Int(h).Key("ok").Int(ok);
        Failure(l, ok, e);
        r_.Commit();
      }
    }
    return ok;
  }

  Handle SwitchCreateFile(const char* name, uint32_t access, uint32_t share, void* security, uint32_t disposition,
                          uint32_t flags, Handle template_file, char output, int final_flag) override {
    const uint64_t t0 = OpenStart(final_flag);
    const Handle h =
        p_.SwitchCreateFile(name, access, share, security, disposition, flags, template_file, output, final_flag);
    StartAtOpen(h);
    Opened("relay", name, t0, h, output, nullptr);
    return h;
  }
  Handle DvSwitchCreateFile(const char* name, uint32_t access, uint32_t share, void* security, uint32_t disposition,
                            uint32_t flags, Handle template_file, char output, const char* mode,
                            int final_flag) override {
    const uint64_t t0 = OpenStart(final_flag);
    const Handle h = p_.DvSwitchCreateFile(name, access, share, security, disposition, flags, template_file, output,
                                           mode, final_flag);
    StartAtOpen(h);
    Opened("selector", name, t0, h, output, mode);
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
    const uint64_t t0 = host::NowUs();
    const int got = p_.WaitReadable(h, ms);
    const uint64_t t1 = host::NowUs();
    const uint32_t e = got < 0 ? p_.GetLastError() : 0;
    if (Line* l = r_.Begin("wait", t0)) {
      l->Key("end").Uint(r_.Since(t1)).Key("h").Int(h).Key("ms").Uint(ms);
      l->Key("ended").Raw(got > 0 ? "\"byte\"" : got == 0 ? "\"time-out\"" : "\"error\"");
      Failure(l, got < 0 ? 0 : 1, e);
      r_.Commit();
    }
    return got;
  }
  void Sleep(uint32_t ms) override {
    if (!r_.On()) return p_.Sleep(ms);
    const uint64_t t0 = host::NowUs();
    p_.Sleep(ms);
    const uint64_t t1 = host::NowUs();
    if (Line* l = r_.Begin("sleep", t0)) {
      l->Key("end").Uint(r_.Since(t1)).Key("ms").Uint(ms);
      r_.Commit();
    }
  }

 private:
  // The error of a failed call, kept for the caller: noting it must not
  // change what GetLastError gives next.
  void Failure(Line* l, int ok, uint32_t e) {
    if (ok != 0) return;
    l->Key("error").Uint(e);
    p_.SetLastError(e);
  }

  void Failed(const char* op, Handle h) {
    if (!r_.On()) return;
    const uint32_t e = p_.GetLastError();
    if (Line* l = r_.Begin("failed", host::NowUs())) {
      l->Key("op").Raw("\"").Raw(op).Raw("\"").Key("h").Int(h);
      Failure(l, 0, e);
      r_.Commit();
    }
  }

  void Data(const char* type, uint64_t t0, uint64_t t1, Handle h, const void* data, uint32_t n, int ok, uint32_t e,
            uint32_t sent = UINT32_MAX) {
    const std::size_t shown = n < kMaxDataBytes ? n : kMaxDataBytes;
    if (Line* l = r_.Begin(type, t0, shown)) {
      l->Key("end").Uint(r_.Since(t1)).Key("h").Int(h).Key("n").Uint(n);
      if (sent != UINT32_MAX) l->Key("sent").Uint(sent);
      l->Key("data").Hex(data, data != nullptr ? shown : 0);
      if (shown < n) l->Key("cut").Raw("true");
      l->Key("ok").Int(ok);
      Failure(l, ok, e);
      r_.Commit();
    }
  }

  // TALVO_CAPTURE is read when a port is opened: not at the check before
  // every command that finds the port in place (reading the environment
  // there cost more than the rest of the check).  The open is asked first
  // and the capture started after it, so that its record is the capture's
  // first after the start; the open's last error is kept for its record
  // and for the caller.
  // The start of an open that may be recorded: one while a capture is on,
  // or one that sets the port up (the check before a command finds the
  // port in place and is not timed while no capture is on; should it open
  // the port anew and start the capture, its record ends where it starts).
  uint64_t OpenStart(int final_flag) const { return r_.On() || final_flag != 0 ? host::NowUs() : 0; }
  void StartAtOpen(Handle h) {
    if (r_.On()) return;
    const uint32_t e = h == kInvalidHandle ? p_.GetLastError() : 0;
    if (h == kInvalidHandle && e == kOpenPortInPlace) return;
    r_.MaybeStart(call_start);
    if (h == kInvalidHandle) p_.SetLastError(e);
  }

  void Opened(const char* through, const char* name, uint64_t t0, Handle h, char output, const char* mode) {
    if (!r_.On()) return;
    const uint64_t t1 = host::NowUs();
    if (t0 == 0) t0 = t1;
    const uint32_t e = h == kInvalidHandle ? p_.GetLastError() : 0;
    // An open of the port the driver has open already (every call makes
    // one) names the device found when it was opened: resolving it reads
    // the settings file, too much for every call.
    const bool in_place = h == kInvalidHandle && e == kOpenPortInPlace;
    const bool same_device = name != nullptr && in_place && std::strncmp(name, port_, sizeof port_) == 0;
    if (name != nullptr && !same_device) {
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
    if (Line* l = r_.Begin("open", t0)) {
      l->Key("end").Uint(r_.Since(t1));
      // The record after its times: the same at every call's check of the
      // port in place, so formatted once and kept while it stays so.
      const bool keep = same_device && mode == nullptr;
      if (!keep || tail_length_ == 0 || tail_through_ != through || tail_output_ != output || tail_h_ != h ||
          tail_error_ != e) {
        Line tail(tail_, sizeof tail_);
        tail.Key("port").Text(name != nullptr ? name : "", 64);
        tail.Key("device").Json(device_, device_length_);
        tail.Key("through").Raw("\"").Raw(through).Raw("\"");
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
      l->Raw(",").Json(tail_, tail_length_);
      if (!keep) tail_length_ = 0;  // kept only for an open of the port in place
      // Noting the error must not change what GetLastError gives next.
      if (h == kInvalidHandle) p_.SetLastError(e);
      r_.Commit();
    }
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

// A text argument, read only as far as the process may read it.
void PutText(Line* l, const char* s, Platform& p) {
  if (s == nullptr) {
    l->Raw("null");
    return;
  }
  // One test for the whole span when it can be read; else only as far as
  // the end of the first page, which the first byte's test answers for.
  char copy[96];
  std::size_t limit = sizeof copy - 1;
  if (p.IsBadReadPtr(s, limit) != 0) {
    if (p.IsBadReadPtr(s, 1) != 0) {
      l->Raw("{\"bad_pointer\":").Uint(reinterpret_cast<uintptr_t>(s)).Raw("}");
      return;
    }
    const std::size_t to_page_end = 4096 - (reinterpret_cast<uintptr_t>(s) & 4095u);
    if (to_page_end < limit) limit = to_page_end;
  }
  std::size_t n = 0;
  while (n < limit && s[n] != 0) {
    copy[n] = s[n];
    ++n;
  }
  copy[n] = 0;
  l->Text(copy, sizeof copy);
}

void PutValue(Line* l, const Value& v, Platform& p) {
  switch (v.kind) {
    case Value::Kind::kNone: l->Raw("null"); break;
    case Value::Kind::kInt: l->Int(v.i); break;
    case Value::Kind::kText: PutText(l, static_cast<const char*>(v.p), p); break;
    case Value::Kind::kPointer:
      if (v.p == nullptr) {
        l->Raw("null");
      } else {
        l->Raw("{\"ptr\":").Uint(reinterpret_cast<uintptr_t>(v.p)).Raw("}");
      }
      break;
  }
}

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
  if (Line* l = r.Begin("export", start_)) {
    Platform& p = HostPlatform();
    l->Key("end").Uint(r.Since(end)).Key("name").Text(name_, 64).Key("args").Raw("[");
    for (int i = 0; i < count_; ++i) {
      if (i > 0) l->Raw(",");
      PutValue(l, args_[i], p);
    }
    l->Raw("]").Key("result");
    PutValue(l, result_, p);
    l->Key("last_error").Uint(last_error_);
    if (!outermost_) l->Key("nested").Raw("true");
    r.Commit();
  }
}

}  // namespace tlv::capture
