// The simulated platform (see sim_platform.h).
#include "sim/sim_platform.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <strings.h>

#include "platform/profile/profile.h"

namespace tlv::sim {

namespace fs = std::filesystem;

// The same rows of platform_ops.h that make up Op are expanded here to strings, so a name's index
// equals the enumerator's value. Rows marked PLAIN expand to nothing in both places, and the
// closing "any" lines up with Op::Count, which is kAnyOp.
const char* OpName(Op op) {
  static const char* const names[] = {
#define TLV_SIM_OP_NAME_COUNTED(Name) #Name,
#define TLV_SIM_OP_NAME_PLAIN(Name)
#define TLV_PLATFORM_OP(Result, Name, Params, Args, Qualifier, Sim) TLV_SIM_OP_NAME_##Sim(Name)
#include "platform/platform_ops.h"
#undef TLV_PLATFORM_OP
#undef TLV_SIM_OP_NAME_COUNTED
#undef TLV_SIM_OP_NAME_PLAIN
      "any"};
  // Stops the build if the COUNTED rows and the enumerators come apart in number, which would
  // shift the names or read past the table.
  static_assert(sizeof names / sizeof names[0] == static_cast<int>(Op::Count) + 1);
  return names[static_cast<int>(op)];
}

// ---------------------------------------------------------------- ScriptPeer

void ScriptPeer::Then(std::vector<uint8_t> bytes, uint32_t delay_us, uint32_t gap_us) {
  script_.push_back({std::move(bytes), delay_us, gap_us});
}

// The rate is kept because a peer built with rate 0 answers at the rate of the last byte it heard.
void ScriptPeer::OnByte(uint8_t b, uint64_t, uint32_t rate) {
  received_.push_back(b);
  last_rate_ = rate;
}

// Turns the next scripted answer into bytes with fixed arrival times. At 19200 baud a byte takes
// 520 us, so a two-byte answer with the default 200 us delay to a write that ended at 1,000,000
// finishes its bytes at 1,000,720 and 1,001,240. An empty answer, as Silent() queues, uses up one
// write and sends nothing.
void ScriptPeer::OnWriteDone(uint64_t done_us) {
  if (script_.empty()) return;
  Answer a = std::move(script_.front());
  script_.pop_front();
  const uint32_t rate = rate_ != 0 ? rate_ : last_rate_;
  const uint64_t byte_us = 10'000'000ull / rate;
  uint64_t t = done_us + a.delay_us;
  for (uint8_t b : a.bytes) {
    // The time is moved on before the push, since a byte counts as sent when its last bit is out,
    // not its first.
    t += byte_us;
    out_.push_back({b, t, rate});
    t += a.gap_us;
  }
}

// Looks at the front byte alone, so bytes leave in the order they were queued even if a later one
// carries an earlier time. The caller repeats the call until it gives false.
bool ScriptPeer::Poll(uint64_t now_us, uint8_t* b, uint32_t* rate) {
  if (out_.empty() || out_.front().done_us > now_us) return false;
  *b = out_.front().b;
  *rate = out_.front().rate;
  out_.pop_front();
  return true;
}

// ---------------------------------------------------------------- SimPlatform

SimPlatform::SimPlatform() {
  // mkdtemp writes the unique name into this array, so it has to be a writable local and not a
  // string literal.
  char tmpl[] = "/tmp/tlvsim-XXXXXX";
  const char* dir = ::mkdtemp(tmpl);
  root = dir != nullptr ? dir : "/tmp/tlvsim-fallback";
  std::error_code ec;
  // Bare file names resolve to the WINDOWS folder, and the default module_path lies in TALVO, so
  // both exist before a test puts a file there.
  fs::create_directories(root + "/C/WINDOWS", ec);
  fs::create_directories(root + "/C/TALVO", ec);
}

SimPlatform::~SimPlatform() {
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  fs::remove_all(root, ec);
}

void SimPlatform::Advance(uint64_t us) {
  now_us += us;
  Pump();
}

// Every simulated operation that can fail calls this once on entry. The count goes up before the
// faults are compared, so calls_ already holds the number of the current call; WriteFile relies on
// that for its short writes. The first matching fault in the order they were added decides the
// error.
bool SimPlatform::Fails(Op op) {
  const int i = static_cast<int>(op);
  const uint64_t n = ++calls_[i];
  uint64_t any = 0;
  // The tick counter and the waits are called as often as polling needs, so counting them would
  // make the n-th call of kAnyOp depend on timing. A fault set on one of them by name still
  // matches and sets last_error, but their callers ignore the result.
  const bool counted = op != Op::GetTickCount && op != Op::WaitReadable && op != Op::Sleep;
  if (counted) any = ++calls_[static_cast<int>(kAnyOp)];
  for (const Fault& f : faults_) {
    const bool mine = f.op == op || (f.op == kAnyOp && counted);
    if (!mine) continue;
    const uint64_t count = f.op == kAnyOp ? any : n;
    // A spent fault stays in the list: its call number has passed, so the equality cannot hold
    // again. Only a forever fault goes on matching later calls.
    if (count == f.at_call || (f.forever && count > f.at_call)) {
      ++faults_hit;
      last_error = f.error;
      return true;
    }
  }
  return false;
}

// The relative n becomes an absolute call number here. After five ReadFile calls,
// FailNth(Op::ReadFile, 2) stores 7: the sixth call passes and the seventh fails.
void SimPlatform::FailNth(Op op, int n, bool forever, uint32_t error) {
  faults_.push_back({op, calls_[static_cast<int>(op)] + static_cast<uint64_t>(n), forever, error});
}

// Numbered by WriteFile calls, as the faults are, so a write that is made to fail uses up a number
// too.
void SimPlatform::ShortWrite(int n, uint32_t count) {
  short_writes_.push_back({calls_[static_cast<int>(Op::WriteFile)] + static_cast<uint64_t>(n), count});
}

// Finds the open line that owns h, or nullptr. A closed line holds kInvalidHandle, and a reopened
// one a new number, so stale handles find nothing. The pointer goes into the fixed array lines and
// stays good as long as the platform lives.
SimPlatform::Line* SimPlatform::LineOf(Handle h) {
  for (Line& l : lines)
    if (l.open && l.handle == h && h != kInvalidHandle) return &l;
  return nullptr;
}

// Starts with empty queues and no pending error flags, but keeps the rate, the DCB, the peer and
// the record of what was written.
Handle SimPlatform::OpenLine(int i) {
  Line& l = lines[i];
  l.open = true;
  l.handle = next_handle_++;
  l.flags = 0;
  l.rx.clear();
  l.tx.clear();
  return l.handle;
}

// Each byte gets its own due time. With the clock at 1,000,000 and a spacing of 500, three bytes
// fall due at 1,000,000, 1,000,500 and 1,001,000. The Pump at the end makes those already due
// readable before the call returns.
void SimPlatform::Deliver(int i, const std::vector<uint8_t>& bytes, uint64_t at_us, uint32_t spacing_us) {
  uint64_t t = at_us == 0 ? now_us : at_us;
  for (uint8_t b : bytes) {
    lines[i].scheduled.push_back({t, b});
    t += spacing_us;
  }
  Pump();
}

void SimPlatform::RaiseFlags(int i, uint32_t flags, uint64_t at_us) {
  lines[i].raise.push_back({at_us == 0 ? now_us : at_us, flags});
  Pump();
}

void SimPlatform::Pump() {
  for (Line& l : lines) PumpLine(l);
}

// The order of the steps matters: the peer first hears what the PC has sent, then is asked for its
// bytes, so an answer already due by now_us arrives in the same pass. When the clock jumps far, a
// whole exchange can thus complete in one call.
void SimPlatform::PumpLine(Line& l) {
  // Bytes that have left the transmitter reach the peer.
  while (!l.tx.empty() && l.tx.front().done_us <= now_us) {
    const TxItem item = l.tx.front();
    l.tx.pop_front();
    if (l.peer != nullptr) {
      l.peer->OnByte(item.b, item.done_us, item.rate);
      if (item.last_of_write) l.peer->OnWriteDone(item.done_us);
    }
  }
  // Input for a closed line is lost. When the receive queue is full the new byte is dropped, the
  // older ones stay, and the overflow is left as a flag for ClearCommError.
  auto arrive = [&l](uint8_t b) {
    if (!l.open) return;
    if (l.rx.size() >= l.rx_limit) {
      l.flags |= kCeRxOver;
      return;
    }
    l.rx.push_back(b);
  };
  if (l.peer != nullptr) {
    uint8_t b;
    uint32_t rate;
    while (l.peer->Poll(now_us, &b, &rate)) {
      // The rates are compared at the moment of the pump, with the rate the PC side has now. A
      // byte that does not match has already left the peer and is gone.
      if (rate == l.rate) arrive(b);
    }
  }
  // Bytes that are due arrive in the order they were delivered, not sorted by time. After an erase
  // the next entry moves into slot k, so k advances only past entries that are not due yet.
  for (size_t k = 0; k < l.scheduled.size();) {
    if (l.scheduled[k].first <= now_us) {
      arrive(l.scheduled[k].second);
      l.scheduled.erase(l.scheduled.begin() + static_cast<std::ptrdiff_t>(k));
    } else {
      ++k;
    }
  }
  for (size_t k = 0; k < l.raise.size();) {
    if (l.raise[k].first <= now_us) {
      l.flags |= l.raise[k].second;
      l.raise.erase(l.raise.begin() + static_cast<std::ptrdiff_t>(k));
    } else {
      ++k;
    }
  }
}

// ---------------------------------------------------------------- serial

int SimPlatform::ClearCommError(Handle h, uint32_t* errors, ComStat* stat) {
  // A call made to fail returns before the flags are touched, so they are still pending for the
  // next query.
  if (Fails(Op::ClearCommError)) return 0;
  Pump();
  Line* l = LineOf(h);
  if (l == nullptr || l->unplugged) {
    last_error = l == nullptr ? kErrorInvalidHandle : kErrorGenFailure;
    return 0;
  }
  if (errors != nullptr) *errors = l->flags;
  // Reading the flags clears them, even when the caller passed no place to store them.
  l->flags = 0;
  if (stat != nullptr) {
    stat->status_bits = 0;
    stat->cbInQue = static_cast<uint32_t>(l->rx.size());
    stat->cbOutQue = static_cast<uint32_t>(l->tx.size());
  }
  return 1;
}

// Takes what is in the receive queue now and does not wait: the line's time-outs are not
// consulted, and an empty queue is a success with 0 bytes read.
int SimPlatform::ReadFile(Handle h, void* buffer, uint32_t n, uint32_t* read) {
  if (read != nullptr) *read = 0;
  if (Fails(Op::ReadFile)) return 0;
  Pump();
  Line* l = LineOf(h);
  if (l != nullptr && l->unplugged && l->empty_reads_when_unplugged) return 1;
  if (l == nullptr || l->unplugged) {
    last_error = l == nullptr ? kErrorInvalidHandle : kErrorGenFailure;
    return 0;
  }
  uint32_t k = 0;
  auto* out = static_cast<uint8_t*>(buffer);
  while (k < n && !l->rx.empty()) {
    out[k++] = l->rx.front();
    l->rx.pop_front();
  }
  if (read != nullptr) *read = k;
  return 1;
}

// Records the accepted bytes and queues them with the time at which each will have left the wire.
// It returns without waiting for them to be sent; only a stalled line moves the clock here.
int SimPlatform::WriteFile(Handle h, const void* buffer, uint32_t n, uint32_t* written) {
  if (written != nullptr) *written = 0;
  if (Fails(Op::WriteFile)) return 0;
  Pump();
  Line* l = LineOf(h);
  if (l == nullptr || l->unplugged) {
    last_error = l == nullptr ? kErrorInvalidHandle : kErrorGenFailure;
    return 0;
  }
  uint32_t count = n;
  // Fails has just counted this call, so this is its own number, the same numbering ShortWrite
  // stored.
  const uint64_t call = calls_[static_cast<int>(Op::WriteFile)];
  for (const auto& sw : short_writes_)
    if (sw.first == call && sw.second < count) count = sw.second;
  if (l->stalled) {
    // The peer holds the line: the write runs into its time-out.
    const CommTimeouts& t = l->timeouts;
    // Time-outs are in milliseconds and the clock in microseconds. With a multiplier of 2, a
    // constant of 500 and 10 bytes, the clock moves on by 520,000 us. The call then succeeds with
    // 0 bytes written.
    now_us += (static_cast<uint64_t>(t.WriteTotalTimeoutMultiplier) * n + t.WriteTotalTimeoutConstant) * 1000;
    count = 0;
  }
  const auto* in = static_cast<const uint8_t*>(buffer);
  // A write that delivers nothing still adds an empty entry, so writes and write_rates keep the
  // same length and index.
  l->writes.emplace_back(in, in + count);
  l->write_rates.push_back(l->rate);
  l->written.insert(l->written.end(), in, in + count);
  // Ten bits a byte in microseconds, rounded down: 1041 at 9600 baud, 86 at 115200.
  const uint64_t byte_us = 10'000'000ull / (l->rate != 0 ? l->rate : 9600);
  // A write that follows while earlier bytes are still being sent queues behind them; otherwise
  // sending starts now.
  uint64_t t = l->tx_free_us > now_us ? l->tx_free_us : now_us;
  for (uint32_t k = 0; k < count; ++k) {
    t += byte_us;
    // The mark goes on the last byte accepted, not the last one asked for, so after a short write
    // the peer still learns of its end. A write of 0 bytes queues no item and the peer hears
    // nothing.
    l->tx.push_back({in[k], t, l->rate, k + 1 == count});
  }
  l->tx_free_us = t;
  if (written != nullptr) *written = count;
  Pump();
  return 1;
}

int SimPlatform::SetCommTimeouts(Handle h, const CommTimeouts* timeouts) {
  if (Fails(Op::SetCommTimeouts)) return 0;
  Line* l = LineOf(h);
  if (l == nullptr) {
    last_error = kErrorInvalidHandle;
    return 0;
  }
  l->timeouts = *timeouts;
  ++l->timeouts_set;
  return 1;
}

int SimPlatform::SetCommState(Handle h, const Dcb* d) {
  if (Fails(Op::SetCommState)) return 0;
  // Bytes due up to now must be judged by the old rate, so they are moved before it changes. Bytes
  // still in the transmit queue keep the rate they were written at.
  Pump();
  Line* l = LineOf(h);
  if (l == nullptr) {
    last_error = kErrorInvalidHandle;
    return 0;
  }
  switch (d->BaudRate) {
    case 1200: case 2400: case 4800: case 9600: case 19200: case 38400: case 57600: case 115200: break;
    // A refused rate leaves the line's DCB and rate as they were.
    default: last_error = 87; return 0;  // invalid parameter
  }
  l->dcb = *d;
  l->dcb_set = true;
  l->rate = d->BaudRate;
  return 1;
}

int SimPlatform::BuildCommDCB(const char* definition, Dcb* d) {
  if (Fails(Op::BuildCommDCB)) return 0;
  // "COMn:rate,parity,data,stop"
  const char* colon = std::strchr(definition, ':');
  unsigned rate = 0, data = 0, stop = 0;
  char parity = 0;
  // All four fields must be present. "COM1:9600,n,8,1" gives BaudRate 9600, ByteSize 8, Parity 0
  // and StopBits 0, the code for one stop bit. The rate is not checked here but in SetCommState.
  if (colon == nullptr || std::sscanf(colon + 1, "%u,%c,%u,%u", &rate, &parity, &data, &stop) != 4) {
    last_error = 87;
    return 0;
  }
  d->DCBlength = sizeof(Dcb);
  d->BaudRate = rate;
  d->flags = dcb::kBinary;
  dcb::SetDtrControl(*d, dcb::kDtrControlEnable);
  dcb::SetRtsControl(*d, dcb::kRtsControlEnable);
  d->ByteSize = static_cast<uint8_t>(data);
  d->Parity = (parity == 'n' || parity == 'N') ? 0 : 1;
  d->StopBits = stop == 1 ? 0 : 2;
  return 1;
}

int SimPlatform::SetupComm(Handle h, uint32_t in_queue, uint32_t out_queue) {
  if (Fails(Op::SetupComm)) return 0;
  Line* l = LineOf(h);
  if (l == nullptr) {
    last_error = kErrorInvalidHandle;
    return 0;
  }
  l->in_queue = in_queue;
  l->out_queue = out_queue;
  return 1;
}

// A call made to fail leaves the line open with its handle valid. A successful one drops unread
// input but not the transmit queue, so bytes already written still reach the peer.
int SimPlatform::CloseHandle(Handle h) {
  if (Fails(Op::CloseHandle)) return 0;
  Line* l = LineOf(h);
  if (l == nullptr) {
    last_error = kErrorInvalidHandle;
    return 0;
  }
  l->open = false;
  l->handle = kInvalidHandle;
  l->rx.clear();
  return 1;
}

// ---------------------------------------------------------------- switch libraries

Handle SimPlatform::OpenNamed(const char* name, int final_flag) {
  if (!open_script.empty()) {
    const OpenResult r = open_script.front();
    open_script.pop_front();
    if (r.handle != kOpenLine) {
      if (r.handle == kInvalidHandle) last_error = r.error;
      return r.handle;
    }
  }
  // Port names are compared ignoring case, as Windows does.
  if (name == nullptr || std::strlen(name) != 4 || strncasecmp(name, "COM", 3) != 0 || name[3] < '1' ||
      name[3] > '9') {
    last_error = kErrorFileNotFound;
    return kInvalidHandle;
  }
  // The digit picks the line: "COM3" is lines[2].
  Line& l = lines[name[3] - '1'];
  if (l.unplugged) {
    last_error = kErrorFileNotFound;
    return kInvalidHandle;
  }
  // An open line is refused only when final_flag is 0. With another value it is taken over, and
  // unlike in OpenLine its queues and pending flags are kept.
  if (l.open && final_flag == 0) {
    last_error = kOpenPortInPlace;
    return kInvalidHandle;
  }
  // A fresh handle on the same line; the driver's older handle stops working.
  l.open = true;
  l.handle = next_handle_++;
  return l.handle;
}

Handle SimPlatform::SwitchCreateFile(const char* name, uint32_t access, uint32_t share, void* security,
                                     uint32_t disposition, uint32_t flags, Handle template_file, char output,
                                     int final_flag) {
  // Logged before the fault check, so tests also see the attempts that were made to fail.
  switch_calls.push_back(
      {false, name != nullptr ? name : "", access, share, security, disposition, flags, template_file, output, "",
       final_flag});
  if (Fails(Op::SwitchCreateFile)) return kInvalidHandle;
  return OpenNamed(name, final_flag);
}

Handle SimPlatform::DvSwitchCreateFile(const char* name, uint32_t access, uint32_t share, void* security,
                                       uint32_t disposition, uint32_t flags, Handle template_file, char output,
                                       const char* mode, int final_flag) {
  switch_calls.push_back({true, name != nullptr ? name : "", access, share, security, disposition, flags,
                          template_file, output, mode != nullptr ? mode : "", final_flag});
  if (Fails(Op::DvSwitchCreateFile)) return kInvalidHandle;
  return OpenNamed(name, final_flag);
}

uint32_t SimPlatform::DvGetCommError() {
  // The return value is itself the error, so a fault hands back the number Fails has just stored.
  // Reading dv_flags does not clear it.
  if (Fails(Op::DvGetCommError)) return last_error;
  return dv_flags;
}

int SimPlatform::EnterStream(const char* port) {
  stream_calls.push_back({"Enter", port != nullptr ? port : ""});
  if (Fails(Op::EnterStream)) return 0;
  return stream_result;
}

int SimPlatform::ExitStream(const char* port) {
  stream_calls.push_back({"Exit", port != nullptr ? port : ""});
  if (Fails(Op::ExitStream)) return 0;
  return stream_result;
}

uint32_t SimPlatform::GetTickCount() {
  (void)Fails(Op::GetTickCount);
  // The step is what lets a polling loop end: at 100 us, ten calls make one millisecond. If
  // tick_step_us is 0 the clock stands still here.
  now_us += tick_step_us;
  Pump();
  return static_cast<uint32_t>(now_us / 1000);
}

// An unplugged line is gone; a call made to fail is not.
bool SimPlatform::PortHungUp(Handle h) {
  const Line* l = LineOf(h);
  return l != nullptr && l->unplugged;
}

// Gives 1 when input is pending, 0 when the time ran out and -1 for a bad handle or an unplugged
// line. With ms 0 it reports the present state without moving the clock.
int SimPlatform::WaitReadable(Handle h, uint32_t ms) {
  (void)Fails(Op::WaitReadable);
  Pump();
  const Line* l = LineOf(h);
  if (l == nullptr || l->unplugged) {
    last_error = l == nullptr ? kErrorInvalidHandle : kErrorGenFailure;
    return -1;
  }
  const uint64_t end = now_us + static_cast<uint64_t>(ms) * 1000;
  // A step of 0 would keep the loop from ever reaching its end, so the waits then use 100 us.
  const uint64_t step = tick_step_us != 0 ? tick_step_us : 100;
  while (l->rx.empty() && !l->unplugged && now_us < end) {
    // The last step is cut to land exactly on the end: a wait of 1 ms in steps of 300 us goes 300,
    // 600, 900, 1000.
    now_us = end - now_us > step ? now_us + step : end;
    Pump();
  }
  if (l->rx.empty() && l->unplugged) {  // a hang-up ends the wait, as poll() does
    last_error = kErrorGenFailure;
    return -1;
  }
  return l->rx.empty() ? 0 : 1;
}

void SimPlatform::Sleep(uint32_t ms) {
  (void)Fails(Op::Sleep);
  if (ms > longest_sleep_ms) longest_sleep_ms = ms;
  const uint64_t end = now_us + static_cast<uint64_t>(ms) * 1000;
  const uint64_t step = tick_step_us != 0 ? tick_step_us : 100;
  // Small steps rather than one jump let peers be polled, and bytes arrive, at about the times
  // they would during a real wait.
  while (now_us < end) {
    now_us = end - now_us > step ? now_us + step : end;
    Pump();
  }
}

// ---------------------------------------------------------------- files

std::string SimPlatform::HostPath(const std::string& name) const {
  std::string rest;
  std::string drive = "C";
  if (name.size() >= 2 && name[1] == ':') {
    drive = std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(name[0]))));
    rest = name.substr(2);
  } else if (name.find_first_of("\\/") == std::string::npos) {
    rest = "\\WINDOWS\\" + name;
  } else {
    rest = name;
  }
  for (char& c : rest)
    if (c == '\\') c = '/';
  // A name with a drive or folders but no leading separator is taken from the Windows folder:
  // "D:A.INI" becomes root/D/WINDOWS/A.INI.
  if (rest.empty() || rest[0] != '/') rest = "/WINDOWS/" + rest;
  return root + "/" + drive + rest;
}

