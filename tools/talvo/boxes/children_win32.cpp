// Child processes on Windows: CreateProcess with two pipes each; a reader
// thread per pipe hands complete lines to a queue that Wait takes them
// from, blocking on an event (children.h).
#ifdef _WIN32
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <vector>

#include "children.h"

namespace talvo_tool {

namespace {

// One argument as the C runtime of the child splits its command line.
std::string Quoted(const std::string& a) {
  if (!a.empty() && a.find_first_of(" \t\"") == std::string::npos) return a;
  std::string q = "\"";
  std::size_t backslashes = 0;
  for (char c : a) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"')
      q.append(backslashes * 2 + 1, '\\');
    else
      q.append(backslashes, '\\');
    backslashes = 0;
    q += c;
  }
  q.append(backslashes * 2, '\\');
  q += '"';
  return q;
}

}  // namespace

namespace {

struct Reader {
  Children::Impl* owner = nullptr;
  int child = 0;
  bool is_out = true;
  HANDLE pipe = nullptr;
  HANDLE thread = nullptr;
};

// Holds a critical section for a scope; none with nullptr.
class Lock {
 public:
  explicit Lock(CRITICAL_SECTION* cs) : cs_(cs) {
    if (cs_ != nullptr) EnterCriticalSection(cs_);
  }
  ~Lock() {
    if (cs_ != nullptr) LeaveCriticalSection(cs_);
  }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  CRITICAL_SECTION* cs_;
};

// The calls that name the handles a child inherits, looked up when the
// program starts: systems before them run the program too, and start the
// children one at a time.
struct AttributeCalls {
  using Init = BOOL(WINAPI*)(LPPROC_THREAD_ATTRIBUTE_LIST, DWORD, DWORD, PSIZE_T);
  using Update = BOOL(WINAPI*)(LPPROC_THREAD_ATTRIBUTE_LIST, DWORD, DWORD_PTR, PVOID, SIZE_T, PVOID, PSIZE_T);
  using Delete = VOID(WINAPI*)(LPPROC_THREAD_ATTRIBUTE_LIST);
  Init init = nullptr;
  Update update = nullptr;
  Delete remove = nullptr;
};

template <typename F>
F Lookup(HMODULE module, const char* name) {
  F f = nullptr;
  const FARPROC p = module != nullptr ? GetProcAddress(module, name) : nullptr;
  static_assert(sizeof f == sizeof p);
  std::memcpy(&f, &p, sizeof f);
  return f;
}

const AttributeCalls& Attributes() {
  static const AttributeCalls calls = [] {
    const HMODULE kernel = GetModuleHandleA("kernel32.dll");
    AttributeCalls c;
    c.init = Lookup<AttributeCalls::Init>(kernel, "InitializeProcThreadAttributeList");
    c.update = Lookup<AttributeCalls::Update>(kernel, "UpdateProcThreadAttribute");
    c.remove = Lookup<AttributeCalls::Delete>(kernel, "DeleteProcThreadAttributeList");
    if (c.init == nullptr || c.update == nullptr || c.remove == nullptr) c = AttributeCalls{};
    return c;
  }();
  return calls;
}

// An attribute list of one entry in *space, or nullptr.
LPPROC_THREAD_ATTRIBUTE_LIST NewAttributeList(std::vector<char>* space) {
  const AttributeCalls& a = Attributes();
  if (a.init == nullptr) return nullptr;
  SIZE_T size = 0;
  a.init(nullptr, 1, 0, &size);
  if (size == 0) return nullptr;
  space->assign(size, 0);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(space->data());
  return a.init(list, 1, 0, &size) ? list : nullptr;
}

volatile LONG interrupted = 0;
BOOL WINAPI OnInterrupt(DWORD) {
  InterlockedExchange(&interrupted, 1);
  return TRUE;  // handled: the runner stops its children and reports
}

}  // namespace

struct Children::Impl {
  CRITICAL_SECTION lock;
  CRITICAL_SECTION starts;    // the lists below while threads start children (all of Start without handle_lists)
  bool handle_lists = false;  // a child can be given the handles it inherits
  HANDLE news = nullptr;      // set whenever the queue grows or a reader ends
  std::deque<ChildEvent> queue;
  struct Child {
    HANDLE process = nullptr;
    Reader* readers[2] = {nullptr, nullptr};
    int open_readers = 2;
    bool reported = false;
  };
  std::deque<Child> children;  // stable addresses
  std::deque<Reader> readers;

  void Push(ChildEvent e) {
    EnterCriticalSection(&lock);
    queue.push_back(std::move(e));
    LeaveCriticalSection(&lock);
    SetEvent(news);
  }
};

