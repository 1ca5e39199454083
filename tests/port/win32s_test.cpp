// Win32s: detection, registration and release of the thunk, the block of
// every operation handed to the 16-bit companion, the reading of its
// results, the 16-bit device control block, and the whole library running
// through the thunk against a box on the simulated line.
#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "sim/box_peer.h"
#include "sim/companion.h"
#include "sim/fixture.h"

namespace tlv::sim {
namespace {

constexpr uint32_t kWin32sVersion = 0x80000A03u;  // Win32s on Windows 3.10
ModuleHandle const kModule = reinterpret_cast<ModuleHandle>(0x10000000);

using Record = SimPlatform::LoaderCall;

// Flattens each loader call to one line of text so that order and arguments can be compared in a
// single check. A call with no name keeps its empty place, as in "FreeLibrary(,kernel)".
std::vector<std::string> Describe(const std::vector<Record>& calls) {
  std::vector<std::string> out;
  for (const Record& c : calls) {
    std::string s = c.what + "(" + c.arg;
    if (c.module == SimPlatform::kKernel) s += ",kernel";
    if (c.module == kModule) s += ",module";
    out.push_back(s + ")");
  }
  return out;
}

// A box that takes the ping (165), the rate command (166) and the self-test
// query (162) at one rate at a time; bytes at another rate are noise.
class SmallBox : public LinePeer {
 public:
  explicit SmallBox(int index) : rate(kRates[index]) {}
  uint32_t rate;
  std::vector<uint8_t> opcodes;  // every frame taken

  void OnByte(uint8_t b, uint64_t done_us, uint32_t at_rate) override {
    // A pending rate switch has to take effect before the byte is judged, or the first byte at the
    // new rate would be dropped as noise.
    Settle(done_us);
    if (at_rate != rate) {
      frame_.clear();
      return;
    }
    frame_.push_back(b);
    // The opcode fixes the frame length: 166 carries a rate index and so takes three bytes, the
    // other two opcodes take two. Any other first byte gives 0 and is thrown away, so the parser
    // starts again at the next byte.
    const size_t size = frame_[0] == 166 ? 3 : (frame_[0] == 165 || frame_[0] == 162) ? 2 : 0;
    if (size == 0) {
      frame_.clear();
      return;
    }
    if (frame_.size() < size) return;
    // The last byte must equal the sum of those before it, modulo 256. A ping is therefore 165,
    // 165, and the command for rate index 1 is 166, 1, 167. A frame with a wrong sum is dropped
    // without a reply.
    uint8_t sum = 0;
    for (size_t i = 0; i + 1 < size; ++i) sum = static_cast<uint8_t>(sum + frame_[i]);
    const std::vector<uint8_t> f = frame_;
    frame_.clear();
    if (sum != f.back()) return;
    opcodes.push_back(f[0]);
    if (f[0] == 162) {
      // The reply follows the same sum rule: 'D' plus three zeros gives 'D' again as the last
      // byte.
      Send({'D', 0, 0, 0, 'D'}, done_us);
    } else {
      const uint64_t end = Send({'A'}, done_us);
      // The answer still goes out at the old rate, and the switch falls due 10 ms after its last
      // byte. An index above 4 is acknowledged but changes nothing, which also keeps the lookup in
      // kRates within its first five entries.
      if (f[0] == 166 && f[1] <= 4) {
        switch_at_ = end + 10'000;
        switch_to_ = kRates[f[1]];
      }
    }
  }
  // Hands over at most one byte per call, and only once its arrival time has come. The bytes and
  // their rates sit in two queues that must be popped together, or later bytes would be reported
  // at the wrong rate.
  bool Poll(uint64_t now_us, uint8_t* b, uint32_t* at_rate) override {
    Settle(now_us);
    if (out_.empty() || out_.front().first > now_us) return false;
    *b = out_.front().second;
    *at_rate = out_rate_.front();
    out_.pop_front();
    out_rate_.pop_front();
    return true;
  }

 private:
  // Carries out a due rate switch. The box has no timer of its own, so both OnByte and Poll call
  // this first, and rate stays at its old value until one of them runs after the due time. Zero in
  // switch_at_ means that no switch is pending.
  void Settle(uint64_t now_us) {
    if (switch_at_ != 0 && now_us >= switch_at_) {
      rate = switch_to_;
      switch_at_ = 0;
    }
  }
  // Queues a reply and returns the time at which its last byte ends. The first byte starts 500 us
  // after from_us, and each takes ten bit times: at 9600 baud 10,000,000 / 9600 = 1041 us, so a
  // one-byte answer ends 1541 us after the command. The rate is stored with each byte, so a later
  // switch does not alter bytes already queued.
  uint64_t Send(const std::vector<uint8_t>& bytes, uint64_t from_us) {
    uint64_t t = from_us + 500;
    for (uint8_t b : bytes) {
      t += 10'000'000ull / rate;
      out_.push_back({t, b});
      out_rate_.push_back(rate);
    }
    return t;
  }
  std::vector<uint8_t> frame_;
  std::deque<std::pair<uint64_t, uint8_t>> out_;
  std::deque<uint32_t> out_rate_;
  uint64_t switch_at_ = 0;
  uint32_t switch_to_ = 0;
};

// Fixture for the tests behind the thunk. The companion is built for each test but put in place
// only by LoadOnWin32s, so the registration tests can run the loader steps without it.
class Win32sTest : public DriverTest {
 protected:
  Companion comp{plat};

  // Loads the library on Win32s with the companion in place.
  void LoadOnWin32s() {
    // The version has to be set before the library entry runs, because registration reads it at
    // that moment to choose the mode.
    plat.version = kWin32sVersion;
    comp.Install();
    d.LibraryEntry(kModule, kProcessAttach, nullptr);
    ASSERT_EQ(d.Win32sMode, 1);
    ASSERT_EQ(d.Win32s.Thunk, SimPlatform::kThunkEntry);
    // Drops the calls made by loading, so that a test sees only the loader calls it causes itself.
    plat.loader_calls.clear();
  }

