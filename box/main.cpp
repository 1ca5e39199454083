// talvo-box: the emulated box on a pseudo-terminal.  The PC side opens the
// published slave end like a serial port; the rate it sets there with the
// terminal settings is the rate its bytes travel at, and the box's answers
// reach it only when it listens at the box's rate.  See docs/box.md.
// With --listen it serves a TCP port instead (box/listen.cpp), the only
// mode of the Windows build.
#if !defined(_WIN32)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "box/clock.h"
#include "box/ready_line.h"
#include "box/box.h"
#include "box/instrument.h"
#include "box/listen.h"
#if !defined(_WIN32)
#include "box/client_watch.h"
#include "box/pty.h"
#include "box/replay.h"
#endif
#include "profile.h"

namespace {

#if !defined(_WIN32)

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
#endif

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

// Stores a number of at most max into field; false when it is not one.
template <typename T>
bool SetNumber(const char* s, unsigned long max, T* field) {
  unsigned long n = 0;
  if (!ParseNumber(s, max, &n)) return false;
  *field = static_cast<T>(n);
  return true;
}

// A rate the box can work at (19200, 9600, 4800, 2400 or 1200).
bool SetRate(const char* s, uint32_t* field) {
  unsigned long n = 0;
  if (!ParseNumber(s, 19200, &n) || talvo_box::RateIndex(static_cast<uint32_t>(n)) < 0) return false;
  *field = static_cast<uint32_t>(n);
  return true;
}

// "COMn" (any letter case, n from 1 to 255), stored as "COMn".
bool SetComName(const char* s, std::string* field) {
  const std::string text = s;
  if (text.size() < 4 || (text[0] | 0x20) != 'c' || (text[1] | 0x20) != 'o' || (text[2] | 0x20) != 'm') return false;
  if (text[3] < '1' || text[3] > '9') return false;
  unsigned long n = 0;
  if (!ParseNumber(text.c_str() + 3, 255, &n) || text.find_first_not_of("0123456789", 3) != std::string::npos)
    return false;
  *field = "COM" + std::to_string(n);
  return true;
}

// What the command line asks for.
struct Config {
  talvo_box::Options o;
  std::string link, log_path;
  std::string listen;    // [HOST:]PORT to serve instead of a pseudo-terminal ("" none)
  bool raw = false;      // with listen: plain TCP
  uint32_t idle_limit_s = 60;  // with listen: a client silent this long is let go (0: never)
  bool idle_limit_set = false;
  std::string settings;  // settings file to write the [Ports] entry into ("" none)
  std::string com;       // its key ("" until --com: COM1)
  bool verbose = false;
  std::string replay;   // --replay FILE: a capture played back instead of the model
  double replay_speed = 1.0;
  std::string instrument;  // --instrument: a built-in model's name or a model program's command ("" echo)
  int instrument_fd = -1;  // --instrument-fd: a model on an inherited socket
  uint32_t instrument_timeout_ms = 1000;
  // Where a model program's events are written (-v, --log); empty when nowhere.
  std::function<void(const std::string&)> instrument_note;
};

// What an option does to the run: go on, stop it as a bad command line,
// or end it successfully (--help, --version).
enum class Step { kNext, kBad, kExit };

Step Next(bool ok) { return ok ? Step::kNext : Step::kBad; }

void Usage(FILE* f);

// One command-line option.  takes_value: the next argument is its value,
// and the option is incomplete without one.  label and help make its line
// of the usage text (label null: no line of its own).
struct OptionRow {
  const char* name;
  const char* alias;  // another spelling, or null
  bool takes_value;
  Step (*apply)(Config& c, const char* value);
  const char* label;
  const char* help;
};

template <int N>
Step SetSystemId(Config& c, const char* v) {
  c.o.system_id[N] = v;
  return Step::kNext;
}

// One option to a row or two, kept so by hand.
// clang-format off
const OptionRow kOptions[] = {
    {"--link", nullptr, true, [](Config& c, const char* v) { c.link = v; return Step::kNext; }, "--link PATH",
     "symlink to create (an old link there is replaced)"},
    {"--listen", nullptr, true, [](Config& c, const char* v) { c.listen = v; return Next(!c.listen.empty()); },
     "--listen [HOST:]PORT", "serve by RFC 2217 on a TCP port instead (HOST 127.0.0.1 unless given)"},
    {"--raw", nullptr, false, [](Config& c, const char*) { c.raw = true; return Step::kNext; }, "--raw",
     "with --listen: plain bytes, no telnet (the client is at the box's rate)"},
    {"--idle-limit", nullptr, true,
     [](Config& c, const char* v) {
       c.idle_limit_set = true;
       return Next(SetNumber(v, 86400, &c.idle_limit_s));
     },
     "--idle-limit S", "with --listen: a client that sends nothing for S seconds is let go (60; 0: never)"},
    {"--rate", nullptr, true, [](Config& c, const char* v) { return Next(SetRate(v, &c.o.initial_rate)); },
     "--rate N", "rate it listens at from the start (19200)"},
    {"--max-rate", nullptr, true, [](Config& c, const char* v) { return Next(SetRate(v, &c.o.max_rate)); },
     "--max-rate N", "fastest rate it can work at; faster changes fail (19200)"},
    {"--fail-rate-changes", nullptr, true,
     [](Config& c, const char* v) { return Next(SetNumber(v, 1000000, &c.o.fail_rate_changes)); },
     "--fail-rate-changes N", "the next N rate changes fail"},
    {"--ping-rates", nullptr, true,
     [](Config& c, const char* v) { return Next(SetNumber(v, 0x1F, &c.o.ping_rate_mask)); }, "--ping-rates MASK",
     "rate indexes (bit 0 = 19200 ... bit 4 = 1200) it answers pings at (0x1F)"},
    {"--locked", nullptr, false, [](Config& c, const char*) { c.o.start_locked = true; return Step::kNext; },
     "--locked", "start in terminal mode: only the ASCII command is answered"},
    {"--no-ascii", nullptr, false, [](Config& c, const char*) { c.o.accept_ascii = false; return Step::kNext; },
     "--no-ascii", "never answer ASCII commands"},
    {"--ascii-refuse", nullptr, true,
     [](Config& c, const char* v) { return Next(SetNumber(v, 255, &c.o.ascii_refuse_code)); },
     "--ascii-refuse CODE", "refuse the ASCII command with this number"},
    {"--self-test", nullptr, true,
     [](Config& c, const char* v) {
       std::vector<uint8_t> bytes;
       if (!ParseBytes(v, &bytes, 3)) return Step::kBad;
       std::memcpy(c.o.self_test, bytes.data(), 3);
       return Step::kNext;
     },
     "--self-test A,B,C", "the three self-test bytes (0,0,0)"},
    {"--system-fault", nullptr, false, [](Config& c, const char*) { c.o.system_fault = true; return Step::kNext; },
     "--system-fault", "the system status reports a fault"},
    {"--id1", nullptr, true, SetSystemId<0>, "--id1 .. --id4 TEXT", "the four system id texts (20, 4, 4 and 5 bytes)"},
    {"--id2", nullptr, true, SetSystemId<1>, nullptr, nullptr},
    {"--id3", nullptr, true, SetSystemId<2>, nullptr, nullptr},
    {"--id4", nullptr, true, SetSystemId<3>, nullptr, nullptr},
    {"--user-id", nullptr, true, [](Config& c, const char* v) { c.o.user_id = v; return Step::kNext; },
     "--user-id TEXT", "the stored user id (6 bytes)"},
    {"--invert", nullptr, false, [](Config& c, const char*) { c.o.hi_invert = true; return Step::kNext; },
     "--invert", "the instrument answers with the inverse of what it received"},
    {"--hi-response-us", nullptr, true,
     [](Config& c, const char* v) { return Next(SetNumber(v, 65535, &c.o.hi_response_us)); },
     "--hi-response-us N", "the instrument's answer delay (250)"},
    {"--instrument", nullptr, true, [](Config& c, const char* v) { c.instrument = v; return Next(!c.instrument.empty()); },
     "--instrument MODEL", "the instrument: echo (the default), eeprom:24c02, eeprom:24c32, or a program's command line"},
#if !defined(_WIN32)
    {"--instrument-fd", nullptr, true,
     [](Config& c, const char* v) { return Next(SetNumber(v, 65535, &c.instrument_fd)); }, "--instrument-fd N",
     "the instrument model on the connected socket N this program inherited"},
#endif
    {"--instrument-timeout-ms", nullptr, true,
     [](Config& c, const char* v) { return Next(SetNumber(v, 600000, &c.instrument_timeout_ms)); },
     "--instrument-timeout-ms N", "the longest wait for a model program's answer (1000)"},
    {"--processing-us", nullptr, true,
     [](Config& c, const char* v) { return Next(SetNumber(v, 10'000'000, &c.o.processing_us)); },
     "--processing-us N", "the box's time from a frame to its answer (200)"},
    {"--target", nullptr, true, [](Config& c, const char* v) { return Next(SetNumber(v, 255, &c.o.target_opcode)); },
     "--target OPCODE", "the frames the faults below apply to (default: every frame)"},
    {"--silent", nullptr, false, [](Config& c, const char*) { c.o.silent = true; return Step::kNext; }, "--silent",
     "no answer"},
    {"--refuse", nullptr, true,
     [](Config& c, const char* v) {
       uint8_t code = 0;
       if (!SetNumber(v, 255, &code) || code == 0) return Step::kBad;
       c.o.refuse_code = code;
       return Step::kNext;
     },
     "--refuse CODE", "refuse with this code"},
    {"--reply-b", nullptr, false, [](Config& c, const char*) { c.o.reply_b = true; return Step::kNext; },
     "--reply-b", "answer 'B'"},
    {"--bad-checksum", nullptr, false, [](Config& c, const char*) { c.o.bad_checksum = true; return Step::kNext; },
     "--bad-checksum", "wrong checksum on data replies and refusals"},
    {"--stray", nullptr, true, [](Config& c, const char* v) { return Next(ParseBytes(v, &c.o.stray_bytes, 0)); },
     "--stray B[,B..]", "bytes sent after each reply (decimal, or 0x.. hexadecimal)"},
    {"--extra-delay-ms", nullptr, true,
     [](Config& c, const char* v) {
       uint32_t ms = 0;
       if (!SetNumber(v, 600000, &ms)) return Step::kBad;
       c.o.extra_delay_us = ms * 1000u;
       return Step::kNext;
     },
     "--extra-delay-ms N", "added before each reply"},
    {"--frame-gap-ms", nullptr, true,
     [](Config& c, const char* v) {
       uint32_t ms = 0;
       if (!SetNumber(v, 60000, &ms)) return Step::kBad;
       c.o.gap_us = ms * 1000u;
       return Step::kNext;
     },
     "--frame-gap-ms N", "silence after which a partial frame is dropped (50; 0: never)"},
    {"--silent-from", nullptr, true,
     [](Config& c, const char* v) { return Next(SetNumber(v, 0xFFFFFFFFul, &c.o.silent_from_frame)); },
     "--silent-from N", "from the Nth frame on, answer nothing at all"},
    {"--refuse-ping", nullptr, true,
     [](Config& c, const char* v) { return Next(SetNumber(v, 255, &c.o.refuse_ping_code)); },
     "--refuse-ping CODE", "refuse every ping with this code (e.g. 52)"},
    {"--settings", nullptr, true,
     [](Config& c, const char* v) {
       c.settings = v;
       return Next(!c.settings.empty());
     },
     "--settings FILE", "write COM1=PATH (or the URL it listens at) into section [Ports] of settings file FILE"},
    {"--com", nullptr, true, [](Config& c, const char* v) { return Next(SetComName(v, &c.com)); }, "--com COMn",
     "the key --settings writes instead of COM1"},
#if !defined(_WIN32)
    {"--replay", nullptr, true, [](Config& c, const char* v) { c.replay = v; return Next(!c.replay.empty()); },
     "--replay FILE", "answer as the capture FILE recorded, reporting the first frame that differs"},
    {"--replay-speed", nullptr, true, [](Config& c, const char* v) { return Next(talvo_box::ParseSpeed(v, &c.replay_speed)); },
     "--replay-speed X", "with --replay: the recorded delays divided by X (0.01 to 1000; 1)"},
#endif
    {"--log", nullptr, true, [](Config& c, const char* v) { c.log_path = v; return Step::kNext; }, "--log FILE",
     "append every frame and its answer to FILE"},
    {"--verbose", "-v", false, [](Config& c, const char*) { c.verbose = true; return Step::kNext; },
     "-v, --verbose", "print every frame and its answer to standard error"},
    {"--help", "-h", false, [](Config&, const char*) { Usage(stdout); return Step::kExit; }, "--help", "this text"},
    {"--version", nullptr, false,
     [](Config&, const char*) {
       std::fputs("talvo-box " TLV_VERSION "\ntlv32225 driver " TLV_VERSION "\n", stdout);
       return Step::kExit;
     },
     "--version", "the versions of the program and of the driver it emulates the box for"},
};
// clang-format on

void Usage(FILE* f) {
  std::fputs(
      "usage: talvo-box --link PATH [options]\n"
      "       talvo-box --listen [HOST:]PORT [--raw] [options]\n"
      "Runs the emulated TALVO box on a pseudo-terminal whose slave end PATH links to,\n"
      "or on a TCP port (RFC 2217; --raw: plain bytes; PORT 0: any free one).\n"
      "Prints \"ready PATH /dev/pts/N\" (\"ready rfc2217://HOST:PORT\") once it serves;\n"
      "stops on SIGTERM or SIGINT.\n"
      "\n",
      f);
  for (const OptionRow& r : kOptions)
    if (r.label != nullptr) std::fprintf(f, "  %-22s %s\n", r.label, r.help);
}

const OptionRow* FindOption(const char* arg) {
  for (const OptionRow& r : kOptions)
    if (std::strcmp(arg, r.name) == 0 || (r.alias != nullptr && std::strcmp(arg, r.alias) == 0)) return &r;
  return nullptr;
}

// Reads the command line into c.  Returns -1 to go on, else the exit status.
int ParseCommandLine(int argc, char** argv, Config* c) {
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    const OptionRow* row = FindOption(arg);
    Step step = Step::kBad;
    if (row != nullptr && (!row->takes_value || i + 1 < argc))
      step = row->apply(*c, row->takes_value ? argv[++i] : nullptr);
    if (step == Step::kExit) return 0;
    if (step == Step::kBad) {
      std::fprintf(stderr, "talvo-box: bad or incomplete option %s\n", arg);
      Usage(stderr);
      return 2;
    }
  }
  if (c->link.empty() == c->listen.empty()) {
#if defined(_WIN32)
    std::fprintf(stderr, "talvo-box: --listen [HOST:]PORT is required (the pseudo-terminal mode is POSIX-only)\n");
#else
    std::fprintf(stderr, "talvo-box: one of --link PATH and --listen [HOST:]PORT is required\n");
#endif
    Usage(stderr);
    return 2;
  }
#if defined(_WIN32)
  if (!c->link.empty()) {
    std::fprintf(stderr, "talvo-box: --link: pseudo-terminals are POSIX-only; use --listen [HOST:]PORT\n");
    return 2;
  }
#endif
  if (c->raw && c->listen.empty()) {
    std::fprintf(stderr, "talvo-box: --raw needs --listen\n");
    return 2;
  }
  if (!c->instrument.empty() && c->instrument_fd >= 0) {
    std::fprintf(stderr, "talvo-box: --instrument and --instrument-fd exclude each other\n");
    return 2;
  }
  if ((!c->instrument.empty() || c->instrument_fd >= 0) && !c->replay.empty()) {
    std::fprintf(stderr, "talvo-box: --instrument has no use with --replay: the capture answers as it was recorded\n");
    return 2;
  }
  if (c->idle_limit_set && c->listen.empty()) {
    std::fprintf(stderr, "talvo-box: --idle-limit needs --listen\n");
    return 2;
  }
  if (!c->com.empty() && c->settings.empty()) {
    std::fprintf(stderr, "talvo-box: --com COMn needs --settings FILE\n");
    Usage(stderr);
    return 2;
  }
  return -1;
}

