// Over a real pseudo-terminal against the talvo-box program: the round-trip
// latency of three commands through the library (the public exports only)
// and through a raw baseline (a minimal program that writes the same frame
// on the same terminal and polls for the same reply), with the wire-time
// floor of each (10 bits a byte at the rate both ways, plus the emulator's
// processing time, taken from the emulator model itself); and the time of
// a login; the processor time the library spends while it waits (a
// 3000 ms wait, a login with a rate search, 1000 short transactions),
// from getrusage of this process alone; and the longest bitstream.
//
//   bench_pty latency BOX_PROGRAM RATE REPS
//   bench_pty login BOX_PROGRAM CONFIG_RATE [talvo-box options...]
//   bench_pty cpu BOX_PROGRAM [talvo-box options of the rate search...]
//   bench_pty long BOX_PROGRAM RATE
//   bench_pty network BOX_PROGRAM RATE REPS
//       the library's latency over RFC 2217 on loopback (talvo-box
//       --listen) against the same over the pseudo-terminal, and the
//       processor time while it waits on a network port
//   bench_pty calls BOX_PROGRAM N [raw]
//       N short transactions and nothing else (for strace -c)
//
// Each prints KEY=VALUE lines.  The box is started by the tests' launcher
// (tests/support/box_launcher.h): the settings folder is a fresh temporary
// one (XDG_CONFIG_HOME) whose TALVO.INI points COM1 at the box's link.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "box/box.h"
#include "support/box_launcher.h"
#include "talvo.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

double Us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n == 0 ? 0 : (n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2);
}

// ---------------------------------------------------------------- the box program

tlv::support::BoxLauncher* g_box = nullptr;  // stopped on the way out of a failure too

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_pty: %s\n", what.c_str());
  if (g_box != nullptr) g_box->Stop();
  std::exit(1);
}

// The box started with options, and its private settings folder (the
// library's XDG_CONFIG_HOME) whose TALVO.INI names the rate and, written by
// the box, the link.
void StartBox(tlv::support::BoxLauncher& box, int rate, const std::vector<std::string>& options) {
  g_box = &box;
  if (box.folder().empty()) Die("no settings folder");
  const std::string settings = "[Settings]\nLanguageWIN=TALVOWIN.UK\nCOMPort=COM1\nSwPort=NONE\nDorvaneSwitch=NONE\n";
  if (!box.WriteSettings(settings + "Baudrate=" + std::to_string(rate) + "\n")) Die("settings file");
  const std::string failed = box.Start(options);
  if (!failed.empty()) Die("talvo-box did not start: " + failed);
  box.UseFolder();
}

// ---------------------------------------------------------------- frames

Bytes Frame(std::initializer_list<int> bytes) {
  Bytes f;
  uint8_t sum = 0;
  for (int b : bytes) {
    f.push_back(static_cast<uint8_t>(b));
    sum = static_cast<uint8_t>(sum + b);
  }
  f.push_back(sum);
  return f;
}

// The large bitstream: 3912 bits (489 bytes, a frame of 499 bytes, the
// largest that is written again after a failed write), at every rate: the
// write lasts the frame's wire time (4.2 s at 1200 baud), and only then
// does the wait for the acknowledgement start.
int Bits(uint32_t) { return 3912; }

const Bytes& BitstreamBlock() {
  static const Bytes b((3912 + 7) / 8, 0x5A);
  return b;
}

Bytes BitstreamFrame(int bits, const Bytes& block = BitstreamBlock()) {
  const size_t n = static_cast<size_t>(bits + 7) / 8;
  Bytes f(9 + n);
  const uint8_t head[9] = {98, 1, 0x02, 0x03, 0x04, 0x05, 6, static_cast<uint8_t>(bits >> 8),
                           static_cast<uint8_t>(bits & 0xFF)};
  std::copy(head, head + 9, f.begin());
  std::copy(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n), f.begin() + 9);
  uint8_t sum = 0;
  for (uint8_t b : f) sum = static_cast<uint8_t>(sum + b);
  f.push_back(sum);
  return f;
}

struct Command {
  const char* name;
  Bytes frame;
  size_t reply_len;
};

std::vector<Command> Commands(uint32_t rate) {
  return {{"short", Frame({76, 200}), 1}, {"data", Frame({161}), 3}, {"bitstream", BitstreamFrame(Bits(rate)), 1}};
}

