// talvo-box: the emulated box on a pseudo-terminal.  The PC side opens the
// published slave end like a serial port; the rate it sets there with the
// terminal settings is the rate its bytes travel at, and the box's answers
// reach it only when it listens at the box's rate.  See docs/box.md.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "box/box.h"
#include "box/replay.h"

namespace {

volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

uint64_t NowUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

struct SpeedRate {
  speed_t speed;
  uint32_t rate;
};
const SpeedRate kSpeeds[] = {
    {B50, 50},       {B75, 75},         {B110, 110},       {B134, 134},       {B150, 150},
    {B200, 200},     {B300, 300},       {B600, 600},       {B1200, 1200},     {B1800, 1800},
    {B2400, 2400},   {B4800, 4800},     {B9600, 9600},     {B19200, 19200},   {B38400, 38400},
    {B57600, 57600}, {B115200, 115200}, {B230400, 230400},
};

uint32_t RateOf(speed_t s) {
  for (const SpeedRate& e : kSpeeds)
    if (e.speed == s) return e.rate;
  return 0;
}

speed_t SpeedOf(uint32_t rate) {
  for (const SpeedRate& e : kSpeeds)
    if (e.rate == rate) return e.speed;
  return B19200;
}

// The rate the PC side has set on the terminal (0 when it is unreadable).
uint32_t ClientRate(int fd) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return 0;
  return RateOf(cfgetospeed(&t));
}

void Usage(FILE* f) {
  std::fputs(
      "usage: talvo-box --link PATH [options]\n"
      "Runs the emulated TALVO box on a pseudo-terminal whose slave end PATH links to.\n"
      "Prints \"ready PATH /dev/pts/N\" once it serves; stops on SIGTERM or SIGINT.\n"
      "\n"
      "  --link PATH            symlink to create (an old link there is replaced)\n"
      "  --rate N               rate it listens at from the start (19200)\n"
      "  --max-rate N           fastest rate it can work at; faster changes fail (19200)\n"
      "  --fail-rate-changes N  the next N rate changes fail\n"
      "  --ping-rates MASK      rate indexes (bit 0 = 19200 ... bit 4 = 1200) it answers pings at (0x1F)\n"
      "  --locked               start in terminal mode: only the ASCII command is answered\n"
      "  --no-ascii             never answer ASCII commands\n"
      "  --ascii-refuse CODE    refuse the ASCII command with this number\n"
      "  --self-test A,B,C      the three self-test bytes (0,0,0)\n"
      "  --system-fault         the system status reports a fault\n"
      "  --id1 .. --id4 TEXT    the four system id texts (20, 4, 4 and 5 bytes)\n"
      "  --user-id TEXT         the stored user id (6 bytes)\n"
      "  --invert               the instrument answers with the inverse of what it received\n"
      "  --hi-response-us N     the instrument's answer delay (250)\n"
      "  --processing-us N      the box's time from a frame to its answer (200)\n"
      "  --target OPCODE        the frames the faults below apply to (default: every frame)\n"
      "  --silent               no answer\n"
      "  --refuse CODE          refuse with this code\n"
      "  --reply-b              answer 'B'\n"
      "  --bad-checksum         wrong checksum on data replies and refusals\n"
      "  --stray B[,B..]        bytes sent after each reply (decimal, or 0x.. hexadecimal)\n"
      "  --extra-delay-ms N     added before each reply\n"
      "  --silent-from N        from the Nth frame on, answer nothing at all\n"
      "  --refuse-ping CODE     refuse every ping with this code (e.g. 52)\n"
      "  --log FILE             append every frame and its answer to FILE\n"
      "  -v, --verbose          print every frame and its answer to standard error\n"
      "  --replay FILE          answer as the capture FILE recorded (talvo trace reads it); the first\n"
      "                         frame that differs is reported and ends it with status 1\n"
      "  --replay-speed X       with --replay: the recorded delays divided by X (1)\n"
      "  --help                 this text\n"
      "  --version              the versions of the program and of the driver it emulates the box for\n",
      f);
}

bool ParseNumber(const char* s, unsigned long max, unsigned long* out) {
  if (s == nullptr || *s == 0) return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long v = std::strtoul(s, &end, 0);
  if (errno != 0 || *end != 0 || v > max) return false;
  *out = v;
  return true;
}

bool ParseBytes(const char* s, std::vector<uint8_t>* out, size_t exact) {
  out->clear();
  std::string text = s != nullptr ? s : "";
  size_t p = 0;
  while (p <= text.size()) {
    const size_t q = text.find(',', p);
    const std::string item = text.substr(p, q == std::string::npos ? std::string::npos : q - p);
    unsigned long v = 0;
    if (!ParseNumber(item.c_str(), 255, &v)) return false;
    out->push_back(static_cast<uint8_t>(v));
    if (q == std::string::npos) break;
    p = q + 1;
  }
  return exact == 0 || out->size() == exact;
}

}  // namespace