// Writes key COMn = value into section [Ports] of the settings file;
// every other line of the file stays.
bool WritePortsValue(const Config& c, const std::string& value) {
  const std::string key = c.com.empty() ? "COM1" : c.com;
  if (tlv::profile::WriteString("Ports", key.c_str(), value.c_str(), c.settings.c_str()) == 1) return true;
  std::fprintf(stderr, "talvo-box: cannot write key %s of [Ports] in %s\n", key.c_str(), c.settings.c_str());
  return false;
}

// Every frame and its answer, to standard error (-v) and the log file.
std::function<void(const talvo_box::FrameRecord&)> FrameHook(bool verbose, FILE* log) {
  if (!verbose && log == nullptr) return nullptr;
  return [verbose, log](const talvo_box::FrameRecord& r) {
    const std::string line = talvo_box::Box::Describe(r);
    if (verbose) std::fprintf(stderr, "%s\n", line.c_str());
    if (log != nullptr) {
      std::fprintf(log, "%s\n", line.c_str());
      std::fflush(log);
    }
  };
}

// The --log file opened for appending (null when none is asked for or it
// cannot be opened).  The log holds all traffic: a new one is for its owner
// only.
FILE* OpenLog(const std::string& path) {
  if (path.empty()) return nullptr;
#if defined(_WIN32)
  FILE* log = std::fopen(path.c_str(), "a");
#else
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  FILE* log = fd >= 0 ? fdopen(fd, "a") : nullptr;
#endif
  if (log == nullptr) std::perror("talvo-box: log");
  return log;
}

