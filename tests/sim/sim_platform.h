// The simulated platform: a virtual clock, nine virtual serial lines with
// a peer at the far end, simulated switch libraries, files in a private
// temporary folder, and fault injection on every operation.
//
// Time.  The clock counts microseconds.  Every GetTickCount call moves it
// on by tick_step_us (100 us by default), so the driver's busy polls make
// progress and a 10 s wait costs a few milliseconds of real time.  Tests
// can also move it with Advance().  The waits (WaitReadable, Sleep) move it
// on in steps of tick_step_us, moving bytes along the lines at each step,
// until input is pending or the time is up.  Like the tick counter they
// count as calls but take no part in the faults of kAnyOp.
//
// Lines.  Line i is "COMi+1".  Bytes the driver writes enter the line's
// transmit queue and leave it at the wire speed of the rate set with
// SetCommState (10 bits a byte); cbOutQue counts the bytes not yet sent.
// A byte that has left reaches the line's peer (LinePeer::OnByte) with the
// time it finished and its rate; the peer answers with bytes of its own,
// which become readable when their last bit has arrived, and only when the
// peer sent them at the rate the PC side listens at (a byte at another rate
// is lost, as on a wire where the two ends disagree).  Deliver() puts bytes
// on the line at a given time without a peer.
//
// Faults.  FailNth(op, n) makes the n-th call (counted from now, 1-based) of
// op fail, once or from then on; kAnyOp counts every call except the tick
// counter.  A failed call returns what its Windows form returns on failure
// with the given last error.  ShortWrite makes one write deliver fewer
// bytes; RaiseFlags raises line error flags at a time; StallWrites makes
// writes time out.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace tlv::sim {

// The operations whose calls the simulation counts and can make fail: the
// rows of platform_ops.h marked COUNTED, in their order.
#define TLV_SIM_OP_COUNTED(Name) Name,
#define TLV_SIM_OP_PLAIN(Name)
enum class Op : int {
#define TLV_PLATFORM_OP(Result, Name, Params, Args, Qualifier, Sim) TLV_SIM_OP_##Sim(Name)
#include "platform/platform_ops.h"
#undef TLV_PLATFORM_OP
  Count
};
#undef TLV_SIM_OP_COUNTED
#undef TLV_SIM_OP_PLAIN
constexpr Op kAnyOp = Op::Count;
const char* OpName(Op op);

// Windows error numbers the simulation uses.
constexpr uint32_t kErrorInvalidHandle = 6;
constexpr uint32_t kErrorGenFailure = 31;
constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorAccessDenied = 5;

// The far end of a line.
class LinePeer {
 public:
  virtual ~LinePeer() = default;
  // A byte from the PC whose last bit arrived at done_us, sent at rate baud.
  virtual void OnByte(uint8_t b, uint64_t done_us, uint32_t rate) = 0;
  // The last byte of one write of the PC has arrived at done_us.
  virtual void OnWriteDone(uint64_t /*done_us*/) {}
  // The next byte the peer has finished sending by now_us, with its rate.
  virtual bool Poll(uint64_t now_us, uint8_t* b, uint32_t* rate) = 0;
};

// A peer that answers each write of the PC with the next scripted reply,
// sent at the rate of the line `delay_us` after the write has arrived.
// Writes beyond the script get no answer.
class ScriptPeer : public LinePeer {
 public:
  struct Answer {
    std::vector<uint8_t> bytes;
    uint32_t delay_us = 200;
    uint32_t gap_us = 0;  // extra pause between the answer's bytes
  };
  // rate 0: answer at whatever rate the PC's bytes came at.
  explicit ScriptPeer(uint32_t rate = 0) : rate_(rate) {}
  void Then(std::vector<uint8_t> bytes, uint32_t delay_us = 200, uint32_t gap_us = 0);
  void Silent() { Then({}); }  // one write without an answer
  size_t Pending() const { return script_.size(); }
  const std::vector<uint8_t>& Received() const { return received_; }

