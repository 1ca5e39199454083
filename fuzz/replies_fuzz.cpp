// The fuzzer plays the box: every frame the driver writes is answered with
// the next segment of the input, and the driver runs a chosen list of
// exports (every device export, login, logout and a change of the port
// settings) against those answers.
//
// Input: [options] [count] [count export selectors] then segments, each a
// length byte and that many reply bytes.  Options: bit 0 logs in first
// (else the port is open as after a login), bit 1 logging on, bit 2 the
// log in hexadecimal, bit 3 the delayed log.
//
// Invariants: every export returns 0 or 1, no output argument is written
// beyond its size, the error text of the code left behind fits its buffer,
// and the driver's own buffers stay terminated.
#include "harness.h"
#include "support/all_exports.h"

using namespace tlv;
using tlv::fuzz::Fail;

namespace {

constexpr int kExtra = 4;  // Login, Logout, SetComSettings, LoggedIn
constexpr const char* kLog = "C:\\TALVO\\DX.LOG";

int CallExtra(Driver& d, int k) {
  switch (k) {
    case 0: return d.Login(1);
    case 1: return d.Logout();
    case 2: return d.SetComSettings("COM1,9600", 0);
    default: return d.LoggedIn(1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Reader r(data, size);
  const uint8_t options = r.Byte();
  const int count = r.Byte() % 12 + 1;
  std::vector<uint8_t> selectors = r.Take(static_cast<std::size_t>(count));

  sim::SimPlatform plat;
  plat.tick_step_us = 5000;  // coarse ticks: waits cost few polls
  // A small language file: the texts with the line error flags and the fallback.
  plat.PutFile("C:\\TALVO\\TALVOWIN.UK",
               "[ERRORS]\r\nError201=Write failed, flags %08lX.\r\nError213=No reply, flags %lu.\r\n"
               "Error255=Error\r\n");
  sim::ScriptPeer peer;
  while (!r.Empty()) {
    const uint8_t len = r.Byte();
    peer.Then(r.Take(len), 200);
  }
  plat.Attach(0, &peer);

  Driver d(plat);
  sweep::Outs outs;
  sweep::Ins ins;
  if ((options & 1) != 0) {
    plat.PutFile("TALVO.INI", "[Settings]\r\nCOMPort=COM1\r\nBaudrate=19200\r\n");
    const int res = d.Login(1);
    if (res != 0 && res != 1) Fail("Login result out of range");
  } else {
    fuzz::OpenPort(plat, d);
  }
  if ((options & 2) != 0) {
    std::memcpy(d.LogFileName, kLog, std::strlen(kLog) + 1);
    d.HexLogOn = (options & 4) != 0;
    d.DelayedLogOn = (options & 8) != 0;
  }

  for (uint8_t s : selectors) {
    const int k = s % (sweep::kExportCount + kExtra);
    const int res = k < sweep::kExportCount ? sweep::kExports[k].call(d, outs, ins)
                                            : CallExtra(d, k - sweep::kExportCount);
    const char* name = k < sweep::kExportCount ? sweep::kExports[k].name : "login/logout/settings";
    if (res != 0 && res != 1) Fail("result out of range:", name);
    if (!outs.Intact()) Fail("output argument written beyond its size:", name);
    if (d.FrameLength < 0 || d.FrameLength > kFrameStore) Fail("frame length out of range:", name);
    if (res == 0) {
      const char* text = d.GetErrorString(d.LastError);
      if (text != d.ErrorText) Fail("error text not in the result buffer");
      fuzz::CheckTerminated(d.ErrorText, sizeof d.ErrorText, "ErrorText");
    }
  }
  fuzz::CheckTerminated(d.PortName, sizeof d.PortName, "PortName");
  fuzz::CheckTerminated(d.LanguageFile, sizeof d.LanguageFile, "LanguageFile");
  if (d.BaudIndex > 4) Fail("rate index out of range");
  (void)d.Logout();
  return 0;
}