// The instrument the options ask for into c->o (none asked: the default
// echo).  A model program's events go to -v and the log as lines
// "instrument > REQUEST", "instrument < ANSWER", "instrument ! WHAT".
bool SetUpInstrument(Config* c, FILE* log) {
  if (c->instrument.empty() && c->instrument_fd < 0) return true;
  if (c->instrument_fd < 0) {
    if ((c->o.instrument = talvo_box::MakeBuiltin(c->instrument, &c->o)) != nullptr) {
      // The echo reads the options it was made with: the box's copy, then.
      if (c->instrument == "echo") c->o.instrument = nullptr;
      return true;
    }
  }
  talvo_box::ExternalOptions x;
  x.command = c->instrument;
  x.fd = c->instrument_fd;
  x.timeout_ms = c->instrument_timeout_ms;
  const bool verbose = c->verbose;
  if (verbose || log != nullptr) {
    x.note = [verbose, log](const std::string& line) {
      if (verbose) std::fprintf(stderr, "instrument %s\n", line.c_str());
      if (log != nullptr) {
        std::fprintf(log, "instrument %s\n", line.c_str());
        std::fflush(log);
      }
    };
  }
  c->instrument_note = x.note;
  std::string error;
  c->o.instrument = talvo_box::StartExternal(x, &error);
  if (c->o.instrument == nullptr) {
    std::fprintf(stderr, "talvo-box: --instrument: %s\n", error.c_str());
    return false;
  }
  return true;
}

