// Child processes on POSIX: posix_spawn with a pipe for the standard output
// of each (and one for its standard error, unless that goes to a file),
// poll() over all of them (children.h).
#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>

#include "children.h"

// Starts child processes and turns their output and ends into events. Start builds the arguments
// and environment, spawns the program with its output on a pipe and records it in a shared list;
// Wait polls the pipes, cuts what it reads into lines, and reaps a child once its streams are
// closed. A child's place in that list is the index that the events and Kill use. The signal
// handler only sets a flag, which the caller asks for through Interrupted. The destructor puts the
// old handlers back and kills and reaps the children left.
extern char** environ;

namespace talvo_tool {

namespace {

// One pipe's read end; fd is -1 when there is no pipe (standard error sent to a file) or when it
// has been read to its end and closed.
struct Stream {
  int fd = -1;
  std::string pending;  // a line not yet ended
};

// A child moves from running to reaped (waitpid has collected it, so its pid must not be signalled
// any more) to reported (its kEnd is in the events).
struct Child {
  pid_t pid = -1;
  Stream out, err;
  std::string err_file;  // its standard error, read when it has ended ("" : the pipe err)
  bool reaped = false;
  bool reported = false;
  int exit_code = 0;
  int signal = 0;
};

volatile sig_atomic_t interrupted = 0;
void OnInterrupt(int) { interrupted = 1; }
constexpr int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP};

// Entries of -1 are skipped, so a pair that was never made can be passed too.
void ClosePipe(int p[2]) {
  for (int i = 0; i < 2; ++i)
    if (p[i] >= 0) ::close(p[i]);
}

std::string OutOfDescriptors(const char* call, int e) {
  return std::string(call) + ": " + std::strerror(e) + Children::OpenFileLimitNote(e);
}

}  // namespace

// The calling thread counts as one: with threads = 4, three are started, and 0 or 1 starts none.
// Each started thread runs its own copy of work, so a shared counter must be captured by
// reference.
void RunOnThreads(std::size_t threads, const std::function<void()>& work) {
  std::vector<std::thread> started;
  for (std::size_t k = 1; k < threads; ++k) {
    try {
      started.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // the threads already started (and this one) do the rest
    }
  }
  work();
  for (std::thread& t : started) t.join();
}

unsigned Processors() {
  // hardware_concurrency may give 0 when the number is not known.
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

struct Children::Impl {
  std::mutex starts;  // Start from several threads: the list
  std::vector<Child> children;
  // The former actions, in the order of kInterrupts, for the destructor to restore.
  struct sigaction before[3] = {};
};

Children::Children() : impl_(std::make_unique<Impl>()) {
  // Cleared before the handlers are installed, so that a signal arriving right after is not wiped
  // out.
  interrupted = 0;
  struct sigaction on {};
  on.sa_handler = OnInterrupt;  // no SA_RESTART: poll() returns at once
  sigemptyset(&on.sa_mask);
  for (int i = 0; i < 3; ++i) sigaction(kInterrupts[i], &on, &impl_->before[i]);
}

bool Children::Interrupted() { return interrupted != 0; }

std::string Children::OpenFileLimitNote(int e) {
  // The number given is the soft limit, which equals the hard one once RaiseOpenFileLimit has
  // succeeded.
  rlimit l{};
  if (e == EMFILE && ::getrlimit(RLIMIT_NOFILE, &l) == 0)
    return "; this process may have " + std::to_string(static_cast<unsigned long long>(l.rlim_cur)) +
           " files open at once (its hard limit), about one a box while the boxes run: run fewer boxes at once, "
           "or raise the hard limit (ulimit -Hn, limits.conf)";
  if (e == ENFILE) return "; the system's limit of open files (fs.file-max) is reached";
  return "";
}

long long Children::RaiseOpenFileLimit() {
  rlimit l{};
  if (::getrlimit(RLIMIT_NOFILE, &l) != 0) return -1;
  if (l.rlim_cur < l.rlim_max) {
    // With a soft limit of 1024 and a hard one of 4096 the result is 4096, or 1024 if setrlimit
    // refuses. An unlimited or unreadable limit gives -1.
    rlimit raised = l;
    raised.rlim_cur = l.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) l = raised;
  }
  return l.rlim_cur == RLIM_INFINITY ? -1 : static_cast<long long>(l.rlim_cur);
}

