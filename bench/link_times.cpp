// Login and rate-search times on the virtual clock (the simulated line with
// the box emulator), each against the sum of the waits the link rules
// impose: a reply time-out for every ping and ASCII command that gets no
// answer, at least 20 ms for every input drain, 100 ms after every
// acknowledged rate command, 2500 ms for every fallback, plus the wire time
// of every byte both ways and the emulator's processing time.
//
//   bench_link                  the configured-rate login and the worst case
//                               of every box start rate, highest rate and failed change
//   bench_link RATE MAX FAIL    one box: start rate, highest rate, failing rate changes
//
// Prints KEY=VALUE lines; the box configuration of the worst case is given
// as talvo-box options, so that it can be repeated over a pseudo-terminal.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "sim/box_peer.h"
#include "sim/sim_platform.h"

namespace {

using tlv::Driver;

// The simulated platform, recording the time of every write.
class TimedPlatform : public tlv::sim::SimPlatform {
 public:
  std::vector<uint64_t> write_us;
  int WriteFile(tlv::Handle h, const void* buffer, uint32_t n, uint32_t* written) override {
    write_us.push_back(now_us);
    return SimPlatform::WriteFile(h, buffer, n, written);
  }
};

struct Result {
  int ok = 0;
  int code = 0;
  int baud_index = 0;
  double ms = 0;        // the login on the virtual clock
  double waits_ms = 0;  // the sum of the imposed waits
  int pings = 0, silent_pings = 0, rate_commands = 0, ascii = 0, silent_ascii = 0, drains = 0, fallbacks = 0;
  double wire_ms = 0, box_ms = 0;
};

Result Run(uint32_t rate, uint32_t max_rate, uint32_t fail_changes) {
  TimedPlatform plat;
  plat.tick_step_us = 20;  // fine ticks: the time measured is the waits', not the clock's grain
  talvo_box::Options o;
  o.initial_rate = rate;
  o.max_rate = max_rate;
  o.fail_rate_changes = fail_changes;
  tlv::sim::BoxPeer box(o);
  plat.Attach(0, &box);
  plat.PutFile("TALVO.INI",
               "[Settings]\r\nLanguageWIN=TALVOWIN.UK\r\nCOMPort=COM1\r\nSwPort=NONE\r\nDorvaneSwitch=NONE\r\n"
               "Baudrate=19200\r\n");
  Driver d(plat);
  d.EnsureConfigLoaded();
  const uint64_t t0 = plat.now_us;
  Result r;
  r.ok = d.Login(1);
  r.code = d.LastError;
  r.baud_index = d.BaudIndex;
  r.ms = static_cast<double>(plat.now_us - t0) / 1000.0;

  // What went over the line.
  const auto& line = plat.lines[0];
  for (size_t i = 0; i < line.writes.size(); ++i) {
    const std::vector<uint8_t>& w = line.writes[i];
    const double byte_ms = 10000.0 / line.write_rates[i];
    r.wire_ms += byte_ms * static_cast<double>(w.size());
    if (w.size() == 2 && w[0] == 0xA5) ++r.pings;
    if (w.size() == 10 && w[2] == '@') ++r.ascii;
    if (w.size() == 3 && w[0] == 166) ++r.rate_commands;
    if (i > 0 && plat.write_us[i] - plat.write_us[i - 1] >= 2'500'000) ++r.fallbacks;
  }
  int answered_pings = 0, answered_ascii = 0, acked_rates = 0;
  for (const talvo_box::FrameRecord& f : box.box.Frames()) {
    if (f.reply.empty()) continue;
    r.wire_ms += 10000.0 / f.rate * static_cast<double>(f.reply.size());
    r.box_ms += o.processing_us / 1000.0;
    if (f.bytes.size() >= 1 && f.bytes[0] == '@') ++answered_ascii;
    else if (f.bytes.size() == 2 && f.bytes[0] == 0xA5 && f.reply[0] == 'A') ++answered_pings;
    else if (f.bytes.size() == 3 && f.bytes[0] == 166 && f.reply[0] == 'A') ++acked_rates;
  }
  r.silent_pings = r.pings - answered_pings;
  if (r.silent_pings < 0) r.silent_pings = 0;
  r.silent_ascii = r.ascii - answered_ascii;
  if (r.silent_ascii < 0) r.silent_ascii = 0;
  // Every input drain sets the port's time-outs once (as does the opening
  // of the port and the discard after each acknowledged rate command).
  int opens = 0;
  for (const auto& c : plat.switch_calls) opens += c.final_flag == 1 ? 1 : 0;
  r.drains = line.timeouts_set - opens - acked_rates;
  if (r.drains < 0) r.drains = 0;
  r.waits_ms = 200.0 * (r.silent_pings + r.silent_ascii) + 20.0 * r.drains + 100.0 * acked_rates +
               2500.0 * r.fallbacks + r.wire_ms + r.box_ms;
  return r;
}

void Print(const char* key, const Result& r, uint32_t rate, uint32_t max_rate, uint32_t fail) {
  std::printf("%s_ok=%d\n%s_code=%d\n%s_virtual_ms=%.1f\n%s_waits_ms=%.1f\n", key, r.ok, key, r.code, key, r.ms, key,
              r.waits_ms);
  std::printf("%s_box=--rate %u --max-rate %u --fail-rate-changes %u\n", key, rate, max_rate, fail);
  std::printf("%s_settled=%s\n", key, tlv::kRateTexts[r.baud_index]);
  std::printf("%s_counts=pings %d (%d silent), ascii %d (%d silent), rate commands %d, drains %d, fallbacks %d, "
              "wire %.1f ms\n",
              key, r.pings, r.silent_pings, r.ascii, r.silent_ascii, r.rate_commands, r.drains, r.fallbacks, r.wire_ms);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4) {
    const uint32_t rate = static_cast<uint32_t>(std::atoi(argv[1])), max_rate = static_cast<uint32_t>(std::atoi(argv[2])),
                   fail = static_cast<uint32_t>(std::atoi(argv[3]));
    Print("one", Run(rate, max_rate, fail), rate, max_rate, fail);
    return 0;
  }
  Print("configured", Run(19200, 19200, 0), 19200, 19200, 0);
  // The worst case: every start rate, every highest rate at or above it,
  // with and without a failing first rate change.
  Result worst;
  uint32_t wr = 0, wm = 0, wf = 0;
  for (uint32_t rate : tlv::kRates)
    for (uint32_t max_rate : tlv::kRates) {
      if (max_rate < rate) continue;
      for (uint32_t fail = 0; fail <= 1; ++fail) {
        const Result r = Run(rate, max_rate, fail);
        if (r.ok == 1 && r.ms > worst.ms) {
          worst = r;
          wr = rate, wm = max_rate, wf = fail;
        }
      }
    }
  Print("worst", worst, wr, wm, wf);
  return 0;
}