// The line that ties the box's clock (the t_us of the model's events) to
// the wall clock, written before the first event the box serves, so that
// `talvo trace --box-log` can place the events on a capture's time line:
// "instrument @ {"t_us":N,"wall":"YYYY-MM-DDTHH:MM:SS.uuuuuuZ"}".
void NoteClock(const Config& c, uint64_t box_us) {
  if (!c.instrument_note) return;
  c.instrument_note("@ {\"t_us\":" + std::to_string(box_us) + ",\"wall\":\"" + talvo_box::WallClockText() + "\"}");
}

// The box on a TCP port (both systems).
int Listen(Config& c) {
  talvo_box::ListenAddress address;
  if (!talvo_box::ParseListenAddress(c.listen, &address)) {
    std::fprintf(stderr, "talvo-box: --listen takes [HOST:]PORT, not %s\n", c.listen.c_str());
    return 2;
  }
  FILE* log = OpenLog(c.log_path);
  if (!SetUpInstrument(&c, log)) {
    if (log != nullptr) std::fclose(log);
    return 1;
  }
  const int rc = talvo_box::ServeNetwork(c.o, address, c.raw, c.idle_limit_s, FrameHook(c.verbose, log), [&c](const std::string& url) {
    // The box's clock starts at 1 s right after this call.
    NoteClock(c, 1'000'000u);
    return c.settings.empty() || WritePortsValue(c, url);
  });
  if (log != nullptr) std::fclose(log);
  return rc;
}