int main(int argc, char** argv) {
  if (int status = 0; talvo_box::RunReplayIfAsked(argc, argv, &status)) return status;
  talvo_box::Options o;
  std::string link, log_path;
  bool verbose = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    unsigned long n = 0;
    std::vector<uint8_t> bytes;
    bool ok = true;
    auto takes = [&]() {
      ++i;
      return v;
    };
    if (a == "--help" || a == "-h") {
      Usage(stdout);
      return 0;
    } else if (a == "--version") {
      std::fputs("talvo-box " TLV_VERSION "\ntlv32225 driver " TLV_VERSION "\n", stdout);
      return 0;
    } else if (a == "-v" || a == "--verbose") {
      verbose = true;
    } else if (a == "--link" && v != nullptr) {
      link = takes();
    } else if (a == "--log" && v != nullptr) {
      log_path = takes();
    } else if (a == "--rate") {
      ok = ParseNumber(takes(), 19200, &n) && talvo_box::RateIndex(static_cast<uint32_t>(n)) >= 0;
      o.initial_rate = static_cast<uint32_t>(n);
    } else if (a == "--max-rate") {
      ok = ParseNumber(takes(), 19200, &n) && talvo_box::RateIndex(static_cast<uint32_t>(n)) >= 0;
      o.max_rate = static_cast<uint32_t>(n);
    } else if (a == "--fail-rate-changes") {
      ok = ParseNumber(takes(), 1000000, &n);
      o.fail_rate_changes = static_cast<uint32_t>(n);
    } else if (a == "--ping-rates") {
      ok = ParseNumber(takes(), 0x1F, &n);
      o.ping_rate_mask = static_cast<uint8_t>(n);
    } else if (a == "--locked") {
      o.start_locked = true;
    } else if (a == "--no-ascii") {
      o.accept_ascii = false;
    } else if (a == "--ascii-refuse") {
      ok = ParseNumber(takes(), 255, &n);
      o.ascii_refuse_code = static_cast<uint8_t>(n);
    } else if (a == "--self-test") {
      ok = ParseBytes(takes(), &bytes, 3);
      if (ok) std::memcpy(o.self_test, bytes.data(), 3);
    } else if (a == "--system-fault") {
      o.system_fault = true;
    } else if (a.size() == 5 && a.compare(0, 4, "--id") == 0 && a[4] >= '1' && a[4] <= '4' && v != nullptr) {
      o.system_id[a[4] - '1'] = takes();
    } else if (a == "--user-id" && v != nullptr) {
      o.user_id = takes();
    } else if (a == "--invert") {
      o.hi_invert = true;
    } else if (a == "--hi-response-us") {
      ok = ParseNumber(takes(), 65535, &n);
      o.hi_response_us = static_cast<uint32_t>(n);
    } else if (a == "--processing-us") {
      ok = ParseNumber(takes(), 10'000'000, &n);
      o.processing_us = static_cast<uint32_t>(n);
    } else if (a == "--target") {
      ok = ParseNumber(takes(), 255, &n);
      o.target_opcode = static_cast<int>(n);
    } else if (a == "--silent") {
      o.silent = true;
    } else if (a == "--refuse") {
      ok = ParseNumber(takes(), 255, &n) && n != 0;
      o.refuse_code = static_cast<uint8_t>(n);
    } else if (a == "--reply-b") {
      o.reply_b = true;
    } else if (a == "--bad-checksum") {
      o.bad_checksum = true;
    } else if (a == "--stray") {
      ok = ParseBytes(takes(), &o.stray_bytes, 0);
    } else if (a == "--extra-delay-ms") {
      ok = ParseNumber(takes(), 600000, &n);
      o.extra_delay_us = static_cast<uint32_t>(n * 1000u);
    } else if (a == "--silent-from") {
      ok = ParseNumber(takes(), 0xFFFFFFFFul, &n);
      o.silent_from_frame = static_cast<uint32_t>(n);
    } else if (a == "--refuse-ping") {
      ok = ParseNumber(takes(), 255, &n);
      o.refuse_ping_code = static_cast<uint8_t>(n);
    } else {
      ok = false;
    }
    if (!ok) {
      std::fprintf(stderr, "talvo-box: bad or incomplete option %s\n", a.c_str());
      Usage(stderr);
      return 2;
    }
  }
  if (link.empty()) {
    std::fprintf(stderr, "talvo-box: --link PATH is required\n");
    Usage(stderr);
    return 2;
  }

  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    std::perror("talvo-box: pseudo-terminal");
    return 1;
  }
  const char* name = ptsname(master);
  if (name == nullptr) {
    std::perror("talvo-box: ptsname");
    return 1;
  }
  const std::string slave_name = name;
  // Holding the slave open keeps the master readable when a client closes it.
  const int slave = open(slave_name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (slave < 0) {
    std::perror("talvo-box: slave");
    return 1;
  }
  termios tio{};
  if (tcgetattr(slave, &tio) == 0) {
    cfmakeraw(&tio);
    cfsetispeed(&tio, SpeedOf(o.initial_rate));
    cfsetospeed(&tio, SpeedOf(o.initial_rate));
    tcsetattr(slave, TCSANOW, &tio);
  }
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);

  struct stat st{};
  if (lstat(link.c_str(), &st) == 0) {
    if (!S_ISLNK(st.st_mode)) {
      std::fprintf(stderr, "talvo-box: %s exists and is not a symbolic link\n", link.c_str());
      return 1;
    }
    unlink(link.c_str());
  }
  if (symlink(slave_name.c_str(), link.c_str()) != 0) {
    std::perror("talvo-box: symlink");
    return 1;
  }

  FILE* log = nullptr;
  if (!log_path.empty()) {
    log = std::fopen(log_path.c_str(), "a");
    if (log == nullptr) std::perror("talvo-box: log");
  }

  struct sigaction sa{};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  sigset_t block, waitmask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  sigprocmask(SIG_BLOCK, &block, &waitmask);
  sigdelset(&waitmask, SIGTERM);
  sigdelset(&waitmask, SIGINT);

  talvo_box::Box box(o);
  const uint64_t epoch = NowUs();
  auto now = [epoch]() { return NowUs() - epoch + 1'000'000u; };
  if (verbose || log != nullptr) {
    box.SetFrameHook([verbose, log](const talvo_box::FrameRecord& r) {
      const std::string line = talvo_box::Box::Describe(r);
      if (verbose) std::fprintf(stderr, "%s\n", line.c_str());
      if (log != nullptr) {
        std::fprintf(log, "%s\n", line.c_str());
        std::fflush(log);
      }
    });
  }

  std::printf("ready %s %s\n", link.c_str(), slave_name.c_str());
  std::fflush(stdout);

  uint64_t last_in = 0;
  uint8_t out[512];
  while (g_stop == 0) {
    // Answers that have finished on the wire go to the PC side, if it listens at their rate.
    const uint64_t t = now();
    size_t n = 0;
    talvo_box::TxByte x{};
    const uint32_t rate = ClientRate(slave);
    while (n < sizeof out && box.Poll(t, &x))
      if (x.rate == rate) out[n++] = x.value;
    if (n > 0 && write(master, out, n) < 0 && errno != EAGAIN) std::perror("talvo-box: write");

    const uint64_t next = box.NextEventUs();
    uint64_t wait = 1'000'000;
    if (next != UINT64_MAX) wait = next > t ? std::min<uint64_t>(next - t, wait) : 0;
    timespec ts{static_cast<time_t>(wait / 1'000'000u), static_cast<long>(wait % 1'000'000u) * 1000};
    pollfd p{master, POLLIN, 0};
    const int r = ppoll(&p, 1, &ts, &waitmask);
    if (r < 0 && errno != EINTR) {
      std::perror("talvo-box: poll");
      break;
    }
    if (r > 0 && (p.revents & POLLIN) != 0) {
      uint8_t in[512];
      const ssize_t got = read(master, in, sizeof in);
      if (got > 0) {
        // The bytes of one write follow each other on the wire at its rate.
        const uint32_t in_rate = ClientRate(slave);
        const uint64_t byte_us = in_rate != 0 ? 10'000'000u / in_rate : 0;
        const uint64_t arrived = now();
        for (ssize_t k = 0; k < got; ++k) {
          last_in = std::max(last_in, arrived) + byte_us;
          box.OnByte(in[k], last_in, in_rate);
        }
      } else if (got < 0 && errno != EAGAIN && errno != EINTR) {
        // No client has the terminal: wait a little instead of spinning.
        timespec pause{0, 20'000'000};
        nanosleep(&pause, nullptr);
      }
    } else if (r > 0 && (p.revents & (POLLHUP | POLLERR)) != 0) {
      timespec pause{0, 20'000'000};
      nanosleep(&pause, nullptr);
    }
  }

  char target[4096];
  const ssize_t len = readlink(link.c_str(), target, sizeof target - 1);
  if (len >= 0) {
    target[len] = 0;
    if (slave_name == target) unlink(link.c_str());
  }
  if (log != nullptr) std::fclose(log);
  close(slave);
  close(master);
  return 0;
}