  // The settings a login would have loaded; no port open.
  void Configure(const char* mode = "NONE", char output = '-', int baud = 0) {
    d.ConfigLoaded = 1;
    std::memcpy(d.PortName, "COM1", 5);
    std::memcpy(d.SwitchPort, output == '-' ? "NONE" : "OUT1", 5);
    d.SwitchOutput = output;
    std::strcpy(d.SwitchMode, mode);  // "INT", "EXT" or "NONE"
    d.BaudIndex = static_cast<uint8_t>(baud);
  }

  // Every serial call the simulated line saw came from the companion.
  void ExpectEverySerialCallThroughCompanion() {
    // A serial call made by the driver directly would raise the platform's count but not the
    // companion's, so equal totals show that none went round the thunk. Timeouts have no operation
    // in the companion, hence the plain zero below.
    EXPECT_EQ(plat.Calls(Op::WriteFile), comp.CallsOf(Companion::kWrite).size());
    EXPECT_EQ(plat.Calls(Op::ReadFile), comp.CallsOf(Companion::kRead).size());
    EXPECT_EQ(plat.Calls(Op::ClearCommError), comp.CallsOf(Companion::kStatus).size());
    EXPECT_EQ(plat.Calls(Op::SetCommState), comp.CallsOf(Companion::kSetState).size());
    EXPECT_EQ(plat.Calls(Op::BuildCommDCB), comp.CallsOf(Companion::kBuildDcb).size());
    EXPECT_EQ(plat.Calls(Op::CloseHandle), comp.CallsOf(Companion::kClose).size());
    EXPECT_EQ(plat.Calls(Op::SetCommTimeouts), 0u);
    for (const Companion::Call& c : comp.calls) EXPECT_FALSE(c.untranslated) << "operation " << c.number;
  }
};

// ------------------------------------------------------------ detection

TEST(Win32sVersion, Bit31WithMajorBelowFourIsWin32s) {
  // Bit 31 must be set and the low byte, the major version, must be below 4. 0x80000A03 has both;
  // 0x80000A05 fails on its major version 5 and 0x7FFFFF03 on its clear top bit. The bits between
  // do not matter, as 0xFFFFFF03 shows.
  struct Case {
    uint32_t version;
    int win32s;
  } cases[] = {
      {0x80000A03u, 1}, {0x80000003u, 1}, {0xFFFFFF03u, 1}, {0x80000002u, 1},
      {0x80000004u, 0}, {0xC0000004u, 0}, {0x80000A05u, 0}, {0x00000A03u, 0},
      {0x7FFFFF03u, 0}, {0x23F00206u, 0}, {0x00000000u, 0},
  };
  for (const Case& c : cases) {
    SimPlatform p;
    p.version = c.version;
    Driver x(p);
    EXPECT_EQ(x.RegisterThunk(kModule), 1) << std::hex << c.version;  // registered, or nothing to do
    EXPECT_EQ(x.Win32sMode, c.win32s) << std::hex << c.version;
    EXPECT_EQ(x.IsWin32s(), c.win32s);
    // Off Win32s the loader is never asked for anything, at load or unload.
    EXPECT_EQ(x.UnregisterThunk(kModule), 1);
    if (c.win32s == 0) {
      EXPECT_TRUE(p.loader_calls.empty()) << std::hex << c.version;
    }
  }
}

TEST(Win32sVersion, ReadAgainAtEveryRegistration) {
  SimPlatform p;
  Driver x(p);
  p.version = kWin32sVersion;
  x.LibraryEntry(kModule, kProcessAttach, nullptr);
  EXPECT_EQ(x.IsWin32s(), 1);
  p.version = 0x23F00206;
  // A thread start registers again and takes the mode from the version of that moment, so the mode
  // can go back from 1 to 0 within the life of one driver object.
  x.LibraryEntry(kModule, kThreadAttach, nullptr);
  EXPECT_EQ(x.IsWin32s(), 0);
}

// ------------------------------------------------------------ registration

TEST_F(Win32sTest, RegistrationAndReleaseCallTheLoaderInOrder) {
  plat.version = kWin32sVersion;
  EXPECT_EQ(d.LibraryEntry(kModule, kProcessAttach, nullptr), 1);
  // Both entry points are looked up before UTRegister is called, so a registration is not started
  // unless the means to undo it is at hand.
  EXPECT_EQ(Describe(plat.loader_calls),
            (std::vector<std::string>{"LoadLibrary(Kernel32.Dll)", "GetProcAddress(UTRegister,kernel)",
                                      "GetProcAddress(UTUnRegister,kernel)", "UTRegister(TL32S225.DLL,module)"}));
  ASSERT_EQ(plat.ut_register_calls.size(), 1u);
  const auto& r = plat.ut_register_calls[0];
  EXPECT_EQ(r.module, kModule);
  EXPECT_EQ(r.dll16, "TL32S225.DLL");
  EXPECT_EQ(r.init_name, "UTInit");
  EXPECT_EQ(r.proc_name, "UTProc");
  EXPECT_EQ(r.buffer, nullptr);
  EXPECT_EQ(d.Win32s.Thunk, SimPlatform::kThunkEntry);
  EXPECT_EQ(d.Win32s.Kernel32Module, SimPlatform::kKernel);
  // The callback takes two 32-bit values and answers 1.
  ASSERT_NE(r.callback, nullptr);
  auto* callback = reinterpret_cast<uint32_t (*)(uint32_t, uint32_t)>(r.callback);
  EXPECT_EQ(callback(0x1234, 0xFFFFFFFFu), 1u);

  plat.loader_calls.clear();
  EXPECT_EQ(d.LibraryEntry(kModule, kProcessDetach, nullptr), 1);
  // UTUnRegister was found through the kernel module, so the call to it has to come before that
  // module is given back.
  EXPECT_EQ(Describe(plat.loader_calls),
            (std::vector<std::string>{"UTUnRegister(,module)", "FreeLibrary(,kernel)"}));
  // The entry is gone with the registration: nothing is called through it.
  EXPECT_EQ(d.Win32s.Thunk, nullptr);
  // The mode outlives the registration. A late call therefore still takes the Win32s route and is
  // refused there for want of an entry, instead of falling through to the ordinary serial calls.
  EXPECT_EQ(d.Win32sMode, 1);
  EXPECT_EQ(d.route->CloseHandle(0x100), 0);
  EXPECT_EQ(plat.Calls(Op::CallThunk), 0u);
}

TEST_F(Win32sTest, ThreadStartAndEndRepeatRegistrationAndRelease) {
  plat.version = kWin32sVersion;
  d.LibraryEntry(kModule, kThreadAttach, nullptr);
  EXPECT_EQ(plat.ut_register_calls.size(), 1u);
  EXPECT_EQ(d.Win32s.Thunk, SimPlatform::kThunkEntry);
  plat.loader_calls.clear();
  d.LibraryEntry(kModule, kThreadDetach, nullptr);
  EXPECT_EQ(Describe(plat.loader_calls),
            (std::vector<std::string>{"UTUnRegister(,module)", "FreeLibrary(,kernel)"}));
}

TEST(Win32sRegistration, EachFailureStopsWhereItHappensAndReleasesOnlyWhatWasTaken) {
  // The calls at unload depend on how far loading came. With no kernel module there is nothing to
  // release; with a missing entry point only the module is freed; once both entry points are held,
  // UTUnRegister is called as well, even if UTRegister answered 0.
  struct Case {
    const char* what;
    void (*arrange)(SimPlatform&);
    std::vector<std::string> at_load;
    std::vector<std::string> at_unload;
  } cases[] = {
      {"kernel not loaded", [](SimPlatform& p) { p.FailNth(Op::LoadLibrary, 1); },
       {"LoadLibrary(Kernel32.Dll)"}, {}},
      {"no UTRegister", [](SimPlatform& p) { p.offer_ut = false; },
       {"LoadLibrary(Kernel32.Dll)", "GetProcAddress(UTRegister,kernel)"}, {"FreeLibrary(,kernel)"}},
      {"no UTUnRegister", [](SimPlatform& p) { p.FailNth(Op::GetProcAddress, 2); },
       {"LoadLibrary(Kernel32.Dll)", "GetProcAddress(UTRegister,kernel)", "GetProcAddress(UTUnRegister,kernel)"},
       {"FreeLibrary(,kernel)"}},
      {"registration refused", [](SimPlatform& p) { p.ut_register_result = 0; },
       {"LoadLibrary(Kernel32.Dll)", "GetProcAddress(UTRegister,kernel)", "GetProcAddress(UTUnRegister,kernel)",
        "UTRegister(TL32S225.DLL,module)"},
       {"UTUnRegister(,module)", "FreeLibrary(,kernel)"}},
  };
  for (const Case& c : cases) {
    SimPlatform p;
    p.version = kWin32sVersion;
    c.arrange(p);
    Driver x(p);
    EXPECT_EQ(x.RegisterThunk(kModule), 0) << c.what;
    EXPECT_EQ(x.Win32sMode, 1) << c.what;
    EXPECT_EQ(x.Win32s.Thunk, nullptr) << c.what;
    EXPECT_EQ(Describe(p.loader_calls), c.at_load) << c.what;
    p.loader_calls.clear();
    // The release reports success in each case, including those where there was nothing to
    // release.
    EXPECT_EQ(x.UnregisterThunk(kModule), 1) << c.what;
    EXPECT_EQ(Describe(p.loader_calls), c.at_unload) << c.what;
  }
}

// Registration failed: every routed operation fails as its Windows call
// fails, and nothing reaches the thunk or the serial port.
TEST(Win32sRegistration, WithoutAnEntryEveryRoutedOperationFailsCleanly) {
  SimPlatform p;
  p.version = kWin32sVersion;
  p.ut_register_result = 0;
  bool companion_called = false;
  // Replaces the companion by a function that only notes that it was called, so even a single call
  // through the thunk shows up.
  p.companion = [&](void*, uint32_t, void**) {
    companion_called = true;
    return 0u;
  };
  Driver x(p);
  x.LibraryEntry(kModule, kProcessAttach, nullptr);
  ASSERT_EQ(x.Win32sMode, 1);
  // The line is really open and the handle valid, so the failures below come from the missing
  // entry and not from a bad handle.
  const Handle h = p.OpenLine(0);
  uint8_t buf[4] = {1, 2, 3, 4};
  // The value 77 shows which outputs are written on failure: the status query leaves the flags and
  // the counts as they were, while read and write store a count of 0.
  uint32_t count = 77, errors = 77;
  ComStat stat{5, 6, 7};
  Dcb dcb{};
  dcb.BaudRate = 9600;

  p.last_error = 0;
  EXPECT_EQ(x.route->CloseHandle(h), 0);
  EXPECT_EQ(p.last_error, 6u);
  p.last_error = 0;
  EXPECT_EQ(x.route->ClearCommError(h, &errors, &stat), 0);
  EXPECT_EQ(p.last_error, 6u);
  EXPECT_EQ(errors, 77u);
  EXPECT_EQ(stat.cbInQue, 6u);
  EXPECT_EQ(x.route->ReadFile(h, buf, 4, &count), 0);
  EXPECT_EQ(count, 0u);
  count = 77;
  EXPECT_EQ(x.route->WriteFile(h, buf, 4, &count), 0);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(x.route->SetCommState(h, &dcb), 0);
  EXPECT_EQ(x.route->BuildCommDCB("COM1:9600,n,8,1", &dcb), 0);
  p.last_error = 0;
  EXPECT_EQ(x.route->SwitchCreateFile("COM1", kGenericReadWrite, 0, nullptr, kOpenExisting, 0, 0, '-', 1),
            kInvalidHandle);
  EXPECT_EQ(p.last_error, 6u);
  p.last_error = 0;
  EXPECT_EQ(x.route->DvSwitchCreateFile("COM1", kGenericReadWrite, 0, nullptr, kOpenExisting, 0, 0, '1', "INT", 1),
            kInvalidHandle);
  EXPECT_EQ(p.last_error, 6u);
  // This query returns flags and has no separate way to report failure, so the failure itself
  // arrives as a flag, kCeMode.
  EXPECT_EQ(x.route->DvGetCommError(), kCeMode);
  // Setting timeouts succeeds even here, since on this route it needs no entry.
  EXPECT_EQ(x.route->SetCommTimeouts(h, nullptr), 1);

  EXPECT_FALSE(companion_called);
  EXPECT_EQ(p.Calls(Op::CallThunk), 0u);
  for (Op op : {Op::ClearCommError, Op::ReadFile, Op::WriteFile, Op::SetCommState, Op::BuildCommDCB,
                Op::CloseHandle, Op::SwitchCreateFile, Op::DvSwitchCreateFile, Op::DvGetCommError, Op::SetupComm})
    EXPECT_EQ(p.Calls(op), 0u) << OpName(op);

  // A login fails at the open, as when the port cannot be opened.
  x.ConfigLoaded = 1;
  std::memcpy(x.PortName, "COM1", 5);
  x.SwitchOutput = '-';
  std::memcpy(x.SwitchMode, "NONE", 5);
  EXPECT_EQ(x.ApplyPortSettings(), 0);
  EXPECT_EQ(x.LastError, 202);
}

// ------------------------------------------------------------ blocks

TEST_F(Win32sTest, EachOperationSendsItsNumberFieldsAndTranslatedPointers) {
  LoadOnWin32s();
  // The handle 0x1234 belongs to no open line, so every operation gets a scripted answer. What the
  // test checks is the block each call sends, not its effect.
  for (uint32_t n : {1u, 3u, 5u, 6u, 7u, 8u, 9u, 10u, 11u}) comp.Script(n, 0);
  const Handle h = 0x1234;
  uint8_t buf[16] = {};
  uint32_t count = 0, errors = 0;
  ComStat stat{};
  Dcb dcb{};
  dcb.BaudRate = 4800;
  const char definition[] = "COM2:9600,n,8,1";
  const char name[] = "COM2";
  const char mode[] = "EXT";
  const auto at = [](const void* p) { return reinterpret_cast<uintptr_t>(p); };

  d.route->CloseHandle(h);
  d.route->ClearCommError(h, &errors, &stat);
  d.route->ReadFile(h, buf, 7, &count);
  // The write starts one byte further on than the read, so a block that carried the wrong buffer
  // address or length would be noticed.
  d.route->WriteFile(h, buf + 1, 9, &count);
  d.route->SetCommState(h, &dcb);
  d.route->BuildCommDCB(definition, &dcb);
  d.route->SwitchCreateFile(name, kGenericReadWrite, 0, nullptr, kOpenExisting, 0, 0, '3', 1);
  d.route->DvSwitchCreateFile(name, kGenericReadWrite, 0, nullptr, kOpenExisting, 0, 0, '-', mode, 0);
  d.route->DvGetCommError();
  d.route->SetCommTimeouts(h, nullptr);

  // translated lists the positions, counted from 0, of the fields that hold pointers. Operation 10
  // has six fields, of which 0 and 4, the name and the mode, are translated and also read back as
  // texts. The access mode and the other CreateFile arguments are not sent; 1024 and 2048 are the
  // queue sizes. Operation 7 sends no handle, just the driver's own 16-bit block.
  struct Expected {
    uint32_t number;
    std::vector<uintptr_t> fields;  // 0 where the value is a pointer to the driver's own stack record
    std::vector<int> translated;
    std::vector<std::string> texts;
  } expected[] = {
      {1, {0x1234}, {}, {}},
      {3, {0x1234, 0}, {1}, {}},
      {5, {0x1234, at(buf), 7}, {1}, {}},
      {6, {0x1234, at(buf + 1), 9}, {1}, {}},
      {7, {at(d.Win32s.Dcb16)}, {0}, {}},
      {8, {at(definition), at(d.Win32s.Dcb16)}, {0, 1}, {definition}},
      {9, {at(name), 1024, 2048, '3', 1}, {0}, {name}},
      {10, {at(name), 1024, 2048, '-', at(mode), 0}, {0, 4}, {name, mode}},
      {11, {0}, {}, {}},
  };
  // The loop indexes both lists together, so the lengths have to agree before it starts.
  ASSERT_EQ(comp.calls.size(), std::size(expected));  // and SetCommTimeouts sent nothing
  for (size_t i = 0; i < std::size(expected); ++i) {
    const Companion::Call& c = comp.calls[i];
    const Expected& e = expected[i];
    EXPECT_EQ(c.number, e.number);
    EXPECT_EQ(c.translated, e.translated) << "operation " << e.number;
    EXPECT_EQ(c.texts, e.texts) << "operation " << e.number;
    EXPECT_FALSE(c.untranslated) << "operation " << e.number;
    ASSERT_EQ(c.fields.size(), e.fields.size());
    for (size_t k = 0; k < e.fields.size(); ++k) {
      if (e.number == 3 && k == 1) continue;  // the 16-bit COMSTAT on the driver's stack
      EXPECT_EQ(c.fields[k], e.fields[k]) << "operation " << e.number << " field " << k;
    }
  }
  // The loop skipped this address because it cannot be known here; it must at least not be null.
  EXPECT_NE(comp.calls[1].fields[1], 0u);
}

TEST_F(Win32sTest, OutputCharacterIsSignExtendedToThirtyTwoBits) {
  LoadOnWin32s();
  comp.Script(9, 0);
  comp.Script(10, 0);
  // As a signed 8-bit value 0xB0 is -80, which widens to 0xFFFFFFB0. Plain ASCII outputs such as
  // '1' would not show the difference between sign and zero extension.
  const char high = static_cast<char>(0xB0);
  d.route->SwitchCreateFile("COM1", kGenericReadWrite, 0, nullptr, kOpenExisting, 0, 0, high, 1);
  d.route->DvSwitchCreateFile("COM1", kGenericReadWrite, 0, nullptr, kOpenExisting, 0, 0, high, "INT", 1);
  ASSERT_EQ(comp.calls.size(), 2u);
  EXPECT_EQ(static_cast<uint32_t>(comp.calls[0].fields[3]), 0xFFFFFFB0u);
  EXPECT_EQ(static_cast<uint32_t>(comp.calls[1].fields[3]), 0xFFFFFFB0u);
}

TEST_F(Win32sTest, SetCommTimeoutsSucceedsAndCallsNothing) {
  LoadOnWin32s();
  const Handle h = plat.OpenLine(0);
  const CommTimeouts t{1, 2, 3, 4, 5};
  EXPECT_EQ(d.route->SetCommTimeouts(h, &t), 1);
  // Success does not depend on the handle. DiscardInput sets the timeouts before it reads and
  // returns -1 if that fails, so a failure here would make every discard fail on Win32s.
  EXPECT_EQ(d.route->SetCommTimeouts(kInvalidHandle, &t), 1);
  EXPECT_TRUE(comp.calls.empty());
  EXPECT_EQ(plat.Calls(Op::CallThunk), 0u);
  EXPECT_EQ(plat.Calls(Op::SetCommTimeouts), 0u);
  EXPECT_EQ(line0().timeouts_set, 0);
}

// ------------------------------------------------------------ results

TEST_F(Win32sTest, ReadCountIsTheSignedLowHalfOfTheResult) {
  LoadOnWin32s();
  // The low 16 bits are taken as a signed number and the high half is ignored. 0x12340005 gives 5
  // and succeeds; 0xFFFE is -2, stored as 0xFFFFFFFE, and fails; 0x7FFF is the largest count that
  // can be reported.
  struct Case {
    uint32_t result;
    uint32_t stored;
    int ok;
  } cases[] = {
      {0xFFFEu, 0xFFFFFFFEu, 0}, {5, 5, 1}, {0, 0, 1}, {0x7FFF, 0x7FFF, 1}, {0x8000, 0xFFFF8000u, 0},
      {0xFFFF, 0xFFFFFFFFu, 0},  {0x12340005u, 5, 1}, {0xFFFF0003u, 3, 1},
  };
  uint8_t buf[8];
  for (const Case& c : cases) {
    comp.Script(5, c.result);
    // The count starts with a value that no case produces, which shows that it is stored when the
    // read fails too.
    uint32_t got = 0xAAAAAAAAu;
    EXPECT_EQ(d.route->ReadFile(0x100, buf, 8, &got), c.ok) << std::hex << c.result;
    EXPECT_EQ(got, c.stored) << std::hex << c.result;
  }
  // The port primitive above reads a failure as -1.
  d.SetPortSlot(0, 0x100);
  comp.Script(5, 0xFFFE);
  EXPECT_EQ(d.ReadPort(0, buf, 8), -1);
}

TEST_F(Win32sTest, WriteResultIsTheCountAndZeroFails) {
  LoadOnWin32s();
  // Unlike the read, the write uses all 32 bits and has no negative results: 0x80000000 counts as
  // success, and 0 is the one failure.
  struct Case {
    uint32_t result;
    int ok;
  } cases[] = {{0, 0}, {1, 1}, {12, 1}, {0x80000000u, 1}, {0xFFFFFFFFu, 1}};
  const uint8_t buf[4] = {1, 2, 3, 4};
  for (const Case& c : cases) {
    comp.Script(6, c.result);
    uint32_t put = 0xAAAAAAAAu;
    EXPECT_EQ(d.route->WriteFile(0x100, buf, 4, &put), c.ok) << std::hex << c.result;
    EXPECT_EQ(put, c.result);
  }
}

TEST_F(Win32sTest, CloseSetCommStateAndBuildCommDcbSucceedOnZero) {
  LoadOnWin32s();
  Dcb dcb{};
  for (uint32_t result : {0u, 1u, 0xFFFFFFFFu, 0x80000000u}) {
    const int ok = result == 0 ? 1 : 0;
    comp.Script(1, result);
    plat.last_error = 0xABCD;
    EXPECT_EQ(d.route->CloseHandle(0x100), ok) << result;
    // A failed close sets the last error to 6, and a successful one leaves the earlier value in
    // place.
    EXPECT_EQ(plat.last_error, ok ? 0xABCDu : 6u) << result;

    comp.Script(7, result);
    plat.last_error = 0xABCD;
    dcb.BaudRate = 2400;
    EXPECT_EQ(d.route->SetCommState(0x100, &dcb), ok) << result;
    EXPECT_EQ(plat.last_error, 0xABCDu) << result;  // no last error of its own

    comp.Script(8, result);
    // The companion fills the driver's 16-bit block, so on this route the caller's record comes
    // back unchanged even on success. A caller cannot read the parsed rate from it and has to set
    // BaudRate itself before SetCommState.
    Dcb mine;
    std::memset(&mine, 0x5A, sizeof mine);
    EXPECT_EQ(d.route->BuildCommDCB("COM1:9600,n,8,1", &mine), ok) << result;
    for (size_t i = 0; i < sizeof mine; ++i)  // the caller's 32-bit record is not touched
      ASSERT_EQ(reinterpret_cast<const uint8_t*>(&mine)[i], 0x5A) << result;
  }
}

TEST_F(Win32sTest, OpenResultsGiveTheHandleOrALastError) {
  LoadOnWin32s();
  // Any result from 0 up is the handle, with 0 itself included. From -100 down the codes map in
  // step: -103 is three below -100 and gives 0x20000001 + 3 = 0x20000004. The relay route knows
  // this range only for -100 and -101, the other route down to -106. On both, -2 gives 5 and every
  // other negative result in the table gives 6.
  struct Case {
    int32_t result;
    uint32_t relay_error;  // 0: the result is the handle
    uint32_t dv_error;
  } cases[] = {
      {0, 0, 0},
      {0x77, 0, 0},
      {0x7FFFFFFF, 0, 0},
      {-100, 0x20000001u, 0x20000001u},
      {-101, 0x20000002u, 0x20000002u},
      {-102, 6, 0x20000003u},
      {-103, 6, 0x20000004u},
      {-104, 6, 0x20000005u},
      {-105, 6, 0x20000006u},
      {-106, 6, 0x20000007u},
      {-107, 6, 6},
      {-99, 6, 6},
      {-2, 5, 5},
      {-1, 6, 6},
      {-3, 6, 6},
      {INT32_MIN, 6, 6},
  };
  for (const Case& c : cases) {
    for (bool dv : {false, true}) {
      const uint32_t error = dv ? c.dv_error : c.relay_error;
      comp.Script(dv ? 10 : 9, static_cast<uint32_t>(c.result));
      // A marker that must still be there after a successful open, since success does not touch
      // the last error.
      plat.last_error = 0xABCD;
      const Handle h =
          dv ? d.route->DvSwitchCreateFile("COM1", kGenericReadWrite, 0, nullptr, kOpenExisting, 0, 0, '1', "INT", 1)
             : d.route->SwitchCreateFile("COM1", kGenericReadWrite, 0, nullptr, kOpenExisting, 0, 0, '-', 1);
      if (c.result >= 0) {
        EXPECT_EQ(h, static_cast<Handle>(c.result)) << c.result << (dv ? " dv" : " relay");
        EXPECT_EQ(plat.last_error, 0xABCDu);
      } else {
        EXPECT_EQ(h, kInvalidHandle) << c.result << (dv ? " dv" : " relay");
        EXPECT_EQ(plat.last_error, error) << c.result << (dv ? " dv" : " relay");
      }
    }
  }
  // The companion sets up its own queues: the driver asks for no SetupComm.
  EXPECT_EQ(plat.Calls(Op::SetupComm), 0u);
}

TEST_F(Win32sTest, StatusQueryStoresFlagsAndZeroExtendedCountsOnly) {
  LoadOnWin32s();
  int calls = 0;
  // Stands in for the companion to write a 16-bit record by hand. The translation list holds the
  // address of the block's pointer field, not the pointer, so one more dereference is needed; the
  // result must equal word 1 of the block, just after the handle.
  plat.companion = [&calls](void* block, uint32_t number, void** list) -> uint32_t {
    ++calls;
    EXPECT_EQ(number, 3u);
    // The 16-bit COMSTAT: status byte, then cbInQue and cbOutQue.
    auto* stat16 = *static_cast<uint8_t**>(list[0]);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(stat16), static_cast<uintptr_t*>(block)[1]);
    stat16[0] = 0xAA;
    stat16[1] = 0xFF, stat16[2] = 0xFF;  // 65535
    stat16[3] = 0x34, stat16[4] = 0x12;  // 0x1234
    return 0x8010;
  };
  uint32_t errors = 0;
  ComStat stat{0xDEADBEEFu, 1, 2};
  // The counts are widened without sign, so 0xFFFF arrives as 65535 and not as -1, in contrast to
  // the read result. The status byte 0xAA written above is not passed on: status_bits keeps its
  // old value.
  EXPECT_EQ(d.route->ClearCommError(0x100, &errors, &stat), 1);
  EXPECT_EQ(errors, 0x8010u);
  EXPECT_EQ(stat.status_bits, 0xDEADBEEFu);
  EXPECT_EQ(stat.cbInQue, 0xFFFFu);
  EXPECT_EQ(stat.cbOutQue, 0x1234u);
  // Without a record the flags still arrive, and the query cannot fail.
  errors = 0;
  // The function above writes through its record pointer on this call as well, so the driver must
  // supply a 16-bit record even when its caller gave none.
  EXPECT_EQ(d.route->ClearCommError(0x100, &errors, nullptr), 1);
  EXPECT_EQ(errors, 0x8010u);
  EXPECT_EQ(calls, 2);
}

TEST_F(Win32sTest, SwitchCommErrorIsTheResultUnchanged) {
  LoadOnWin32s();
  // No value is set aside for failure: even 0xFFFFFFFF is passed on as flags.
  for (uint32_t flags : {0u, 0x8u, 0x8008u, 0xFFFFFFFFu}) {
    comp.Script(11, flags);
    EXPECT_EQ(d.route->DvGetCommError(), flags);
  }
  EXPECT_EQ(plat.Calls(Op::DvGetCommError), 0u);
}

// ------------------------------------------------------------ Dcb16

TEST_F(Win32sTest, LineSettingsEditTheSixteenBitBlockAndCarryOnlyTheRate) {
  LoadOnWin32s();
  // Three fill patterns reveal which bits are forced. In byte 12 bit 7 is cleared and bit 1 set:
  // 0x81 & 0x7F = 0x01, then | 0x02 = 0x03. In byte 13 bits 5 and 6 are cleared: 0xFF becomes
  // 0x9F, while 0x81 has neither bit and stays as it is.
  struct Case {
    uint8_t fill;
    uint8_t byte12, byte13;
  } fills[] = {{0xFF, 0x7F, 0x9F}, {0x00, 0x02, 0x00}, {0x81, 0x03, 0x81}};
  for (const Case& f : fills) {
    for (int i = 0; i < 5; ++i) {
      std::memset(d.Win32s.Dcb16, f.fill, sizeof d.Win32s.Dcb16);
      Dcb dcb;
      std::memset(&dcb, 0xFF, sizeof dcb);  // every 32-bit flag set: none of them carries over
      // The block has room for 16 bits of the rate, so the high half set here must vanish. 9600 is
      // 0x2580, stored low byte first as 0x80 in byte 1 and 0x25 in byte 2.
      dcb.BaudRate = kRates[i] | 0xABCD0000u;
      comp.Script(7, 0);
      EXPECT_EQ(d.route->SetCommState(0x100, &dcb), 1);
      EXPECT_EQ(d.Win32s.Dcb16[1] | (d.Win32s.Dcb16[2] << 8), static_cast<int>(kRates[i])) << kRates[i];
      EXPECT_EQ(d.Win32s.Dcb16[12], f.byte12) << std::hex << int(f.fill);
      EXPECT_EQ(d.Win32s.Dcb16[13], f.byte13) << std::hex << int(f.fill);
      // The rest of the 28 bytes must keep the fill, because they hold what BuildCommDCB left
      // there and a change of rate must not lose it.
      for (int k = 0; k < 28; ++k)
        if (k != 1 && k != 2 && k != 12 && k != 13) {
          EXPECT_EQ(d.Win32s.Dcb16[k], f.fill) << "byte " << k;
        }
    }
  }
}

// ------------------------------------------------------------ port locking

TEST_F(Win32sTest, PortLockingReachesNoSwitchLibrary) {
  LoadOnWin32s();
  plat.stream_result = 7;
  // Both calls succeed on Win32s without asking the switch library, and locking leaves
  // ConfigLoaded at 0, so it does not count as loading the settings.
  EXPECT_EQ(d.LockComPort(), 1);
  EXPECT_EQ(d.UnLockComPort(), 1);
  EXPECT_TRUE(plat.stream_calls.empty());
  EXPECT_EQ(d.ConfigLoaded, 0);
}

// ------------------------------------------------------------ the library on the companion

TEST_F(Win32sTest, PortOpensThroughTheCompanionWithTheLineSettingsOfAnOrdinaryHost) {
  LoadOnWin32s();
  Configure("NONE", '-', 1);
  ASSERT_EQ(d.ApplyPortSettings(), 1) << int(d.LastError);
  ASSERT_EQ(plat.switch_calls.size(), 1u);
  // With the mode "NONE" the open goes by the relay route, operation 9; "INT" and "EXT" would use
  // operation 10.
  EXPECT_FALSE(plat.switch_calls[0].dv);
  EXPECT_EQ(plat.switch_calls[0].name, "COM1");
  EXPECT_EQ(plat.switch_calls[0].output, '-');
  EXPECT_EQ(plat.switch_calls[0].final_flag, 1);
  EXPECT_EQ(d.CurrentPort, 0);
  EXPECT_EQ(d.PortHandles[0], line0().handle);
  EXPECT_EQ(line0().in_queue, 1024u);
  EXPECT_EQ(line0().out_queue, 2048u);
  // Open, build the block from the definition text, apply it.
  std::vector<uint32_t> numbers;
  for (const auto& c : comp.calls) numbers.push_back(c.number);
  EXPECT_EQ(numbers, (std::vector<uint32_t>{9, 8, 7}));
  EXPECT_EQ(comp.calls[1].texts, (std::vector<std::string>{"COM1:9600,n,8,1"}));
  ASSERT_TRUE(line0().dcb_set);
  const Dcb& applied = line0().dcb;
  EXPECT_EQ(applied.BaudRate, 9600u);
  EXPECT_EQ(applied.ByteSize, 8);
  EXPECT_EQ(applied.Parity, 0);
  EXPECT_EQ(applied.StopBits, 0);
  EXPECT_EQ(dcb::DtrControl(applied), dcb::kDtrControlEnable);
  EXPECT_EQ(dcb::RtsControl(applied), dcb::kRtsControlDisable);
  EXPECT_EQ(applied.flags & (dcb::kOutxCtsFlow | dcb::kOutxDsrFlow | dcb::kOutX | dcb::kInX), 0u);

  // A later rate reaches the line through the same block.
  d.BaudIndex = 4;
  ASSERT_EQ(d.ApplyPortSettings(), 1);
  EXPECT_EQ(line0().dcb.BaudRate, 1200u);
  EXPECT_EQ(dcb::RtsControl(line0().dcb), dcb::kRtsControlDisable);

  // Bytes both ways, the queue counts, the discard and the close.
  const uint8_t frame[2] = {0xA5, 0xA5};
  EXPECT_EQ(d.WritePort(0, frame, 2), 2);
  EXPECT_EQ(line0().written, (Bytes{0xA5, 0xA5}));
  ComStat stat{};
  EXPECT_EQ(d.PortStatus(0, &stat), 0u);
  // The status is read right after the write, so both bytes are still waiting to leave.
  EXPECT_EQ(stat.cbOutQue, 2u);
  plat.Deliver(0, {'A', 'B', 'C'});
  EXPECT_EQ(d.PortStatus(0, &stat), 0u);
  EXPECT_EQ(stat.cbInQue, 3u);
  uint8_t in[2] = {};
  // Takes two of the three bytes and leaves 'C' behind, so that the discard below has something to
  // remove.
  EXPECT_EQ(d.ReadPort(0, in, 2), 2);
  EXPECT_EQ(in[0], 'A');
  EXPECT_EQ(d.DiscardInput(0), 0);
  EXPECT_TRUE(line0().rx.empty());
  plat.RaiseFlags(0, kCeFrame);
  EXPECT_EQ(d.PortStatus(0, &stat), kCeFrame);
  EXPECT_EQ(d.ClosePort(0), 0);
  EXPECT_FALSE(line0().open);
  ExpectEverySerialCallThroughCompanion();
}

TEST_F(Win32sTest, FailedOpensMapThroughTheCompanionCodes) {
  // The error set for the open crosses twice: the companion turns it into a negative code and the
  // driver turns that back into an error, from which LastError is chosen. The mode decides as
  // well: 0x20000003 ends as 200 under "EXT" but as 202 under "NONE", while 0x20000002 gives 217
  // under both.
  struct Case {
    const char* mode;
    uint32_t open_error;
    uint32_t dv_flags;
    uint8_t code;
  } cases[] = {
      {"EXT", 0x20000003u, 0, 200}, {"EXT", 0x20000002u, 0, 217}, {"INT", 0x20000007u, 0x8, 224},
      {"INT", 0x20000004u, 0, 201}, {"NONE", 0x20000002u, 0, 217},
      {"NONE", 0x20000003u, 0, 202},  // the relay route knows only -100 and -101
      {"NONE", 5, 0, 202},          {"INT", 0x20000001u, 0, 202},
  };
  for (const Case& c : cases) {
    // Each case gets its own platform and driver, so an arranged open failure or a leftover port
    // cannot reach the next one.
    SimPlatform p;
    p.version = kWin32sVersion;
    Companion k(p);
    k.Install();
    Driver x(p);
    x.LibraryEntry(kModule, kProcessAttach, nullptr);
    x.ConfigLoaded = 1;
    std::memcpy(x.PortName, "COM1", 5);
    x.SwitchOutput = '1';
    std::strcpy(x.SwitchMode, c.mode);
    p.NextOpen(kInvalidHandle, c.open_error);
    p.dv_flags = c.dv_flags;
    EXPECT_EQ(x.ApplyPortSettings(), 0) << c.mode << " " << std::hex << c.open_error;
    EXPECT_EQ(x.LastError, c.code) << c.mode << " " << std::hex << c.open_error;
    // After a failed open the current port must read as "none", the value that the waiting loops
    // and DrainInput accept as having no port.
    EXPECT_EQ(x.CurrentPort, -3);
  }
}

// A login that has to bring the box to the configured rate, with every
// serial call going through the thunk.
TEST_F(Win32sTest, LoginAndLogoutRunThroughTheThunk) {
  LoadOnWin32s();
  SmallBox box(1);  // the box listens at 9600 baud; the settings ask for 19200
  plat.Attach(0, &box);
  ASSERT_EQ(d.Login(5), 1) << int(d.LastError);
  EXPECT_EQ(d.LastError, 0);
  EXPECT_EQ(d.CurrentPort, 0);
  // The emulated box changes its rate only when traffic or polling reaches it after the 10 ms
  // delay, so this value also shows that the driver went on talking to it after the rate command.
  EXPECT_EQ(box.rate, 19200u);
  EXPECT_NE(std::find(box.opcodes.begin(), box.opcodes.end(), 166), box.opcodes.end());
  // The self-test query comes last, after the rate has been settled, so its answer confirms the
  // link at the new rate.
  EXPECT_EQ(box.opcodes.back(), 162);
  EXPECT_EQ(line0().rate, 19200u);
  // The login changed the rate on the way; both control lines still have to stand as they did
  // after the open.
  EXPECT_EQ(dcb::RtsControl(line0().dcb), dcb::kRtsControlDisable);
  EXPECT_EQ(dcb::DtrControl(line0().dcb), dcb::kDtrControlEnable);
  EXPECT_EQ(d.LoggedIn(5), 1);
  EXPECT_EQ(d.Logout(), 1);
  EXPECT_FALSE(line0().open);
  // One close for the whole session: bringing the box to another rate does not close and reopen
  // the port.
  EXPECT_EQ(comp.CallsOf(Companion::kClose).size(), 1u);
  ExpectEverySerialCallThroughCompanion();
}

// The whole library on the companion: login and device commands against
// the box emulator.
TEST_F(Win32sTest, DeviceCommandsRunThroughTheThunkAgainstTheBox) {
  LoadOnWin32s();
  BoxPeer box;
  plat.Attach(0, &box);
  ASSERT_EQ(d.Login(3), 1) << int(d.LastError);
  EXPECT_EQ(d.SetSelectedHI(1), 1) << int(d.LastError);
  int status = -1;
  EXPECT_EQ(d.GetSystemStatus(&status), 1) << int(d.LastError);
  char s1[64] = {}, s2[64] = {}, s3[64] = {}, s4[64] = {}, version[8] = {};
  EXPECT_EQ(d.GetSystemID(s1, s2, s3, s4, version), 1) << int(d.LastError);
  EXPECT_STREQ(version, "2.25");
  // The name is written and then read back from the box, so the round trip covers data in both
  // directions through the translated buffers.
  EXPECT_EQ(d.SetTalvoUserID("WIN32S"), 1) << int(d.LastError);
  char id[64] = {};
  EXPECT_EQ(d.GetTalvoUserID(id), 1) << int(d.LastError);
  EXPECT_STREQ(id, "WIN32S");
  EXPECT_EQ(d.Logout(), 1);
  // Checked after the logout so that the totals include the close.
  ExpectEverySerialCallThroughCompanion();
}

}  // namespace
}  // namespace tlv::sim