// The floor of one command at a rate: its bytes leave back to back, the box
// takes its processing time, its answer comes back at the same rate.  The
// emulator model tells when the last byte of the answer is complete.
double FloorUs(const Bytes& frame, uint32_t rate) {
  talvo_box::Options o;
  o.initial_rate = rate;
  talvo_box::Box box(o);
  const uint64_t t0 = 1'000'000, byte_us = 10'000'000ull / rate;
  // The bitstream needs room in the box's output buffer.
  uint64_t t = t0;
  const Bytes alloc = Frame({138, 0x20, 0x00});
  for (uint8_t b : alloc) box.OnByte(b, t += byte_us, rate);
  talvo_box::TxByte x{};
  t += 1'000'000;
  while (box.Poll(t, &x)) {
  }
  const uint64_t start = t;
  for (uint8_t b : frame) box.OnByte(b, t += byte_us, rate);
  uint64_t last = 0;
  for (uint64_t now = t; now < t + 60'000'000; now += 10) {
    box.AdvanceTo(now);
    const uint64_t next = box.NextEventUs();
    if (next == UINT64_MAX) {
      if (last != 0) break;
      continue;
    }
    now = std::max(now, next);
    while (box.Poll(now, &x)) last = x.done_us;
  }
  return static_cast<double>(last - start);
}

// ---------------------------------------------------------------- the raw baseline

int OpenRaw(const std::string& link, uint32_t rate) {
  const int fd = open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) Die("open " + link);
  termios t{};
  tcgetattr(fd, &t);
  cfmakeraw(&t);
  const speed_t sp = rate == 1200 ? B1200 : rate == 2400 ? B2400 : rate == 4800 ? B4800 : rate == 9600 ? B9600 : B19200;
  cfsetispeed(&t, sp);
  cfsetospeed(&t, sp);
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  tcsetattr(fd, TCSANOW, &t);
  tcflush(fd, TCIOFLUSH);
  return fd;
}

// Writes the frame and polls until `len` reply bytes have come; returns the
// time taken, or -1 after 30 s without them.
double RawCall(int fd, const Bytes& frame, size_t len) {
  const auto t0 = Clock::now();
  size_t off = 0;
  while (off < frame.size()) {
    const ssize_t w = write(fd, frame.data() + off, frame.size() - off);
    if (w > 0) off += static_cast<size_t>(w);
  }
  size_t got = 0;
  uint8_t buf[64];
  while (got < len) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 30'000) <= 0) return -1;
    const ssize_t r = read(fd, buf, sizeof buf);
    if (r > 0) got += static_cast<size_t>(r);
  }
  return Us(Clock::now() - t0);
}

// ---------------------------------------------------------------- modes

// The library's median latency of the three commands at rate, logged in
// to the box the settings lead to.
void LibraryLatency(uint32_t rate, int reps, double out_us[3]) {
  if (Login(1) != 1) Die("Login failed with " + std::to_string(GetLastTalvoError()));
  if (AllocateOutputBuffer(8192) != 1) Die("AllocateOutputBuffer failed");
  BitstreamRecord rec{1, 0x0203, 0x0405, 6, static_cast<unsigned short>(Bits(rate)),
                      const_cast<unsigned char*>(BitstreamBlock().data())};
  int status = 0;
  const std::vector<std::function<int()>> lib = {[] { return SetOutputVoltage(200); },
                                                 [&] { return GetSystemStatus(&status); },
                                                 [&] { return SetOutputBitStream(&rec); }};
  for (size_t c = 0; c < lib.size(); ++c) {
    std::vector<double> us;
    for (int i = 0; i < reps + 1; ++i) {
      if (c == 2 && ClearOutputBuffer() != 1) Die("ClearOutputBuffer failed");
      const auto t0 = Clock::now();
      if (lib[c]() != 1) Die("command " + std::to_string(c) + " failed with " + std::to_string(GetLastTalvoError()));
      if (i > 0) us.push_back(Us(Clock::now() - t0));  // the first call warms up
    }
    out_us[c] = Median(us);
  }
  Logout();
}

int Latency(const std::string& box_program, uint32_t rate, int reps) {
  tlv::support::BoxLauncher box(box_program);
  StartBox(box, static_cast<int>(rate), {"--rate", std::to_string(rate)});
  const std::string& link = box.link();

  // Through the library.
  double lib_us[3];
  LibraryLatency(rate, reps, lib_us);

  // The raw baseline, on the same terminal with the same box.
  const std::vector<Command> cmds = Commands(rate);
  std::vector<double> raw_us[3];
  const int fd = OpenRaw(link, rate);
  const Bytes clear = Frame({97});
  for (size_t c = 0; c < cmds.size(); ++c) {
    for (int i = 0; i < reps + 1; ++i) {
      if (c == 2 && RawCall(fd, clear, 1) < 0) Die("raw ClearOutputBuffer got no answer");
      const double us = RawCall(fd, cmds[c].frame, cmds[c].reply_len);
      if (us < 0) Die(std::string("raw ") + cmds[c].name + " got no answer");
      if (i > 0) raw_us[c].push_back(us);
    }
  }
  close(fd);

  for (size_t c = 0; c < cmds.size(); ++c) {
    const std::string key = std::string(cmds[c].name) + "_" + std::to_string(rate);
    std::printf("lat_%s_lib_us=%.0f\n", key.c_str(), lib_us[c]);
    std::printf("lat_%s_raw_us=%.0f\n", key.c_str(), Median(raw_us[c]));
    std::printf("lat_%s_floor_us=%.0f\n", key.c_str(), FloorUs(cmds[c].frame, rate));
    std::printf("lat_%s_bytes=%zu+%zu\n", key.c_str(), cmds[c].frame.size(), cmds[c].reply_len);
  }
  return 0;
}