namespace {

DWORD WINAPI ReadLines(void* arg) {
  Reader* r = static_cast<Reader*>(arg);
  std::string pending;
  char buffer[4096];
  DWORD got = 0;
  auto emit = [r](std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    ChildEvent e;
    e.kind = r->is_out ? ChildEvent::Kind::kOut : ChildEvent::Kind::kErr;
    e.child = r->child;
    e.line = std::move(line);
    r->owner->Push(std::move(e));
  };
  while (ReadFile(r->pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) {
    pending.append(buffer, got);
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      emit(pending.substr(0, nl));
      pending.erase(0, nl + 1);
    }
  }
  if (!pending.empty()) emit(pending);
  // The end of this stream, as an empty event the waiter counts.
  ChildEvent end;
  end.kind = ChildEvent::Kind::kEnd;
  end.child = r->child;
  end.exit_code = r->is_out ? 1 : 2;  // which stream ended (read by Wait only)
  r->owner->Push(std::move(end));
  return 0;
}

}  // namespace

namespace {

DWORD WINAPI RunWork(void* work) {
  (*static_cast<const std::function<void()>*>(work))();
  return 0;
}

}  // namespace

void RunOnThreads(std::size_t threads, const std::function<void()>& work) {
  std::vector<HANDLE> started;
  for (std::size_t k = 1; k < threads; ++k) {
    HANDLE t = CreateThread(nullptr, 0, RunWork, const_cast<std::function<void()>*>(&work), 0, nullptr);
    if (t == nullptr) break;  // the threads already started (and this one) do the rest
    started.push_back(t);
  }
  work();
  // At most MAXIMUM_WAIT_OBJECTS handles a wait.
  for (std::size_t at = 0; at < started.size(); at += MAXIMUM_WAIT_OBJECTS) {
    const std::size_t n = std::min<std::size_t>(started.size() - at, MAXIMUM_WAIT_OBJECTS);
    WaitForMultipleObjects(static_cast<DWORD>(n), started.data() + at, TRUE, INFINITE);
  }
  for (HANDLE t : started) CloseHandle(t);
}

unsigned Processors() {
  SYSTEM_INFO info{};
  GetSystemInfo(&info);
  return info.dwNumberOfProcessors > 0 ? static_cast<unsigned>(info.dwNumberOfProcessors) : 1;
}

Children::Children() : impl_(std::make_unique<Impl>()) {
  InitializeCriticalSection(&impl_->lock);
  InitializeCriticalSection(&impl_->starts);
  impl_->news = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  // Whether the system takes the list of handles a child inherits.
  std::vector<char> probe;
  if (auto* list = NewAttributeList(&probe)) {
    Attributes().remove(list);
    impl_->handle_lists = true;
  }
  InterlockedExchange(&interrupted, 0);
  SetConsoleCtrlHandler(OnInterrupt, TRUE);
}

bool Children::Interrupted() { return interrupted != 0; }

Children::~Children() {
  SetConsoleCtrlHandler(OnInterrupt, FALSE);
  for (auto& c : impl_->children)
    if (!c.reported && c.process != nullptr) TerminateProcess(c.process, 1);
  for (auto& r : impl_->readers) {
    if (r.thread != nullptr) {
      WaitForSingleObject(r.thread, 5000);
      CloseHandle(r.thread);
    }
    if (r.pipe != nullptr) CloseHandle(r.pipe);
  }
  for (auto& c : impl_->children)
    if (c.process != nullptr) CloseHandle(c.process);
  CloseHandle(impl_->news);
  DeleteCriticalSection(&impl_->lock);
  DeleteCriticalSection(&impl_->starts);
}