  void OnByte(uint8_t b, uint64_t done_us, uint32_t rate) override;
  void OnWriteDone(uint64_t done_us) override;
  bool Poll(uint64_t now_us, uint8_t* b, uint32_t* rate) override;

 private:
  struct Out {
    uint8_t b;
    uint64_t done_us;
    uint32_t rate;
  };
  uint32_t rate_;
  uint32_t last_rate_ = 19200;
  std::deque<Answer> script_;
  std::deque<Out> out_;
  std::vector<uint8_t> received_;
};

struct SwitchCall {
  bool dv = false;  // DvSwitchCreateFile (else SwitchCreateFile)
  std::string name;
  uint32_t access = 0, share = 0;
  void* security = nullptr;
  uint32_t disposition = 0, flags = 0;
  Handle template_file = 0;
  char output = 0;
  std::string mode;  // DvSwitchCreateFile only
  int final_flag = 0;
};

class SimPlatform : public Platform {
 public:
  SimPlatform();
  ~SimPlatform() override;
  SimPlatform(const SimPlatform&) = delete;
  SimPlatform& operator=(const SimPlatform&) = delete;

  // ------------------------------------------------------------ clock
  uint64_t now_us = 1'000'000;  // starts at 1 s
  uint32_t tick_step_us = 100;
  uint64_t NowMs() const { return now_us / 1000; }
  uint32_t longest_sleep_ms = 0;  // the longest Sleep asked for so far
  void Advance(uint64_t us);

  // ------------------------------------------------------------ lines
  struct TxItem {
    uint8_t b;
    uint64_t done_us;
    uint32_t rate;
    bool last_of_write;
  };
  struct Line {
    bool open = false;
    Handle handle = kInvalidHandle;
    bool unplugged = false;
    // How reads of an unplugged line end: failing (a POSIX terminal that has
    // hung up), or succeeding with nothing read (a Windows port whose
    // device went away; its status query still fails).
    bool empty_reads_when_unplugged = false;
    uint32_t rate = 9600;  // PC side, from SetCommState
    Dcb dcb{};
    bool dcb_set = false;
    CommTimeouts timeouts{};
    int timeouts_set = 0;  // SetCommTimeouts calls
    uint32_t in_queue = 0, out_queue = 0;  // SetupComm
    std::deque<TxItem> tx;
    std::deque<uint8_t> rx;
    uint32_t rx_limit = 1024;
    uint32_t flags = 0;  // pending line error flags
    std::vector<uint8_t> written;              // every byte written, in order
    std::vector<std::vector<uint8_t>> writes;  // each write call
    std::vector<uint32_t> write_rates;         // the rate of each write
    std::vector<std::pair<uint64_t, uint8_t>> scheduled;  // Deliver()
    std::vector<std::pair<uint64_t, uint32_t>> raise;     // RaiseFlags()
    LinePeer* peer = nullptr;
    uint64_t tx_free_us = 0;  // when the transmitter is free again
    bool stalled = false;
  };
  Line lines[9];  // COM1 to COM9
  Line& line(int i) { return lines[i]; }

  void Attach(int line_index, LinePeer* peer) { lines[line_index].peer = peer; }
  // Opens line i directly, as a switch library would; returns its handle.
  Handle OpenLine(int i);
  // Bytes that become readable on line i at time at_us (now when 0).
  void Deliver(int i, const std::vector<uint8_t>& bytes, uint64_t at_us = 0, uint32_t spacing_us = 0);
  void RaiseFlags(int i, uint32_t flags, uint64_t at_us = 0);
  void Unplug(int i, bool gone = true) { lines[i].unplugged = gone; }
  void StallWrites(int i, bool stall = true) { lines[i].stalled = stall; }
  // Moves due bytes between the ends of every line.
  void Pump();