int LoginTime(const std::string& box_program, int config_rate, std::vector<std::string> options) {
  tlv::support::BoxLauncher box(box_program);
  StartBox(box, config_rate, options);
  const auto t0 = Clock::now();
  const int ok = Login(1);
  const double ms = Us(Clock::now() - t0) / 1000.0;
  const int code = GetLastTalvoError();
  char settings[16] = {};
  GetComSettings(settings);
  Logout();
  std::printf("login_ok=%d\nlogin_code=%d\nlogin_ms=%.1f\nlogin_settings=%s\n", ok, code, ms, settings);
  return ok == 1 ? 0 : 1;
}

// CPU time (user + system) of this process alone, in milliseconds; the
// emulator is another process and does not count.
double CpuMs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// The system part of CpuMs.
double SystemMs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_stime.tv_sec * 1e3 + u.ru_stime.tv_usec / 1e3;
}

// Prints KEY_cpu_ms (KEY_sys_ms of it in the kernel), KEY_wall_ms and the
// result of one timed call.
int Timed(const char* key, const std::function<int()>& f) {
  const double c0 = CpuMs(), s0 = SystemMs();
  const auto t0 = Clock::now();
  const int ok = f();
  const double wall = Us(Clock::now() - t0) / 1000.0, cpu = CpuMs() - c0, sys = SystemMs() - s0;
  std::printf("%s_ok=%d\n%s_cpu_ms=%.2f\n%s_sys_ms=%.2f\n%s_wall_ms=%.1f\n", key, ok, key, cpu, key, sys, key, wall);
  return ok;
}

// The processor time the library's waits cost: a 3000 ms wait (SystemReset),
// a login that searches the rates (talvo-box options given), and 1000 short
// transactions at 19200 baud.
int CpuWhileWaiting(const std::string& box_program, std::vector<std::string> search_options) {
  {
    tlv::support::BoxLauncher box(box_program);
    StartBox(box, 19200, {"--rate", "19200"});
    if (Login(1) != 1) Die("Login failed with " + std::to_string(GetLastTalvoError()));
    Timed("reset", [] { return SystemReset(); });
    Timed("short1000", [] {
      int ok = 1;
      for (int i = 0; i < 1000; ++i) ok &= SetOutputVoltage(200 + i % 50);
      return ok;
    });
    Logout();
    // The same 1000 frames from a minimal program on the same terminal:
    // what the terminal itself costs the caller.
    const int fd = OpenRaw(box.link(), 19200);
    Timed("raw1000", [fd] {
      for (int i = 0; i < 1000; ++i)
        if (RawCall(fd, Frame({76, 200 + i % 50}), 1) < 0) return 0;
      return 1;
    });
    close(fd);
  }
  tlv::support::BoxLauncher box(box_program);
  StartBox(box, 19200, search_options);
  Timed("search", [] { return Login(1); });
  Logout();
  return 0;
}

// The longest bitstream the exports take, 8192 data bytes (65535 bits), at
// 19200 baud: the library's time against the wire floor.
int LongFrame(const std::string& box_program, uint32_t rate) {
  tlv::support::BoxLauncher box(box_program);
  StartBox(box, static_cast<int>(rate), {"--rate", std::to_string(rate)});
  const std::string com = "COM1," + std::to_string(rate);
  if (SetComSettings(com.c_str(), 0) != 1 || Login(1) != 1)
    Die("Login failed with " + std::to_string(GetLastTalvoError()));
  if (AllocateOutputBuffer(8192) != 1) Die("AllocateOutputBuffer failed");
  const Bytes block(8192, 0x5A);
  BitstreamRecord rec{1, 0x0203, 0x0405, 6, 65535, const_cast<unsigned char*>(block.data())};
  const double c0 = CpuMs();
  const auto t0 = Clock::now();
  const int ok = SetOutputBitStream(&rec);
  const double us = Us(Clock::now() - t0), cpu = CpuMs() - c0;
  const int code = GetLastTalvoError();
  Logout();
  std::printf("long_ok=%d\nlong_code=%d\nlong_lib_us=%.0f\nlong_cpu_ms=%.2f\nlong_floor_us=%.0f\nlong_bytes=%zu+1\n", ok,
              code, us, cpu, FloorUs(BitstreamFrame(65535, block), rate), BitstreamFrame(65535, block).size());
  return ok == 1 ? 0 : 1;
}

}  // namespace

