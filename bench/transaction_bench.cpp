// The driver's own cost per transaction: a logged-in driver on a platform
// where the box answers at once (instant_platform.h), three kinds of
// transaction: a short command (SetOutputVoltage: 3 bytes out, 1 back), a
// data command (GetSystemStatus: 2 out, 3 back) and a large bitstream
// (SetOutputBitStream of 3912 bits: a frame of 499 bytes).
//
//   bench_transaction [Google Benchmark flags]   time per call
//   bench_transaction --facts                    allocations per transaction, state size
//   bench_transaction --loop KIND N              N transactions in tlv_bench_loop (for callgrind)
//
// The floor of each: the same frame written and its reply read straight
// through the platform (KIND raw-short, raw-data, raw-bitstream), the least
// any driver has to do for it.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "driver/driver.h"
#include "instant_platform.h"

// ---------------------------------------------------------------- counting allocator

namespace {
std::atomic<uint64_t> g_allocations{0};
}

// The replacements pair malloc with free themselves; GCC's check of
// new/delete pairs sees through them and warns wrongly.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n != 0 ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n != 0 ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

// ---------------------------------------------------------------- the session

namespace {

using tlv::Driver;
using tlv::bench::InstantPlatform;

enum Kind { kShort, kData, kBitstream, kRawShort, kRawData, kRawBitstream, kKinds };
const char* const kKindNames[kKinds] = {"short", "data", "bitstream", "raw-short", "raw-data", "raw-bitstream"};

struct Session {
  InstantPlatform* plat = new InstantPlatform;
  Driver* d = new Driver(*plat);
  std::vector<unsigned char> block = std::vector<unsigned char>(489, 0x5A);
  BitstreamRecord big{1, 0x0203, 0x0405, 6, 3912, nullptr};
  int status = 0;
  // The frames of the three commands and the length of each reply.
  std::vector<uint8_t> frames[3];
  uint32_t reply_len[3] = {1, 3, 1};

  Session() {
    big.Data = block.data();
    frames[0] = {76, 200, static_cast<uint8_t>(76 + 200)};
    frames[1] = {161, 161};
    frames[2] = {98, 1, 0x02, 0x03, 0x04, 0x05, 6, 3912 >> 8, 3912 & 0xFF};
    frames[2].insert(frames[2].end(), block.begin(), block.end());
    uint8_t sum = 0;
    for (uint8_t b : frames[2]) sum = static_cast<uint8_t>(sum + b);
    frames[2].push_back(sum);
    if (d->Login(1) != 1 || d->AllocateOutputBuffer(8192) != 1) {
      std::fprintf(stderr, "bench: the login on the instant platform failed (%d)\n", d->LastError);
      std::exit(1);
    }
    for (int k = 0; k < kRawShort; ++k) (void)Run(static_cast<Kind>(k));  // fills the reply table
  }
  int Run(Kind k) {
    switch (k) {
      case kShort: return d->SetOutputVoltage(200);
      case kData: return d->GetSystemStatus(&status);
      case kBitstream: return d->SetOutputBitStream(&big);
      default: return Raw(k - kRawShort);
    }
  }
  // One write of the frame, then reads until the reply is in.
  int Raw(int c) {
    const tlv::Handle h = d->PortHandles[0];
    uint32_t n = 0;
    plat->WriteFile(h, frames[c].data(), static_cast<uint32_t>(frames[c].size()), &n);
    uint8_t reply[8];
    uint32_t got = 0;
    while (got < reply_len[c]) {
      uint32_t r = 0;
      if (!plat->ReadFile(h, reply + got, reply_len[c] - got, &r)) return 0;
      got += r;
    }
    return 1;
  }
};

Session& S() {
  static Session* s = new Session;
  return *s;
}

void BM_Transaction(benchmark::State& state) {
  Session& s = S();
  const Kind k = static_cast<Kind>(state.range(0));
  for (auto _ : state) {
    if (s.Run(k) != 1) {
      state.SkipWithError("the transaction failed");
      break;
    }
  }
  state.SetLabel(kKindNames[k]);
}
BENCHMARK(BM_Transaction)->Arg(kShort)->Arg(kData)->Arg(kBitstream)->Arg(kRawShort)->Arg(kRawData)->Arg(kRawBitstream);

}  // namespace

// The loop callgrind counts (--toggle-collect=tlv_bench_loop).
extern "C" __attribute__((noinline)) int tlv_bench_loop(int kind, int n) {
  int ok = 0;
  for (int i = 0; i < n; ++i) ok += S().Run(static_cast<Kind>(kind));
  return ok;
}

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--facts") == 0) {
    Session& s = S();
    const int n = 1000;
    for (int k = 0; k < kRawShort; ++k) {
      const uint64_t a0 = g_allocations.load(), p0 = s.plat->allocations, e0 = s.plat->emulator_calls;
      int ok = 0;
      for (int i = 0; i < n; ++i) ok += s.Run(static_cast<Kind>(k));
      const uint64_t a = g_allocations.load() - a0, p = s.plat->allocations - p0, e = s.plat->emulator_calls - e0;
      std::printf("alloc_%s=%.3f\n", kKindNames[k], static_cast<double>(a + p) / n);
      std::printf("ok_%s=%d\n", kKindNames[k], ok == n ? 1 : 0);
      if (e != 0) std::printf("warning_%s=the emulator was asked %llu times\n", kKindNames[k],
                              static_cast<unsigned long long>(e));
    }
    std::printf("driver_state_bytes=%zu\n", sizeof(Driver));
    std::printf("log_ring_bytes=%d\n", tlv::kRingSize);
    std::printf("frame_store_bytes=%d\n", tlv::kFrameStore);
    return 0;
  }
  if (argc >= 4 && std::strcmp(argv[1], "--loop") == 0) {
    int kind = 0;
    while (kind < kKinds && std::strcmp(argv[2], kKindNames[kind]) != 0) ++kind;
    if (kind == kKinds) return 2;
    (void)S();  // login and warm-up outside the counted loop
    const int n = std::atoi(argv[3]);
    return tlv_bench_loop(kind, n) == n ? 0 : 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