Children::~Children() {
  for (int i = 0; i < 3; ++i) sigaction(kInterrupts[i], &impl_->before[i], nullptr);
  for (Child& c : impl_->children) {
    if (c.out.fd >= 0) ::close(c.out.fd);
    if (c.err.fd >= 0) ::close(c.err.fd);
    // SIGKILL cannot be caught, so the blocking waitpid ends soon; it leaves no zombie behind.
    if (!c.reaped && c.pid > 0) {
      ::kill(c.pid, SIGKILL);
      ::waitpid(c.pid, nullptr, 0);
    }
  }
}

std::string Children::SelfPath() {
  char path[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "talvo";
  // readlink writes no terminating zero; the size passed to it keeps one byte free for this.
  path[n] = 0;
  return path;
}

int Children::Start(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env,
                    std::string* why, const std::string& err_file) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    // The "=" belongs to the comparison: an override of HOME must not drop HOMEDIR=/x.
    for (const auto& [name, value] : env) replaced = replaced || entry.rfind(name + "=", 0) == 0;
    if (!replaced) env_text.push_back(entry);
  }
  for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
  std::vector<char*> envp, args;
  // The pointers are taken only once env_text is complete, since a growing vector moves its
  // strings. The same strings must live until posix_spawn returns.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);

  // O_CLOEXEC: a child that another thread starts meanwhile gets none of
  // these.
  int out[2] = {-1, -1}, err[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0 || (err_file.empty() && ::pipe2(err, O_CLOEXEC) != 0)) {
    *why = OutOfDescriptors("pipe", errno);
    ClosePipe(out);
    ClosePipe(err);
    return -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The copy made by dup2 does not carry close-on-exec, so the child keeps descriptor 1 while the
  // pipe's original ends close at its exec.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (err_file.empty())
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  else
    posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
  // A child starts with the default signal actions and mask, whatever
  // this process set for itself.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  // posix_spawn returns the error number instead of setting errno, hence rc in the messages below.
  // argv must hold at least the program, whose path is not searched for in PATH.
  const int rc = posix_spawn(&pid, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  // This process must give up its write ends: a read reports the end of the stream only when
  // nobody holds one open.
  if (err[1] >= 0) ::close(err[1]);
  if (rc != 0) {
    *why = "could not start " + argv[0] + ": " +
           (rc == EMFILE || rc == ENFILE ? OutOfDescriptors("posix_spawn", rc) : std::string(std::strerror(rc)));
    ::close(out[0]);
    if (err[0] >= 0) ::close(err[0]);
    return -1;
  }
  Child c;
  c.pid = pid;
  c.out.fd = out[0];
  c.err.fd = err[0];
  c.err_file = err_file;
  // Everything before this works on locals, so threads spawn in parallel and only the list is
  // locked. Entries are never removed, which keeps an index valid.
  std::lock_guard<std::mutex> one(impl_->starts);
  impl_->children.push_back(std::move(c));
  return static_cast<int>(impl_->children.size()) - 1;
}

void Children::Wait(int timeout_ms, std::vector<ChildEvent>* events) {
  std::vector<pollfd> fds;
  // owners[k] belongs to fds[k]. The pointers lead into the children vector, which a Start during
  // Wait could reallocate.
  std::vector<std::pair<int, Stream*>> owners;
  for (std::size_t i = 0; i < impl_->children.size(); ++i) {
    Child& c = impl_->children[i];
    for (Stream* s : {&c.out, &c.err})
      if (s->fd >= 0) {
        fds.push_back({s->fd, POLLIN, 0});
        owners.push_back({static_cast<int>(i), s});
      }
  }
  // Children whose pipes are closed but who have not been reaped yet are
  // looked at again after a short wait, not in a loop.
  bool unreaped = false;
  for (const Child& c : impl_->children) unreaped = unreaped || (!c.reaped && c.out.fd < 0 && c.err.fd < 0);
  // For example, a timeout of 1000 becomes 20 while such a child exists; a timeout of 5 stays 5.
  const int wait_ms = unreaped && timeout_ms > 20 ? 20 : timeout_ms;
  // Without descriptors poll merely sleeps, and a signal still cuts it short.
  if (!fds.empty() || wait_ms > 0) {
    const int n = ::poll(fds.data(), fds.size(), wait_ms);
    // After EINTR every revents is still 0, so nothing is read, but ended children are still
    // looked for below.
    if (n < 0 && errno != EINTR) return;
  }
  for (std::size_t k = 0; k < fds.size(); ++k) {
    if (fds[k].revents == 0) continue;
    auto [index, s] = owners[k];
    const bool is_out = s == &impl_->children[static_cast<std::size_t>(index)].out;
    char buffer[4096];
    // One read a stream for each call, at most 4096 bytes: poll has announced it, so it does not
    // block, and the rest is found by the next Wait.
    const ssize_t got = ::read(s->fd, buffer, sizeof buffer);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got > 0) s->pending.append(buffer, static_cast<std::size_t>(got));
    for (std::size_t nl; (nl = s->pending.find('\n')) != std::string::npos;) {
      ChildEvent e;
      e.kind = is_out ? ChildEvent::Kind::kOut : ChildEvent::Kind::kErr;
      e.child = index;
      e.line = s->pending.substr(0, nl);
      if (!e.line.empty() && e.line.back() == '\r') e.line.pop_back();
      s->pending.erase(0, nl + 1);
      events->push_back(std::move(e));
    }
    if (got <= 0) {  // the end of the stream: a last line without its end
      if (!s->pending.empty()) {
        ChildEvent e;
        e.kind = is_out ? ChildEvent::Kind::kOut : ChildEvent::Kind::kErr;
        e.child = index;
        e.line = s->pending;
        s->pending.clear();
        events->push_back(std::move(e));
      }
      ::close(s->fd);
      s->fd = -1;
    }
  }
  for (std::size_t i = 0; i < impl_->children.size(); ++i) {
    Child& c = impl_->children[i];
    // Open pipes put off the reaping, which is what places kEnd after the last line.
    if (c.reported || c.out.fd >= 0 || c.err.fd >= 0) continue;
    if (!c.reaped) {
      int status = 0;
      const pid_t r = ::waitpid(c.pid, &status, WNOHANG);
      // Still running although its output is closed; a later Wait asks again.
      if (r == 0) continue;
      c.reaped = true;
      if (r == c.pid && WIFEXITED(status)) c.exit_code = WEXITSTATUS(status);
      if (r == c.pid && WIFSIGNALED(status)) {
        c.exit_code = -1;
        c.signal = WTERMSIG(status);
      }
    }
    c.reported = true;
    // The child has ended, so the file can be read in one go.
    if (!c.err_file.empty()) {
      std::ifstream in(c.err_file, std::ios::binary);
      for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        ChildEvent l;
        l.kind = ChildEvent::Kind::kErr;
        l.child = static_cast<int>(i);
        l.line = std::move(line);
        events->push_back(std::move(l));
      }
    }
    ChildEvent e;
    e.kind = ChildEvent::Kind::kEnd;
    e.child = static_cast<int>(i);
    e.exit_code = c.exit_code;
    e.signal = c.signal;
    events->push_back(std::move(e));
  }
}

void Children::Kill(int child) {
  if (child < 0 || static_cast<std::size_t>(child) >= impl_->children.size()) return;
  Child& c = impl_->children[static_cast<std::size_t>(child)];
  // Once reaped, the pid may already belong to another process.
  if (!c.reaped && c.pid > 0) ::kill(c.pid, SIGKILL);
}

int Children::Running() const {
  int n = 0;
  for (const Child& c : impl_->children) n += c.reported ? 0 : 1;
  return n;
}

}  // namespace talvo_tool
#endif  // _WIN32