  // ------------------------------------------------------------ faults
  struct Fault {
    Op op;
    uint64_t at_call;  // absolute call number of op at which it starts
    bool forever;
    uint32_t error;
  };
  void FailNth(Op op, int n, bool forever = false, uint32_t error = kErrorGenFailure);
  void ClearFaults() { faults_.clear(); short_writes_.clear(); }
  // The n-th write from now delivers only `count` bytes (and reports that).
  void ShortWrite(int n, uint32_t count);
  uint64_t Calls(Op op) const { return calls_[static_cast<int>(op)]; }
  uint64_t faults_hit = 0;

  // ------------------------------------------------------------ switch libraries
  // Scripted results of the next opens; each entry is used once.  An entry
  // with handle kOpenLine opens the named line as usual.
  static constexpr Handle kOpenLine = -2;
  struct OpenResult {
    Handle handle;
    uint32_t error;
  };
  std::deque<OpenResult> open_script;
  void NextOpen(Handle handle, uint32_t error = 0) { open_script.push_back({handle, error}); }
  std::vector<SwitchCall> switch_calls;
  uint32_t dv_flags = 0;  // what DvGetCommError reports
  int stream_result = 1;  // what EnterStream / ExitStream return
  std::vector<std::pair<std::string, std::string>> stream_calls;  // ("Enter"|"Exit", port)

  // ------------------------------------------------------------ files
  // The simulated machine's files live under a private temporary folder;
  // "C:\A\B" is root/C/A/B, a bare name lives in the Windows folder C:\WINDOWS.
  std::string root;
  std::string module_path = "C:\\TALVO\\tlv32225.dll";
  std::string HostPath(const std::string& name) const;
  void PutFile(const std::string& name, const std::string& content);
  std::string FileText(const std::string& name) const;  // "" when missing
  bool HasFile(const std::string& name) const;
  void RemoveFile(const std::string& name);

  // ------------------------------------------------------------ user interface
  std::vector<std::pair<std::string, std::string>> message_boxes;  // (text, caption)
  void* const kWaitCursor = reinterpret_cast<void*>(0xC0);
  void* const kArrowCursor = reinterpret_cast<void*>(0xA0);
  void* cursor = kArrowCursor;
  std::vector<void*> cursor_history;  // every cursor set

  // ------------------------------------------------------------ memory, pointers
  int64_t live_allocations = 0;
  struct BadRange {
    uintptr_t p;
    size_t n;
    bool read, write;
  };
  std::vector<BadRange> bad_ranges;
  void MarkBad(const void* p, size_t n, bool read = true, bool write = true) {
    bad_ranges.push_back({reinterpret_cast<uintptr_t>(p), n, read, write});
  }

  // ------------------------------------------------------------ version, loader, thunk
  uint32_t version = 0x23F00206;  // bit 31 clear: not Win32s
  // The simulated Win32s kernel: LoadLibrary("Kernel32.Dll") gives kKernel,
  // whose "UTRegister"/"UTUnRegister" are offered when offer_ut is true.
  static inline ModuleHandle const kKernel = reinterpret_cast<ModuleHandle>(0x4B000000);
  bool offer_ut = true;
  int ut_register_result = 1;
  struct LoaderCall {
    std::string what;  // "LoadLibrary", "GetProcAddress", "FreeLibrary", "UTRegister", "UTUnRegister"
    std::string arg;
    ModuleHandle module = nullptr;
  };
  std::vector<LoaderCall> loader_calls;
  struct UTRegisterArgs {
    ModuleHandle module;
    std::string dll16, init_name, proc_name;
    void* callback;
    void* buffer;
  };
  std::vector<UTRegisterArgs> ut_register_calls;
  static inline ThunkEntry const kThunkEntry = reinterpret_cast<ThunkEntry>(0x7E000000);
  // The 16-bit companion: performs one thunk call.  Unset: every call gives 0.
  std::function<uint32_t(void* block, uint32_t number, void** translation_list)> companion;

