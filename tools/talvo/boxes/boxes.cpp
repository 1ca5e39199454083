// `talvo run --boxes LIST SCRIPT`: the same script on several boxes at
// once.  The library drives one box per process (its state is
// process-wide), so every box gets a child process of its own: this
// program's `run --steps` on the box's port, which reports each step on
// its standard output (script.h).  The runner only reads those lines; it
// never calls the library itself, so a box that fails, hangs or vanishes
// holds up nobody but its own child.  While the children run, one line per
// box shows the step under way (on a terminal); at the end a table (or
// --json) gives each box's result and time, and the exit status is 1 when
// any box failed.
#include "boxes.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <set>
#include <system_error>

#include "children.h"
#include "calls/progress.h"
#include "calls/script.h"
#include "verbs.h"


namespace talvo_tool {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDefaultStepTimeoutS = 60;
constexpr std::size_t kKeptErrorLines = 4;

struct Box {
  BoxTarget target;
  int child = -1;
  int steps_done = 0;
  int line = -1;  // the step under way
  std::string call;
  bool failed = false;
  bool ended = false;
  bool hung = false;
  bool stopped = false;  // the run was interrupted
  Failure failure;
  int fail_line = -1;
  std::string fail_call;
  int exit_code = 0, signal = 0;
  std::vector<std::string> errors;  // the last lines of its standard error
  std::string capture;              // its capture file, "" without --capture
  Clock::time_point started, last_news, ended_at;

  bool Passed() const { return ended && !failed && !hung && !stopped && exit_code == 0; }
  long long Ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>((ended ? ended_at : Clock::now()) - started).count();
  }
  std::string Label() const {
    if (target.device.empty() || target.item == target.device) return target.item;
    return target.item + " (" + target.device + ")";
  }
  // Why it did not pass, in one line.
  std::string Cause() const {
    std::string where;
    if (fail_line >= 0) where = fail_line == 0 ? fail_call : "line " + std::to_string(fail_line) + " " + fail_call;
    if (stopped) return "stopped: the run was interrupted" + (where.empty() ? "" : " during " + where);
    if (hung)
      return "hung: no answer within the step time-out during " + (where.empty() ? std::string("start-up") : where) +
             "; stopped";
    if (failed) {
      std::string s = "failed at " + where + ": error " + std::to_string(failure.code);
      if (!failure.text.empty()) s += " (" + failure.text + ")";
      if (!failure.reason.empty()) s += "; " + failure.reason;
      return s;
    }
    std::string s = signal != 0 ? "ended by signal " + std::to_string(signal)
                                : "ended with status " + std::to_string(exit_code) + " without a result";
    if (!errors.empty()) s += ": " + errors.back();
    return s;
  }
};

// The items of a list that lead to one box: the same device once its links
// are followed (a /dev/serial/by-id name and its ttyUSB), or the same port
// where the system keeps the devices.  Each item's device is resolved
// once, and the names are looked up in sets: a list of hundreds of boxes
// is checked in the time of a few.  A device whose links cannot be
// followed is compared by its name as given.
class DuplicateCheck {
 public:
  // Whether target leads to a box of an item seen before; notes it.
  bool Seen(const BoxTarget& t) {
    if (t.device.empty()) return !ports_.insert(t.port).second;
    std::error_code ec;
    const std::string real = std::filesystem::weakly_canonical(t.device, ec).string();
    if (ec) {
      const bool seen = names_.count(t.device) != 0 || unresolved_.count(t.device) != 0;
      unresolved_.insert(t.device);
      return seen;
    }
    const bool seen = !resolved_.insert(real).second || unresolved_.count(t.device) != 0;
    names_.insert(t.device);
    return seen;
  }

 private:
  std::set<std::string> ports_, resolved_, names_, unresolved_;
};