#if !defined(_WIN32)
// Writes key COMn = the link (made absolute, so that it holds from any
// working folder) into section [Ports] of the settings file; every other
// line of the file stays.
bool WritePortsEntry(const Config& c) {
  std::string value = c.link;
  if (value[0] != '/') {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) return false;
    value = std::string(cwd) + "/" + value;
  }
  return WritePortsValue(c, value);
}
#endif

}  // namespace

int main(int argc, char** argv) {
  Config c;
  const int status = ParseCommandLine(argc, argv, &c);
  if (status >= 0) return status;
  if (!c.listen.empty()) return Listen(c);
#if defined(_WIN32)
  return 2;
}
#else
  if (!c.replay.empty()) {
    // The [Ports] entry names the link, which the replay makes as the model's run does.
    if (!c.settings.empty() && !WritePortsEntry(c)) return 1;  // (it says why)
    return talvo_box::RunReplay(c.link, c.replay, c.replay_speed, c.verbose);
  }
  const talvo_box::Options& o = c.o;
  const std::string& link = c.link;


  talvo_box::Pty pty;
  if (!talvo_box::OpenPty(SpeedOf(o.initial_rate), &pty) || !talvo_box::PlaceLink(link, pty.slave_name)) return 1;
  const int master = pty.master;
  const int slave = pty.slave;
  const std::string& slave_name = pty.slave_name;
  if (!c.settings.empty() && !WritePortsEntry(c)) {
    unlink(link.c_str());
    return 1;
  }

  FILE* log = OpenLog(c.log_path);
  if (!SetUpInstrument(&c, log)) {
    unlink(link.c_str());
    if (log != nullptr) std::fclose(log);
    return 1;
  }

  const sigset_t waitmask = talvo_box::CatchStopSignals();

  talvo_box::Box box(o);
  // A client that ends without giving up its exclusive hold (killed, say)
  // must not lock the next one out.
  talvo_box::ClientWatch clients(slave_name.c_str(), slave);
  const uint64_t epoch = talvo_box::MonotonicUs();
  auto now = [epoch]() { return talvo_box::MonotonicUs() - epoch + 1'000'000u; };
  NoteClock(c, now());
  if (auto hook = FrameHook(c.verbose, log)) box.SetFrameHook(hook);

  std::fputs(talvo_box::FormatReadyLine(link, slave_name).c_str(), stdout);
  std::fflush(stdout);

  uint64_t last_in = 0;
  uint8_t out[512];
  while (!talvo_box::StopAsked()) {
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
    pollfd fds[2] = {{master, POLLIN, 0}, {clients.fd(), POLLIN, 0}};
    const int r = ppoll(fds, clients.fd() >= 0 ? 2 : 1, &ts, &waitmask);
    if (r > 0 && (fds[1].revents & POLLIN) != 0) clients.OnReadable();
    const pollfd& p = fds[0];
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
#endif
