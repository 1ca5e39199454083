// `talvo trace` on a large capture: its peak memory stays within twice the
// file's size for the text, --json and --html, and the large trace still
// counts every call.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../cli/tool_runner.h"

using namespace cli_test;

namespace {

const char kScript[] =
    "SetProgrammableVoltageSupply 125\n"
    "GetMeasuredIOVoltageValue\n"
    "GetSystemStatus\n";

// The number after "key": in a record line, and where it is.
bool NumberAt(const std::string& line, const char* key, size_t* at, size_t* len, unsigned long long* v) {
  const size_t k = line.find(key);
  if (k == std::string::npos) return false;
  *at = k + std::string(key).size();
  size_t e = *at;
  while (e < line.size() && line[e] >= '0' && line[e] <= '9') ++e;
  *len = e - *at;
  *v = std::stoull(line.substr(*at, *len));
  return true;
}

std::string Shifted(std::string line, unsigned long long by) {
  for (const char* key : {"\"end\":", "\"t\":"}) {
    size_t at, len;
    unsigned long long v;
    if (NumberAt(line, key, &at, &len, &v)) line.replace(at, len, std::to_string(v + by));
  }
  return line;
}

struct Big {
  std::string path;
  unsigned long long bytes = 0;
  long long status_calls = 0;  // GetSystemStatus calls in it
};

// A capture of the emulator, its calls repeated (times shifted on) until
// the file holds `megabytes`, in two sections.
Big Make(const TempDir& dir, double megabytes) {
  const std::string small = dir.path() + "/small.jsonl";
  const Ran r = Talvo({"--emulate", "--capture", small, "run", dir.File("s.txt", kScript)});
  EXPECT_EQ(r.status, 0) << r.err;
  std::istringstream in(ReadFile(small));
  std::string start, line;
  std::getline(in, start);
  std::vector<std::string> body;
  unsigned long long span = 0;
  long long per_body = 0;
  while (std::getline(in, line)) {
    if (line.find("\"type\":\"end\"") != std::string::npos) continue;
    size_t at, len;
    unsigned long long v;
    if (NumberAt(line, "\"end\":", &at, &len, &v) || NumberAt(line, "\"t\":", &at, &len, &v)) span = std::max(span, v);
    if (line.find("\"name\":\"GetSystemStatus\"") != std::string::npos && line.find("nested") == std::string::npos)
      ++per_body;
    body.push_back(line);
  }
  span += 50;
  Big b;
  b.path = dir.path() + "/big.jsonl";
  std::ofstream out(b.path, std::ios::binary);
  const unsigned long long target = static_cast<unsigned long long>(megabytes * 1e6);
  unsigned long long k = 0;
  std::string block;
  for (int section = 0; section < 2; ++section) {
    block = start + "\n";
    for (k = 0; b.bytes + block.size() < target * static_cast<unsigned long long>(section + 1) / 2; ++k) {
      for (const std::string& l : body) (block += Shifted(l, k * span)) += '\n';
      b.status_calls += per_body;
      if (block.size() > (1u << 20)) {
        out << block;
        b.bytes += block.size();
        block.clear();
      }
    }
    block += "{\"v\":1,\"type\":\"end\",\"t\":" + std::to_string(k * span) + "}\n";
    out << block;
    b.bytes += block.size();
  }
  return b;
}

// Runs talvo with its output into a file; the exit status and the peak
// resident size of the process in bytes.
int Measured(const std::vector<std::string>& args, const std::string& out, long long* peak) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    std::vector<char*> argv;
    std::string bin = TALVO_BIN;
    argv.push_back(bin.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(bin.c_str(), argv.data());
    _exit(127);
  }
  int st = 0;
  struct rusage ru {};
  if (wait4(pid, &st, 0, &ru) != pid) return -1;
  *peak = static_cast<long long>(ru.ru_maxrss) * 1024;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
}

}  // namespace

TEST(TraceMemory, ALargeCaptureTakesAtMostTwiceItsSize) {
  TempDir dir;
  const Big big = Make(dir, 48);
  ASSERT_GT(big.bytes, 40'000'000ull);
  struct Case {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"text", {"trace", big.path}},
      {"json", {"trace", "--json", big.path}},
      {"html", {"trace", "--html", dir.path() + "/page.html", big.path}},
  };
  for (const Case& c : cases) {
    long long peak = 0;
    const std::string out = dir.path() + "/" + c.name + ".out";
    ASSERT_EQ(Measured(c.args, out, &peak), 0) << c.name;
    std::printf("talvo trace %s of %llu bytes: peak %lld bytes\n", c.name, big.bytes, peak);
    EXPECT_LE(peak, 2 * static_cast<long long>(big.bytes)) << c.name;
  }
  // Every call is in the table, of both sections.
  const std::string text = ReadFile(dir.path() + "/text.out");
  const size_t row = text.rfind("\nGetSystemStatus ");
  ASSERT_NE(row, std::string::npos);
  std::istringstream fields(text.substr(row + 1));
  std::string name;
  long long calls = 0;
  fields >> name >> calls;
  EXPECT_EQ(calls, big.status_calls);
  EXPECT_EQ(text.find("capture of process"), 0u);
  EXPECT_NE(text.find("capture of process", 1), std::string::npos);
  // The page is thinned, and says so.
  const std::string page = ReadFile(dir.path() + "/page.html");
  EXPECT_NE(page.find("more than a page can draw"), std::string::npos);
  EXPECT_LT(page.size(), big.bytes / 2);
}