std::vector<std::string> SplitList(const std::string& list) {
  std::vector<std::string> items;
  std::size_t at = 0;
  for (;;) {
    const std::size_t comma = list.find(',', at);
    items.push_back(list.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
    if (comma == std::string::npos) return items;
    at = comma + 1;
  }
}

std::string Bar(int done, int total, int width) {
  const int filled = total > 0 ? done * width / total : 0;
  std::string bar(1, '[');
  bar.append(static_cast<std::size_t>(filled), '#');
  bar.append(static_cast<std::size_t>(width - filled), '.');
  bar += ']';
  return bar;
}

std::string Seconds(long long ms) {
  char b[32];
  std::snprintf(b, sizeof b, "%lld.%02lld s", ms / 1000, (ms % 1000) / 10);
  return b;
}

// The live lines on standard error, redrawn in place.
class LiveView {
 public:
  LiveView(bool on, std::size_t lines) : on_(on), lines_(lines) {}
  void Draw(const std::vector<Box>& boxes, int total) {
    if (!on_) return;
    std::string out;
    if (drawn_) {
      out += "\033[";
      out += std::to_string(lines_);
      out += 'A';
    }
    for (std::size_t i = 0; i < boxes.size(); ++i) {
      const Box& b = boxes[i];
      std::string state;
      if (b.ended)
        state = b.Passed() ? "passed" : "FAILED";
      else if (b.line >= 0)
        state = b.line == 0 ? b.call : "line " + std::to_string(b.line) + ": " + b.call;
      else
        state = "starting";
      char head[96];
      std::snprintf(head, sizeof head, "box %-2zu %-24.24s %s %3d/%-3d ", i + 1, b.Label().c_str(),
                    Bar(b.steps_done, total, 20).c_str(), b.steps_done, total);
      out += '\r';
      out += head;
      out += state.substr(0, 60);
      out += "\033[K\n";
    }
    std::fputs(out.c_str(), stderr);
    std::fflush(stderr);
    drawn_ = true;
  }

 private:
  bool on_;
  std::size_t lines_;
  bool drawn_ = false;
};

Json BoxJson(const Box& b, int index) {
  Json j = Json::Object();
  j.Set("box", index + 1);
  j.Set("item", b.target.item);
  j.Set("port", b.target.port);
  if (!b.target.device.empty()) j.Set("device", b.target.device);
  j.Set("passed", b.Passed());
  j.Set("steps", b.steps_done);
  j.Set("ms", b.Ms());
  if (!b.capture.empty()) j.Set("capture", b.capture);
  if (!b.Passed()) {
    Json f = Json::Object();
    if (b.fail_line >= 0) {
      f.Set("line", b.fail_line);
      f.Set("call", b.fail_call);
    }
    if (b.failed) {
      f.Set("export", b.failure.name);
      f.Set("code", b.failure.code);
      f.Set("text", b.failure.text);
      if (!b.failure.reason.empty()) f.Set("reason", b.failure.reason);
    }
    f.Set("kind", b.stopped ? "stopped" : b.hung ? "hung" : b.failed ? "failed" : "ended");
    f.Set("cause", b.Cause());
    j.Set("failure", f);
  }
  return j;
}

}  // namespace

