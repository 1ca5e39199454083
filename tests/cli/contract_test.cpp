// The tool's contract with its callers: usage errors name what is wrong,
// a failed script line says what failed, and --json gives one object of
// documented types for every command.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json_reader.h"
#include "tool_runner.h"

namespace cli_test {
namespace {

std::string Show(const Ran& r) { return "status " + std::to_string(r.status) + "\nout:\n" + r.out + "\nerr:\n" + r.err; }
bool Contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

TEST(ToolContract, UsageErrorsNameWhatIsWrong) {
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--bogus"}, "unknown option --bogus"},
      {{"--bogus", "info"}, "unknown option --bogus"},
      {{"info", "--bogus=1"}, "unknown option --bogus"},
      {{"info", "extra"}, "info takes no argument \"extra\""},
      {{"status", "x"}, "status takes no argument \"x\""},
      {{"measure", "a", "b"}, "measure takes no argument \"a\""},
      {{"settings", "COM2"}, "settings takes no argument \"COM2\""},
      {{"exports", "x"}, "exports takes no argument \"x\""},
      {{"run", "a.txt", "b.txt"}, "run takes no argument \"b.txt\""},
      // An option of another command is still named as such.
      {{"--port", "COM2", "info"}, "--port is not an option of info"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "--emulate");
    const Ran r = Talvo(args);
    EXPECT_EQ(r.status, 2) << Show(r);
    EXPECT_TRUE(Contains(r.err, "talvo: " + c.err + "\n")) << Show(r);
    EXPECT_FALSE(Contains(r.out, "usage:")) << Show(r);
  }
}

TEST(ToolContract, AFailedScriptLineSaysWhatFailed) {
  RunOptions o;
  o.input = "GetSystemStatus\nSetOutputVoltage 3\nGetSystemStatus\n";
  const Ran r = Talvo({"--emulate", "--emulate-target", "76", "--emulate-refuse", "3", "run", "-"}, o);
  EXPECT_EQ(r.status, 1) << Show(r);
  std::string text = LanguageText(3);
  for (char& c : text)
    if (c == '\n') c = ' ';
  EXPECT_TRUE(Contains(r.out, "SetOutputVoltage 3"));
  EXPECT_TRUE(Contains(r.out, "FAILED: SetOutputVoltage failed with error 3: " + text + "\n")) << Show(r);
  EXPECT_FALSE(Contains(r.out, "FAILED  ")) << Show(r);
  EXPECT_FALSE(Contains(r.out, "  3  GetSystemStatus")) << Show(r);  // the script stopped at line 2
}

}  // namespace
}  // namespace cli_test