// Over RFC 2217 on loopback against the pseudo-terminal, the same box
// program and commands; then the processor time while waiting on the
// network port (a 3000 ms wait, 1000 short transactions).
int Network(const std::string& box_program, uint32_t rate, int reps) {
  double pty_us[3] = {}, net_us[3] = {};
  const std::vector<std::string> options = {"--rate", std::to_string(rate)};
  {
    tlv::support::BoxLauncher box(box_program);
    StartBox(box, static_cast<int>(rate), options);
    LibraryLatency(rate, reps, pty_us);
  }
  tlv::support::BoxLauncher box(box_program);
  box.set_listen("127.0.0.1:0");
  StartBox(box, static_cast<int>(rate), options);
  LibraryLatency(rate, reps, net_us);
  const std::vector<Command> cmds = Commands(rate);
  for (size_t c = 0; c < cmds.size(); ++c) {
    const std::string key = std::string(cmds[c].name) + "_" + std::to_string(rate);
    std::printf("net_%s_pty_us=%.0f\nnet_%s_rfc2217_us=%.0f\nnet_%s_bytes=%zu+%zu\n", key.c_str(), pty_us[c],
                key.c_str(), net_us[c], key.c_str(), cmds[c].frame.size(), cmds[c].reply_len);
  }
  if (Login(1) != 1) Die("Login over RFC 2217 failed with " + std::to_string(GetLastTalvoError()));
  Timed("net_reset", [] { return SystemReset(); });
  Timed("net_short1000", [] {
    int ok = 1;
    for (int i = 0; i < 1000; ++i) ok &= SetOutputVoltage(200 + i % 50);
    return ok;
  });
  Logout();
  return 0;
}

// N short transactions at 19200 baud after the login, by the library or
// (raw) as the same frames from a minimal program, and nothing else: run
// under strace -c with N and with 0, the difference over N is the system
// calls of one call.
int Calls(const std::string& box_program, int n, bool raw) {
  tlv::support::BoxLauncher box(box_program);
  StartBox(box, 19200, {"--rate", "19200"});
  if (raw) {
    const int fd = OpenRaw(box.link(), 19200);
    for (int i = 0; i < n; ++i)
      if (RawCall(fd, Frame({76, 200 + i % 50}), 1) < 0) Die("the raw call failed");
    close(fd);
    return 0;
  }
  if (Login(1) != 1) Die("Login failed with " + std::to_string(GetLastTalvoError()));
  for (int i = 0; i < n; ++i)
    if (SetOutputVoltage(200 + i % 50) != 1) Die("SetOutputVoltage failed with " + std::to_string(GetLastTalvoError()));
  Logout();
  return 0;
}

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "calls") == 0)
    return Calls(argv[2], std::atoi(argv[3]), argc >= 5 && std::strcmp(argv[4], "raw") == 0);
  if (argc >= 3 && std::strcmp(argv[1], "cpu") == 0)
    return CpuWhileWaiting(argv[2], std::vector<std::string>(argv + 3, argv + argc));
  if (argc >= 4 && std::strcmp(argv[1], "long") == 0)
    return LongFrame(argv[2], static_cast<uint32_t>(std::atoi(argv[3])));
  if (argc >= 5 && std::strcmp(argv[1], "latency") == 0)
    return Latency(argv[2], static_cast<uint32_t>(std::atoi(argv[3])), std::atoi(argv[4]));
  if (argc >= 5 && std::strcmp(argv[1], "network") == 0)
    return Network(argv[2], static_cast<uint32_t>(std::atoi(argv[3])), std::atoi(argv[4]));
  if (argc >= 4 && std::strcmp(argv[1], "login") == 0)
    return LoginTime(argv[2], std::atoi(argv[3]), std::vector<std::string>(argv + 4, argv + argc));
  std::fprintf(stderr,
               "usage: bench_pty latency BOX_PROGRAM RATE REPS\n"
               "       bench_pty login BOX_PROGRAM CONFIG_RATE [talvo-box options...]\n"
               "       bench_pty cpu BOX_PROGRAM [talvo-box options of the rate search...]\n"
               "       bench_pty long BOX_PROGRAM RATE\n"
               "       bench_pty network BOX_PROGRAM RATE REPS\n"
               "       bench_pty calls BOX_PROGRAM N [raw]\n");
  return 2;
}