int CmdRunBoxes(Context& ctx) {
  // The wall time and the processor time reported are the whole command's,
  // its checks and the boxes' set-up included.
  const auto wall0 = Clock::now();
  const std::clock_t cpu0 = std::clock();
  const CommandLine& cl = ctx.cl;
  if (cl.words.size() != 2) return Usage("run --boxes LIST needs one script file (or - for standard input)");
  const std::string path = cl.words[1];
  int step_timeout_s = kDefaultStepTimeoutS;
  if (cl.Has("timeout")) {
    long long t = 0;
    if (!ParseInt(cl.Get("timeout"), &t) || t <= 0 || t > 86400) return Usage("--timeout needs seconds (1 to 86400)");
    step_timeout_s = static_cast<int>(t);
  }
  if (cl.emulate)
    return Usage(
        "--boxes drives boxes of its own (real ones, or emulators started with talvo-box --link PATH); "
        "it does not go with --emulate");
  // --capture names a folder here: one capture per box, box<N>.jsonl.
  std::filesystem::path captures;
  if (!cl.capture.empty()) {
    captures = cl.capture;
    std::error_code ec;
    if (std::filesystem::exists(captures, ec) && !std::filesystem::is_directory(captures, ec))
      return Usage("--capture with --boxes names a folder, one capture per box in it (box1.jsonl, ...); " +
                   cl.capture + " is a file");
    // The captures hold every byte of the sessions: a folder made for them
    // is the user's alone.
    std::string why;
    if (!MakeOwnFolder(cl.capture, &why))
      return SetupError("could not make the folder " + cl.capture + " for the boxes' captures: " + why);
  }

  std::vector<Box> boxes;
  DuplicateCheck duplicates;
  for (const std::string& item : SplitList(cl.Get("boxes"))) {
    Box b;
    std::string why;
    if (!ResolveBoxTarget(item, &b.target, &why)) return Usage(why);
    if (duplicates.Seen(b.target))
      return Usage(item + " is in the list twice: one box can serve one process at a time");
    boxes.push_back(std::move(b));
  }
  std::string text, why;
  if (!ReadInput(path, &text, &why)) {
    return SetupError(why);
  }
  std::vector<ScriptLine> lines;
  if (!ParseScript(text, path, cl.Has("raw"), &lines, &why)) return Usage(why);
  const bool login = !cl.Has("no-login");
  const int total = static_cast<int>(lines.size()) + (login ? 1 : 0);

  BoxWorkspace work;
  if (!work.Create(text, &why)) {
    return SetupError(why);
  }
  // Each box's output is a descriptor of this process while it runs.
  (void)Children::RaiseOpenFileLimit();
  Children children;
  // The boxes are set up and started by a few threads at once: a box's
  // settings and its child's start take a few milliseconds, which one at a
  // time would add up to seconds on a line of hundreds of boxes.
  std::atomic<std::size_t> next{0};
  auto set_up = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < boxes.size();) {
      Box& b = boxes[i];
      ChildPlan plan;
      std::string start_why;
      b.started = b.last_news = Clock::now();
      // A box that cannot be set up (its settings not written: a full
      // disk, no file left to open) fails alone, as one that cannot start.
      if (!work.Prepare(b.target, static_cast<int>(i), &plan, &start_why)) {
        b.ended = true;
        b.ended_at = b.started;
        b.exit_code = kExitSetup;
        b.errors.push_back(start_why);
        continue;
      }
      std::vector<std::string> argv = {Children::SelfPath(), "--no-progress", "--id", std::to_string(cl.id)};
      if (!cl.language.empty()) argv.insert(argv.end(), {"--language", cl.language});
      argv.insert(argv.end(), {"run", "--steps"});
      if (!login) argv.push_back("--no-login");
      if (cl.Has("raw")) argv.push_back("--raw");
      argv.insert(argv.end(), plan.run_options.begin(), plan.run_options.end());
      argv.insert(argv.end(), {"--", plan.script});
      if (!captures.empty()) {
        b.capture = (captures / ("box" + std::to_string(i + 1) + ".jsonl")).string();
        plan.env.push_back({"TALVO_CAPTURE", b.capture});
      }
      b.child = children.Start(argv, plan.env, &start_why, plan.err_file);
      if (b.child < 0) {
        b.ended = true;
        b.ended_at = b.started;
        b.exit_code = kExitSetup;
        b.errors.push_back(start_why);
      }
    }
  };
  RunOnThreads(std::min<std::size_t>(boxes.size(), std::max(2u, std::min(8u, Processors()))), set_up);

  // The live lines where the waiting line may be drawn: standard error is a
  // terminal (not on Windows) and --no-progress was not given.
  LiveView view(!cl.json && Progress::Active(), boxes.size());
  auto box_of = [&](int child) -> Box* {
    for (Box& b : boxes)
      if (b.child == child) return &b;
    return nullptr;
  };
  view.Draw(boxes, total);
  auto last_draw = Clock::now();
  std::vector<ChildEvent> events;
  bool interrupted = false;
  while (children.Running() > 0) {
    events.clear();
    children.Wait(200, &events);
    const auto now = Clock::now();
    for (const ChildEvent& e : events) {
      Box* b = box_of(e.child);
      if (b == nullptr) continue;
      b->last_news = now;
      StepEvent step;
      switch (e.kind) {
        case ChildEvent::Kind::kOut:
          if (!ParseStepLine(e.line, &step)) break;
          if (step.kind == StepEvent::Kind::kStep) {
            b->line = step.line;
            b->call = step.call;
          } else if (step.kind == StepEvent::Kind::kOk) {
            ++b->steps_done;
          } else {
            b->failed = true;
            b->failure = step.failure;
            b->fail_line = step.line;
            b->fail_call = step.line == b->line ? b->call : "";
          }
          break;
        case ChildEvent::Kind::kErr:
          b->errors.push_back(e.line);
          if (b->errors.size() > kKeptErrorLines) b->errors.erase(b->errors.begin());
          break;
        case ChildEvent::Kind::kEnd:
          b->ended = true;
          b->ended_at = now;
          b->exit_code = e.exit_code;
          b->signal = e.signal;
          break;
      }
    }
    // An interrupt stops every box still running; the table still comes.
    if (Children::Interrupted() && !interrupted) {
      interrupted = true;
      for (Box& b : boxes)
        if (!b.ended) {
          b.stopped = true;
          b.fail_line = b.line;
          b.fail_call = b.call;
          children.Kill(b.child);
        }
    }
    // A child that has said nothing for a whole step time-out is stopped.
    for (Box& b : boxes)
      if (!b.ended && !b.hung && !b.stopped && now - b.last_news > std::chrono::seconds(step_timeout_s)) {
        b.hung = true;
        b.fail_line = b.line;
        b.fail_call = b.call;
        children.Kill(b.child);
      }
    if (!events.empty() || now - last_draw > std::chrono::milliseconds(500)) {
      view.Draw(boxes, total);
      last_draw = now;
    }
  }
  view.Draw(boxes, total);
  const long long wall_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - wall0).count();
  const long long cpu_ms = static_cast<long long>(std::clock() - cpu0) * 1000 / CLOCKS_PER_SEC;

  int passed = 0;
  for (const Box& b : boxes) passed += b.Passed() ? 1 : 0;
  const int failed = static_cast<int>(boxes.size()) - passed;
  if (cl.json) {
    Json doc = Json::Object();
    doc.Set("script", path);
    Json list = Json::Array();
    for (std::size_t i = 0; i < boxes.size(); ++i) list.Push(BoxJson(boxes[i], static_cast<int>(i)));
    doc.Set("boxes", list);
    doc.Set("passed", passed);
    doc.Set("failed", failed);
    doc.Set("wallMs", wall_ms);
    doc.Set("runnerCpuMs", cpu_ms);
    doc.Set("ok", failed == 0);
    if (failed != 0) {
      // The failure object's error: which boxes failed, and why.
      std::string said = std::to_string(failed) + " of " + std::to_string(boxes.size()) + " boxes failed";
      for (std::size_t i = 0; i < boxes.size(); ++i)
        if (!boxes[i].Passed())
          said += "; box " + std::to_string(i + 1) + " (" + boxes[i].Label() + "): " + boxes[i].Cause();
      doc.Set("error", ToolErrorJson("call", said));
    }
    PrintJson(doc);
  } else {
    std::printf("%-4s %-32s %-10s %s\n", "Box", "Port", "Time", "Result");
    for (std::size_t i = 0; i < boxes.size(); ++i) {
      const Box& b = boxes[i];
      const std::string result =
          b.Passed() ? "passed (" + std::to_string(b.steps_done) + " steps)" : "FAILED: " + b.Cause();
      std::printf("%-4zu %-32s %-10s %s\n", i + 1, b.Label().c_str(), Seconds(b.Ms()).c_str(), result.c_str());
    }
    std::printf("%zu boxes: %d passed, %d failed; wall time %s\n", boxes.size(), passed, failed,
                Seconds(wall_ms).c_str());
    if (!captures.empty())
      std::printf("captures: %s (talvo trace FILE shows one)\n", (captures / "box<N>.jsonl").string().c_str());
  }
  return failed == 0 ? kExitOk : kExitFailed;
}

}  // namespace talvo_tool