  // ------------------------------------------------------------ Platform
  int ClearCommError(Handle h, uint32_t* errors, ComStat* stat) override;
  int ReadFile(Handle h, void* buffer, uint32_t n, uint32_t* read) override;
  int WriteFile(Handle h, const void* buffer, uint32_t n, uint32_t* written) override;
  int SetCommTimeouts(Handle h, const CommTimeouts* timeouts) override;
  int SetCommState(Handle h, const Dcb* dcb) override;
  int BuildCommDCB(const char* definition, Dcb* dcb) override;
  int SetupComm(Handle h, uint32_t in_queue, uint32_t out_queue) override;
  int CloseHandle(Handle h) override;
  uint32_t GetLastError() override { return last_error; }
  void SetLastError(uint32_t error) override { last_error = error; }
  Handle SwitchCreateFile(const char* name, uint32_t access, uint32_t share, void* security, uint32_t disposition,
                          uint32_t flags, Handle template_file, char output, int final_flag) override;
  Handle DvSwitchCreateFile(const char* name, uint32_t access, uint32_t share, void* security, uint32_t disposition,
                            uint32_t flags, Handle template_file, char output, const char* mode,
                            int final_flag) override;
  uint32_t DvGetCommError() override;
  int EnterStream(const char* port) override;
  int ExitStream(const char* port) override;
  uint32_t GetTickCount() override;
  uint64_t MicrosecondClock() override { return now_us; }
  int WaitReadable(Handle h, uint32_t ms) override;
  bool PortHungUp(Handle h) override;
  void EndExclusiveHold(Handle) override {}
  void Sleep(uint32_t ms) override;
  uint32_t GetPrivateProfileString(const char* section, const char* key, const char* def, char* buffer,
                                   uint32_t size, const char* file) override;
  uint32_t GetPrivateProfileInt(const char* section, const char* key, int def, const char* file) override;
  int WritePrivateProfileString(const char* section, const char* key, const char* value, const char* file) override;
  int FileExists(const char* name) override;
  int AppendToFile(const char* name, const void* data, uint32_t n) override;
  uint32_t GetModuleFileName(ModuleHandle module, char* buffer, uint32_t size) override;
  bool HasDrive(const char* name) const override;
  bool IsFolderSeparator(char c) const override { return c == '\\' || c == '/'; }
  char FolderSeparator() const override { return '\\'; }
  int MessageBox(const char* text, const char* caption) override;
  void* LoadWaitCursor() override;
  void* SetCursor(void* c) override;
  void* Allocate(std::size_t n) override;
  void Free(void* p) override;
  int IsBadReadPtr(const void* p, std::size_t n) override;
  int IsBadWritePtr(void* p, std::size_t n) override;
  uint32_t GetVersion() override;
  ModuleHandle LoadLibrary(const char* name) override;
  void* GetProcAddress(ModuleHandle module, const char* name) override;
  int FreeLibrary(ModuleHandle module) override;
  int CallUTRegister(void* ut_register, ModuleHandle module, const char* dll16, const char* init_name,
                     const char* proc_name, ThunkEntry* entry, void* callback, void* buffer) override;
  void CallUTUnRegister(void* ut_unregister, ModuleHandle module) override;
  uint32_t CallThunk(ThunkEntry entry, void* block, uint32_t number, void** translation_list) override;

  uint32_t last_error = 0;

 private:
  // Counts the call and tells whether it is to fail (last error set).
  bool Fails(Op op);
  Line* LineOf(Handle h);
  Handle OpenNamed(const char* name, int final_flag);
  void PumpLine(Line& l);

  uint64_t calls_[static_cast<int>(Op::Count) + 1] = {};
  std::vector<Fault> faults_;
  std::vector<std::pair<uint64_t, uint32_t>> short_writes_;  // (write call number, count)
  Handle next_handle_ = 0x100;
};

}  // namespace tlv::sim