std::string Children::SelfPath() {
  char path[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  return n > 0 && n < MAX_PATH ? std::string(path, n) : "talvo.exe";
}

long long Children::RaiseOpenFileLimit() { return -1; }
std::string Children::OpenFileLimitNote(int) { return ""; }

int Children::Start(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env,
                    std::string* why, const std::string&) {
  std::string line;
  for (const auto& a : argv) {
    // Appended piece by piece: GCC 12 sees a false overlap (-Wrestrict) in
    // the concatenation of a literal and a temporary string.
    if (!line.empty()) line.push_back(' ');
    line.append(Quoted(a));
  }
  // The environment block: ours with `env` on top.
  std::string block;
  if (char* mine = GetEnvironmentStringsA()) {
    for (const char* e = mine; *e != 0; e += std::strlen(e) + 1) {
      const std::string entry = e;
      bool replaced = false;
      for (const auto& [name, value] : env) replaced = replaced || entry.rfind(name + "=", 0) == 0;
      if (!replaced) block += entry + '\0';
    }
    FreeEnvironmentStringsA(mine);
  }
  for (const auto& [name, value] : env) block += name + "=" + value + '\0';
  block += '\0';

  // The write ends of the pipes are inheritable, and a child started by
  // another thread meanwhile must not get them: it would hold this child's
  // output open, whose end would then wait for that other child's.  Each
  // child is given the list of the two handles it may inherit; where the
  // system takes no such list, the starts go one at a time, from the
  // pipes' making to the closing of the write ends.
  HANDLE out_read = nullptr, out_write = nullptr, err_read = nullptr, err_write = nullptr;
  PROCESS_INFORMATION pi{};
  BOOL started = FALSE;
  {
    Lock one_at_a_time(impl_->handle_lists ? nullptr : &impl_->starts);
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    if (!CreatePipe(&out_read, &out_write, &inherit, 0)) {
      *why = "could not make a pipe for a child process";
      return -1;
    }
    if (!CreatePipe(&err_read, &err_write, &inherit, 0)) {
      CloseHandle(out_read);
      CloseHandle(out_write);
      *why = "could not make a pipe for a child process";
      return -1;
    }
    SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOEXA si{};
    si.StartupInfo.cb = sizeof si.StartupInfo;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = nullptr;
    si.StartupInfo.hStdOutput = out_write;
    si.StartupInfo.hStdError = err_write;
    DWORD flags = CREATE_NO_WINDOW;
    HANDLE inherited[2] = {out_write, err_write};
    std::vector<char> list_space;
    if (impl_->handle_lists) {
      LPPROC_THREAD_ATTRIBUTE_LIST list = NewAttributeList(&list_space);
      if (list == nullptr || !Attributes().update(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                                  sizeof inherited, nullptr, nullptr)) {
        const DWORD error = GetLastError();
        if (list != nullptr) Attributes().remove(list);
        CloseHandle(out_read);
        CloseHandle(out_write);
        CloseHandle(err_read);
        CloseHandle(err_write);
        *why = "could not name the handles a child process inherits (error " + std::to_string(error) + ")";
        return -1;
      }
      si.StartupInfo.cb = sizeof si;
      si.lpAttributeList = list;
      flags |= EXTENDED_STARTUPINFO_PRESENT;
    }
    started = CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, flags, block.data(), nullptr,
                             &si.StartupInfo, &pi);
    const DWORD error = GetLastError();
    if (si.lpAttributeList != nullptr) Attributes().remove(si.lpAttributeList);
    CloseHandle(out_write);
    CloseHandle(err_write);
    if (!started) {
      *why = "could not start " + argv[0] + " (error " + std::to_string(error) + ")";
      CloseHandle(out_read);
      CloseHandle(err_read);
      return -1;
    }
  }
  CloseHandle(pi.hThread);
  // The lists of children and readers are shared by the starting threads.
  Lock list(&impl_->starts);
  const int index = static_cast<int>(impl_->children.size());
  impl_->children.push_back({});
  Impl::Child& c = impl_->children.back();
  c.process = pi.hProcess;
  HANDLE pipes[2] = {out_read, err_read};
  for (int k = 0; k < 2; ++k) {
    impl_->readers.push_back({impl_.get(), index, k == 0, pipes[k], nullptr});
    Reader* r = &impl_->readers.back();
    c.readers[k] = r;
    r->thread = CreateThread(nullptr, 0, ReadLines, r, 0, nullptr);
    if (r->thread == nullptr) --c.open_readers;
  }
  return index;
}

void Children::Wait(int timeout_ms, std::vector<ChildEvent>* events) {
  WaitForSingleObject(impl_->news, static_cast<DWORD>(timeout_ms < 0 ? 0 : timeout_ms));
  std::deque<ChildEvent> taken;
  EnterCriticalSection(&impl_->lock);
  taken.swap(impl_->queue);
  LeaveCriticalSection(&impl_->lock);
  for (ChildEvent& e : taken) {
    if (e.kind != ChildEvent::Kind::kEnd) {
      events->push_back(std::move(e));
      continue;
    }
    Impl::Child& c = impl_->children[static_cast<std::size_t>(e.child)];
    if (--c.open_readers > 0) continue;
    // Both streams have ended: the process is ending or has ended.
    WaitForSingleObject(c.process, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(c.process, &code);
    c.reported = true;
    ChildEvent end;
    end.kind = ChildEvent::Kind::kEnd;
    end.child = e.child;
    end.exit_code = static_cast<int>(code);
    events->push_back(std::move(end));
  }
}

void Children::Kill(int child) {
  if (child < 0 || static_cast<std::size_t>(child) >= impl_->children.size()) return;
  Impl::Child& c = impl_->children[static_cast<std::size_t>(child)];
  if (!c.reported && c.process != nullptr) TerminateProcess(c.process, 1);
}

int Children::Running() const {
  int n = 0;
  for (const auto& c : impl_->children) n += c.reported ? 0 : 1;
  return n;
}

}  // namespace talvo_tool
#endif  // _WIN32
