// talvo-box --replay FILE [--replay-speed X]: the box played back from a
// capture.  The PC side opens the pseudo-terminal as with the emulator;
// each frame it writes is compared, byte by byte, with the next write of
// the capture, and when the frame is complete the bytes the capture read
// after it are sent back, each chunk after its recorded delay from the start
// of the write (here: from the frame's first byte; divided by the speed).
// The first byte that differs ends the replay with a report of the frame
// expected and the frame that came, and exit status 1; so does a session that ends before the capture does.
// Once every frame has come and every answer has gone, the replay ends by
// itself with status 0 when its client closes the terminal.
//
// A write longer than a capture keeps was recorded with its length and
// its first bytes: the kept bytes must match, and the rest of the length
// is taken as captured.  Bytes that the library read without a wait before
// the read (they had come in during a sleep, say) are sent no later than
// the start of that sleep, so that they are there when the replayed
// library looks, as they were for the captured one.
#include "box/replay.h"

#include "box/clock.h"
#include "box/ready_line.h"
#include "box/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/capture/reader.h"

namespace talvo_box {

namespace {

struct Chunk {
  uint64_t delay_us;  // after the start of the frame's write
  std::vector<unsigned char> bytes;
};

// One frame the PC sent and what came back to it.
struct Step {
  std::vector<unsigned char> frame;  // as kept in the capture
  size_t length = 0;                 // of the write: more than frame's size when the capture cut it
  std::vector<Chunk> answer;
  size_t line = 0;  // of the write in the capture
};

std::string Hex(const std::vector<unsigned char>& b, size_t n = SIZE_MAX) {
  std::string s;
  char x[4];
  for (size_t i = 0; i < b.size() && i < n; ++i) {
    std::snprintf(x, sizeof x, "%s%02X", i ? " " : "", b[i]);
    s += x;
  }
  return s;
}

// The records of a stretch in which the library did not look at the
// line: bytes read right after it may have come in at any time within it.
bool Blind(const std::string& type) {
  return type == "sleep" || type == "line" || type == "queues" || type == "line-status";
}

// A frame for a report: 64 of its bytes from `from` (0-based), and where
// they are in it when that is not the whole frame.
std::string Shown(const std::vector<unsigned char>& b, size_t length, size_t from = 0) {
  constexpr size_t kShown = 64;
  from = std::min(from, b.size());
  const std::vector<unsigned char> part(b.begin() + static_cast<long>(from),
                                        b.begin() + static_cast<long>(std::min(b.size(), from + kShown)));
  std::string s = Hex(part);
  if (from > 0 || length > part.size())
    s += " (bytes " + std::to_string(from + 1) + " to " + std::to_string(from + part.size()) + " of " +
         std::to_string(length) + ")";
  return s;
}

std::vector<Step> Steps(const std::vector<capture_read::Record>& records) {
  std::vector<Step> steps;
  uint64_t write_start = 0;
  int section = -1;
  for (size_t i = 0; i < records.size(); ++i) {
    const auto& r = records[i];
    if (r.section != section) {
      section = r.section;
      write_start = 0;
    }
    if (r.type == "write" && !r.data.empty()) {
      Step s;
      s.frame = r.data;
      s.length = r.data.size();
      // A cut write keeps its length: what the port took, else what was handed over.
      const long long sent = r.Int("sent", r.Int("n", 0));
      if (sent > 0 && static_cast<size_t>(sent) > s.length) s.length = static_cast<size_t>(sent);
      s.line = r.line;
      write_start = r.t;
      steps.push_back(std::move(s));
    } else if (r.type == "read" && !r.data.empty() && !steps.empty()) {
      // The bytes were there when the wait before the read ended: the read's
      // start.  Without a wait just before it, they were there since the
      // start of the stretch of records in which nothing looked at the line.
      uint64_t at = r.t;
      for (size_t k = i; k-- > 0 && records[k].section == section && Blind(records[k].type);)
        at = std::min(at, records[k].t);
      auto& answer = steps.back().answer;
      const uint64_t delay = at > write_start ? at - write_start : 0;
      // What was read before them was there before them.
      for (Chunk& c : answer) c.delay_us = std::min(c.delay_us, delay);
      answer.push_back({delay, r.data});
    }
  }
  return steps;
}

}  // namespace

bool ParseSpeed(const char* s, double* speed) {
  if (s == nullptr || *s == 0) return false;
  char* end = nullptr;
  const double v = std::strtod(s, &end);
  if (end == nullptr || *end != 0 || !(v >= 0.01 && v <= 1000)) return false;
  *speed = v;
  return true;
}

int RunReplay(const std::string& link, const std::string& file, double speed, bool verbose) {
  std::vector<capture_read::Record> records;
  std::string why;
  if (!capture_read::ReadFile(file, &records, &why)) {
    std::fprintf(stderr, "talvo-box: replay: %s\n", why.c_str());
    return 3;
  }
  const std::vector<Step> steps = Steps(records);
  if (steps.empty()) {
    std::fprintf(stderr, "talvo-box: replay: %s holds no frame to answer\n", file.c_str());
    return 3;
  }

  talvo_box::Pty pty;
  if (!talvo_box::OpenPty(0, &pty) || !talvo_box::PlaceLink(link, pty.slave_name)) return 1;
  const int master = pty.master;
  const std::string& slave_name = pty.slave_name;
  const sigset_t waitmask = talvo_box::CatchStopSignals();
  std::fputs(FormatReadyLine(link, slave_name).c_str(), stdout);
  std::fflush(stdout);

  size_t step = 0, at = 0;          // the frame expected and how much of it came
  uint64_t frame_came = 0;          // when its first byte came in
  std::vector<unsigned char> came;  // the bytes of the frame under way
  struct Due {
    uint64_t when;
    const std::vector<unsigned char>* bytes;
  };
  std::vector<Due> due;
  int status = 0;
  bool differed = false;
  bool played_out = false;  // every frame came and every answer went
  bool client_gone = false;
  while (!talvo_box::StopAsked() && !differed && !client_gone) {
    const uint64_t now = talvo_box::MonotonicUs();
    while (!due.empty() && due.front().when <= now) {
      const auto& b = *due.front().bytes;
      if (write(master, b.data(), b.size()) < 0 && errno != EAGAIN) std::perror("talvo-box: write");
      due.erase(due.begin());
    }
    if (!played_out && step == steps.size() && due.empty()) {
      // From now on the terminal hangs up when its client closes it.
      played_out = true;
      if (pty.slave >= 0) close(pty.slave);
      pty.slave = -1;
    }
    uint64_t wait = 1'000'000;
    if (!due.empty()) wait = std::min<uint64_t>(wait, due.front().when > now ? due.front().when - now : 0);
    timespec ts{static_cast<time_t>(wait / 1'000'000u), static_cast<long>(wait % 1'000'000u) * 1000};
    pollfd p{master, POLLIN, 0};
    const int r = ppoll(&p, 1, &ts, &waitmask);
    if (r < 0 && errno != EINTR) break;
    if (r > 0 && (p.revents & POLLIN) != 0) {
      unsigned char in[512];
      const ssize_t got = read(master, in, sizeof in);
      const uint64_t read_at = talvo_box::MonotonicUs();
      for (ssize_t k = 0; k < got && !differed; ++k) {
        if (step >= steps.size()) {
          std::fprintf(stderr,
                       "talvo-box: replay: frame %zu is not in the capture, which holds %zu frames: expected "
                       "nothing, came %s\n",
                       steps.size() + 1, steps.size(),
                       Hex(std::vector<unsigned char>(in + k, in + got), 64).c_str());
          differed = true;
          break;
        }
        const Step& s = steps[step];
        if (at == 0) frame_came = read_at;
        came.push_back(in[k]);
        if (at < s.frame.size() && in[k] != s.frame[at]) {
          std::vector<unsigned char> rest(in + k + 1, in + got);
          std::vector<unsigned char> shown = came;
          shown.insert(shown.end(), rest.begin(), rest.end());
          if (shown.size() > s.frame.size() + 8) shown.resize(s.frame.size() + 8);
          // A long frame is shown from a little before the byte that differs.
          const size_t from = s.frame.size() > 64 && at > 8 ? at - 8 : 0;
          std::fprintf(stderr,
                       "talvo-box: replay: frame %zu differs from the capture (line %zu) at byte %zu: expected "
                       "%s, came %s\n",
                       step + 1, s.line, at + 1, Shown(s.frame, s.length, from).c_str(),
                       Shown(shown, shown.size(), from).c_str());
          differed = true;
          break;
        }
        if (++at == s.length) {
          if (verbose)
            std::fprintf(stderr, "talvo-box: replay: frame %zu %s\n", step + 1, Shown(s.frame, s.length).c_str());
          // From the frame's start, as the capture measured from its write's
          // start: a write that took long in the capture (its process held
          // up inside it) does not make the answer come sooner after the
          // frame than it could on a line.
          const uint64_t end = frame_came;
          for (const Chunk& c : s.answer)
            due.push_back({end + static_cast<uint64_t>(static_cast<double>(c.delay_us) / speed), &c.bytes});
          std::stable_sort(due.begin(), due.end(), [](const Due& a, const Due& b) { return a.when < b.when; });
          ++step;
          at = 0;
          came.clear();
        }
      }
      if (got < 0 && errno != EAGAIN && errno != EINTR) {
        if (played_out) {
          client_gone = true;
        } else {
          timespec pause{0, 20'000'000};
          nanosleep(&pause, nullptr);
        }
      }
    } else if (r > 0 && (p.revents & (POLLHUP | POLLERR)) != 0) {
      if (played_out) {
        client_gone = true;
      } else {
        timespec pause{0, 20'000'000};
        nanosleep(&pause, nullptr);
      }
    }
  }
  if (differed) {
    status = 1;
  } else if (step < steps.size()) {
    std::fprintf(stderr,
                 "talvo-box: replay: frame %zu (line %zu) never came: expected %s, came nothing; the session ended "
                 "after %zu of the capture's %zu frames\n",
                 step + 1, steps[step].line, Shown(steps[step].frame, steps[step].length).c_str(), step,
                 steps.size());
    status = 1;
  } else {
    std::fprintf(stderr, "talvo-box: replay: all %zu frames as captured\n", steps.size());
  }
  char target[4096];
  const ssize_t len = readlink(link.c_str(), target, sizeof target - 1);
  if (len >= 0) {
    target[len] = 0;
    if (slave_name == target) unlink(link.c_str());
  }
  if (pty.slave >= 0) close(pty.slave);
  close(master);
  return status;
}

}  // namespace talvo_box