void SimPlatform::PutFile(const std::string& name, const std::string& content) {
  const std::string p = HostPath(name);
  std::error_code ec;
  fs::create_directories(fs::path(p).parent_path(), ec);
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << content;
}

std::string SimPlatform::FileText(const std::string& name) const {
  std::ifstream f(HostPath(name), std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

bool SimPlatform::HasFile(const std::string& name) const {
  std::error_code ec;
  // A folder of that name does not count as a file.
  return fs::is_regular_file(HostPath(name), ec);
}

void SimPlatform::RemoveFile(const std::string& name) {
  std::error_code ec;
  fs::remove(HostPath(name), ec);
}

uint32_t SimPlatform::GetPrivateProfileString(const char* section, const char* key, const char* def, char* buffer,
                                              uint32_t size, const char* file) {
  if (Fails(Op::GetPrivateProfileString)) {
    // The caller's buffer holds an empty string after a fault, not what was in it before.
    if (buffer != nullptr && size > 0) buffer[0] = 0;
    return 0;
  }
  return profile::GetString(section, key, def, buffer, size, HostPath(file != nullptr ? file : "").c_str());
}

uint32_t SimPlatform::GetPrivateProfileInt(const char* section, const char* key, int def, const char* file) {
  // A fault looks to the caller like a missing key: it gets its own default back.
  if (Fails(Op::GetPrivateProfileInt)) return static_cast<uint32_t>(def);
  return profile::GetInt(section, key, def, HostPath(file != nullptr ? file : "").c_str());
}

int SimPlatform::WritePrivateProfileString(const char* section, const char* key, const char* value,
                                           const char* file) {
  if (Fails(Op::WritePrivateProfileString)) return 0;
  const std::string p = HostPath(file != nullptr ? file : "");
  std::error_code ec;
  // Makes the folders on the way first, so a write can create a file in a folder that is not there
  // yet. AppendToFile does not do this and fails instead.
  fs::create_directories(fs::path(p).parent_path(), ec);
  return profile::WriteString(section, key, value, p.c_str());
}

int SimPlatform::FileExists(const char* name) {
  if (Fails(Op::FileExists)) return 0;
  // As on POSIX: a file the profile service reads as missing is none.
  return name != nullptr && name[0] != 0 && HasFile(name) && profile::Readable(HostPath(name).c_str()) ? 1 : 0;
}

int SimPlatform::AppendToFile(const char* name, const void* data, uint32_t n) {
  if (Fails(Op::AppendToFile)) return 0;
  if (name == nullptr || name[0] == 0) return 0;
  const std::string p = HostPath(name);
  std::FILE* f = std::fopen(p.c_str(), "ab");
  if (f == nullptr) return 0;
  // With n 0 data may be null, so fwrite is not called. The open in append mode has still created
  // the file if it was missing.
  const size_t w = n == 0 ? 0 : std::fwrite(data, 1, n, f);
  std::fclose(f);
  return w == n ? 1 : 0;
}

uint32_t SimPlatform::GetModuleFileName(ModuleHandle, char* buffer, uint32_t size) {
  if (Fails(Op::GetModuleFileName) || size == 0) return 0;
  // Windows form: cut to size - 1 characters plus a NUL, returning size when cut.
  const size_t len = module_path.size();
  // The default module_path has 21 characters. A size of 22 holds it and gives 21; a size of 21
  // stores 20 characters and also gives 21. The caller detects the cut by the result being equal
  // to size.
  if (len >= size) {
    std::memcpy(buffer, module_path.data(), size - 1);
    buffer[size - 1] = 0;
    last_error = 122;  // insufficient buffer
    return size;
  }
  std::memcpy(buffer, module_path.c_str(), len + 1);
  return static_cast<uint32_t>(len);
}

bool SimPlatform::HasDrive(const char* name) const {
  // The test of name[0] keeps an empty string from being read past its end.
  return name != nullptr && name[0] != 0 && name[1] == ':';
}

// ---------------------------------------------------------------- user interface, memory

int SimPlatform::MessageBox(const char* text, const char* caption) {
  message_boxes.push_back({text != nullptr ? text : "", caption != nullptr ? caption : ""});
  if (Fails(Op::MessageBox)) return 0;
  return 1;  // OK
}

void* SimPlatform::LoadWaitCursor() {
  if (Fails(Op::LoadWaitCursor)) return nullptr;
  return kWaitCursor;
}

void* SimPlatform::SetCursor(void* c) {
  if (Fails(Op::SetCursor)) return nullptr;
  // The old cursor is returned so that the caller can put it back. A call made to fail changes
  // neither the cursor nor the history.
  void* old = cursor;
  cursor = c;
  cursor_history.push_back(c);
  return old;
}

void* SimPlatform::Allocate(std::size_t n) {
  if (Fails(Op::Allocate)) return nullptr;
  void* p = std::malloc(n);
  // Only blocks really handed out are counted, and Free takes one off for each non-null pointer,
  // so the count is back at 0 when all of them have been freed.
  if (p != nullptr) ++live_allocations;
  return p;
}

void SimPlatform::Free(void* p) {
  if (p == nullptr) return;
  --live_allocations;
  std::free(p);
}

// A result of 1 means bad, so a fault reports a bad pointer. The block and each marked range are
// half-open: with 10 bad bytes at 1000, a block of 10 at 990 passes and one of 11 does not. An
// empty block is tested as one byte, but a null pointer with n 0 passes the null test.
int SimPlatform::IsBadReadPtr(const void* p, std::size_t n) {
  if (Fails(Op::IsBadReadPtr)) return 1;
  if (p == nullptr && n > 0) return 1;
  const auto a = reinterpret_cast<uintptr_t>(p);
  for (const BadRange& r : bad_ranges)
    if (r.read && a < r.p + r.n && r.p < a + (n == 0 ? 1 : n)) return 1;
  return 0;
}

int SimPlatform::IsBadWritePtr(void* p, std::size_t n) {
  if (Fails(Op::IsBadWritePtr)) return 1;
  if (p == nullptr && n > 0) return 1;
  const auto a = reinterpret_cast<uintptr_t>(p);
  for (const BadRange& r : bad_ranges)
    if (r.write && a < r.p + r.n && r.p < a + (n == 0 ? 1 : n)) return 1;
  return 0;
}

// ---------------------------------------------------------------- version, loader, thunk

uint32_t SimPlatform::GetVersion() {
  (void)Fails(Op::GetVersion);
  return version;
}

ModuleHandle SimPlatform::LoadLibrary(const char* name) {
  loader_calls.push_back({"LoadLibrary", name != nullptr ? name : "", nullptr});
  if (Fails(Op::LoadLibrary)) return nullptr;
  // The name is compared ignoring case; no other library can be loaded.
  if (name != nullptr && strcasecmp(name, "Kernel32.Dll") == 0) return kKernel;
  last_error = 126;  // module not found
  return nullptr;
}

void* SimPlatform::GetProcAddress(ModuleHandle module, const char* name) {
  loader_calls.push_back({"GetProcAddress", name != nullptr ? name : "", module});
  if (Fails(Op::GetProcAddress)) return nullptr;
  if (module != kKernel || !offer_ut || name == nullptr) return nullptr;
  // These values stand for the two entry points and are not called as code; CallUTRegister
  // compares the one it is given with the first.
  if (std::strcmp(name, "UTRegister") == 0) return reinterpret_cast<void*>(0x4B000010);
  if (std::strcmp(name, "UTUnRegister") == 0) return reinterpret_cast<void*>(0x4B000020);
  return nullptr;
}

int SimPlatform::FreeLibrary(ModuleHandle module) {
  loader_calls.push_back({"FreeLibrary", "", module});
  if (Fails(Op::FreeLibrary)) return 0;
  return module == kKernel ? 1 : 0;
}

int SimPlatform::CallUTRegister(void* ut_register, ModuleHandle module, const char* dll16, const char* init_name,
                                const char* proc_name, ThunkEntry* entry, void* callback, void* buffer) {
  loader_calls.push_back({"UTRegister", dll16 != nullptr ? dll16 : "", module});
  ut_register_calls.push_back({module, dll16 != nullptr ? dll16 : "", init_name != nullptr ? init_name : "",
                               proc_name != nullptr ? proc_name : "", callback, buffer});
  if (Fails(Op::CallUTRegister) || ut_register != reinterpret_cast<void*>(0x4B000010)) return 0;
  // The entry is filled in only when registration succeeds; after a failure the caller's variable
  // keeps its old value.
  if (ut_register_result != 0 && entry != nullptr) *entry = kThunkEntry;
  return ut_register_result;
}

void SimPlatform::CallUTUnRegister(void* ut_unregister, ModuleHandle module) {
  loader_calls.push_back({"UTUnRegister", "", module});
  (void)Fails(Op::CallUTUnRegister);
  (void)ut_unregister;
}

uint32_t SimPlatform::CallThunk(ThunkEntry entry, void* block, uint32_t number, void** translation_list) {
  if (Fails(Op::CallThunk)) return 0;
  // Only the entry that CallUTRegister gave out reaches the companion. A wrong entry, a fault and
  // an unset companion all give 0, which the companion itself may return as well.
  if (entry != kThunkEntry || !companion) return 0;
  return companion(block, number, translation_list);
}

}  // namespace tlv::sim
