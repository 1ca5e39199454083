// The round trip from the box to an instrument model program: one data
// transfer event (8 bits out, 8 awaited) answered over JSON Lines, timed
// on the monotonic clock, many times over; prints the median and the 99th
// percentile in microseconds (key=value lines for scripts/bench).
//
//   bench_instrument 'python3 -m talvo.run_instrument examples/instrument/memory_instrument.py:MemoryInstrument' 2000
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "box/box.h"
#include "box/instrument.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_instrument COMMAND COUNT\n");
    return 2;
  }
  talvo_box::ExternalOptions x;
  x.command = argv[1];
  x.timeout_ms = 5000;
  std::string error;
  auto model = talvo_box::StartExternal(x, &error);
  if (model == nullptr) {
    std::fprintf(stderr, "bench_instrument: %s\n", error.c_str());
    return 1;
  }
  const int count = std::atoi(argv[2]);
  model->Power(0, 0, true);
  talvo_box::BitBuffer out, answer;
  out.Allocate(4);
  answer.Allocate(64);
  const uint8_t frame[3] = {0x52, 0x00, 0x01};  // the example's read of one byte
  out.Append(frame, 24);
  std::vector<double> us;
  int answered = 0;
  for (int i = 0; i < count; ++i) {
    talvo_box::TransferEvent e;
    e.t_us = 1000u * static_cast<uint64_t>(i);
    e.output = true;
    e.out = &out;
    e.out_bits = 24;
    e.input = true;
    e.in_bits = 8;
    talvo_box::TransferAnswer a;
    answer.Clear();
    a.bits = &answer;
    const auto t0 = std::chrono::steady_clock::now();
    model->Transfer(e, &a);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    answered += a.answered ? 1 : 0;
  }
  std::sort(us.begin(), us.end());
  std::printf("instrument_rt_median_us=%.1f\ninstrument_rt_p99_us=%.1f\ninstrument_rt_answered=%d\ninstrument_rt_count=%d\n",
              us[us.size() / 2], us[us.size() * 99 / 100], answered, count);
  return answered == count ? 0 : 1;
}
