// The talvo tool as a user runs it: against the box emulator (--emulate),
// on diagnostic logs that the library wrote, and under a pseudo-terminal
// for the waiting line of long calls.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json_reader.h"
#include "tool_runner.h"

#include "driver/driver.h"
#include "sim/box_peer.h"
#include "sim/fixture.h"

namespace cli_test {
namespace {

JsonValue Json(const std::string& text) {
  JsonValue v;
  std::string why;
  EXPECT_TRUE(ParseJson(text, &v, &why)) << why << "\n" << text;
  return v;
}

std::string Show(const Ran& r) { return "status " + std::to_string(r.status) + "\nout:\n" + r.out + "\nerr:\n" + r.err; }

// ---- info -------------------------------------------------------------------

TEST(Cli, InfoLogsInAndShowsTheBox) {
  const Ran r = Talvo({"--emulate", "info"});
  ASSERT_EQ(r.status, 0) << Show(r);
  EXPECT_NE(r.out.find("Port:              COM1 at 19200 baud\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("System id:         \"TALVO BOX EMULATOR\"  \"3.10\"  \"2.25\"  \"00001\"\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Driver version:    2.25\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Self test:         00 00 00 (passed)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("User id:           \"EMU001\"\n"), std::string::npos) << r.out;

  // A box whose self test reports the known fault is refused at login: the
  // export, the code and its text, and status 1.
  const Ran bad = Talvo({"--emulate", "--emulate-self-test", "8,36,128", "info"});
  EXPECT_EQ(bad.status, 1) << Show(bad);
  EXPECT_NE(bad.err.find("talvo: Login failed with error 218: " + LanguageText(218).substr(0, 20)), std::string::npos)
      << bad.err;
  EXPECT_EQ(bad.out.find("System id"), std::string::npos) << bad.out;
}

// ---- demo -------------------------------------------------------------------

// The newcomer's first command ends in the tour; it checks its own
// readbacks, so a box or library that drifts makes it fail here.
TEST(Cli, DemoRunsToItsEnd) {
  const Ran r = Talvo({"demo"});
  ASSERT_EQ(r.status, 0) << Show(r);
  EXPECT_NE(r.out.find("the library searched the rates"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("   >> SendBaudCommand 0 "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("   !! Error=6: " + LanguageText(6) + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nDone in "), std::string::npos) << r.out;
}

// ---- run --------------------------------------------------------------------

TEST(Cli, RunStopsAtTheFirstFailingLine) {
  TempDir dir;
  const std::string script = dir.File("s.txt",
                                      "# supply, then a refused command\n"
                                      "SetOutputVoltage 100\n"
                                      "GetMeasuredIOVoltageValue\n"
                                      "\n"
                                      "SetProgrammingVoltage 7   # the box refuses this one\n"
                                      "SetTalvoUserID \"NEVER\"\n");
  // The emulator refuses opcode 77 (SetProgrammingVoltage) with code 42.
  const Ran r = Talvo({"--emulate", "--emulate-target", "77", "--emulate-refuse", "42", "run", script});
  EXPECT_EQ(r.status, 1) << Show(r);
  EXPECT_NE(r.out.find("  2  SetOutputVoltage 100"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  3  GetMeasuredIOVoltageValue                ok  value="), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  5  SetProgrammingVoltage 7                  FAILED"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("SetTalvoUserID"), std::string::npos) << "the line after the failure ran:\n" << r.out;
  EXPECT_NE(r.err.find("talvo: SetProgrammingVoltage failed with error 42: " + LanguageText(42) + "\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("the script stopped at line 5"), std::string::npos) << r.err;

  // Without the login a device command is the library's own 205; the
  // script comes from standard input.
  RunOptions in;
  in.input = "AnyLoggedIn\nSetOutputVoltage 100\n";
  const Ran no_login = Talvo({"--emulate", "run", "--no-login", "-"}, in);
  EXPECT_EQ(no_login.status, 1) << Show(no_login);
  EXPECT_NE(no_login.out.find("  1  AnyLoggedIn                              0"), std::string::npos) << no_login.out;
  std::string text205 = LanguageText(205);
  for (size_t i = 0; (i = text205.find('\n', i)) != std::string::npos; i += 5) text205.replace(i, 1, "\n    ");
  EXPECT_NE(no_login.err.find("talvo: SetOutputVoltage failed with error 205: " + text205 + "\n"), std::string::npos)
      << no_login.err;

  // A script with a mistake runs nothing at all.
  const std::string wrong = dir.File("w.txt", "SetOutputVoltage 1\nSetOutputVoltag 2\n");
  const Ran usage = Talvo({"--emulate", "run", wrong});
  EXPECT_EQ(usage.status, 2) << Show(usage);
  EXPECT_NE(usage.err.find("w.txt:2: no export is called SetOutputVoltag"), std::string::npos) << usage.err;
  EXPECT_EQ(usage.out, "");
}

// ---- errors -----------------------------------------------------------------

TEST(Cli, ErrorsShowsTheLanguageFileText) {
  const Ran r = Talvo({"errors", "205"});
  ASSERT_EQ(r.status, 0) << Show(r);
  std::string expected = LanguageText(205);
  for (size_t i = 0; (i = expected.find('\n', i)) != std::string::npos; i += 6) expected.replace(i, 1, "\n     ");
  EXPECT_EQ(r.out, "205  " + expected + "\n");

  const Ran j = Talvo({"--json", "errors", "205", "7"});
  ASSERT_EQ(j.status, 0) << Show(j);
  const JsonValue v = Json(j.out)["errors"];
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0]["code"].Int(), 205);
  EXPECT_EQ(v[0]["text"].string, LanguageText(205));
  EXPECT_EQ(v[1]["text"].string, LanguageText(7));

  const Ran bad = Talvo({"errors", "256"});
  EXPECT_EQ(bad.status, 2) << Show(bad);
}

// ---- log decode ---------------------------------------------------------------

// Kinds of the decoded items, in order.
std::vector<std::string> Kinds(const JsonValue& items) {
  std::vector<std::string> k;
  for (const auto& i : items.items) k.push_back(i["kind"].string);
  return k;
}

// The library on the simulated platform, logging to a file, against the box
// emulator: a write that fails once and is sent again, stray input before a
// frame, an acknowledgement, a data reply and a refusal with its error line.
// The parameter: bit 0 hexadecimal, bit 1 delayed.
class LibraryLog : public tlv::sim::DriverTest, public ::testing::WithParamInterface<int> {
 protected:
  void Start(int param) {
    plat.PutFile("TALVO.INI", "[Settings]\r\nDXLOG=C:\\TALVO\\dx.log\r\nHEXLOG=" + std::to_string(param & 1) +
                                  "\r\nDELAYEDLOG=" + std::to_string(param >> 1) + "\r\n");
    d.LoadSettings();
  }
  std::string Written() { return dir.File("dx.log", plat.FileText("C:\\TALVO\\dx.log")); }
  std::string WriteLog() {
    Start(GetParam());
    OpenPort(0);
    plat.Attach(0, &box);
    plat.FailNth(tlv::sim::Op::WriteFile, 1, false, 1117);
    EXPECT_EQ(d.SetSelectedHI(1), 1);
    plat.Deliver(0, {'x', 'y'});
    EXPECT_EQ(d.SetOutputVoltage(200), 1);
    unsigned char v[3] = {};
    EXPECT_EQ(d.GetMeasuredIOVoltageValue(v), 1);
    EXPECT_EQ(d.ExecuteCommandSequence(9), 0);
    EXPECT_EQ(d.GetLastTalvoError(), 6);
    return Written();
  }
  tlv::sim::BoxPeer box;
  TempDir dir;
};

TEST_P(LibraryLog, DecodedIntoFramesRetransmissionStrayAndErrors) {
  const std::string log = WriteLog();
  const Ran j = Talvo({"--json", "log", "decode", log});
  ASSERT_EQ(j.status, 0) << Show(j);
  const JsonValue doc = Json(j.out);
  const JsonValue& it = doc["items"];
  ASSERT_EQ(Kinds(it), (std::vector<std::string>{"banner", "frame", "retransmit", "reply", "stray", "frame", "reply",
                                                 "frame", "reply", "frame", "reply", "error"}))
      << j.out;
  const char* encoding = GetParam() & 1 ? "hex" : "raw";
  EXPECT_EQ(it[1]["name"].string, "SetSelectedHI");
  EXPECT_EQ(it[1]["args"][0].string, "1");
  EXPECT_EQ(it[1]["checksum"].string, "ok");
  EXPECT_EQ(it[1]["encoding"].string, encoding);
  EXPECT_EQ(it[2]["name"].string, "SetSelectedHI");
  EXPECT_EQ(it[2]["bytes"].string, "46 01 47");
  EXPECT_EQ(it[2]["meaning"].string, "succeeded");
  EXPECT_EQ(it[2]["fields"]["writeError"].Int(), 1117);
  EXPECT_EQ(it[3]["meaning"].string, "acknowledged");
  EXPECT_EQ(it[4]["bytes"].string, "78 79");
  EXPECT_EQ(it[5]["name"].string, "SetOutputVoltage");
  EXPECT_EQ(it[5]["args"][0].string, "200");
  EXPECT_EQ(it[5]["bytes"].string, "4C C8 14");
  EXPECT_EQ(it[7]["name"].string, "GetMeasuredIOVoltageValue");
  EXPECT_EQ(it[8]["status"].string, "D");
  EXPECT_EQ(it[8]["checksum"].string, "ok");
  EXPECT_EQ(it[8]["fields"]["value"].items.size(), 3u);
  EXPECT_EQ(it[9]["name"].string, "ExecuteCommandSequence");
  EXPECT_EQ(it[10]["code"].Int(), 6);
  EXPECT_EQ(it[10]["meaning"].string, "refused: box error 6");
  EXPECT_EQ(it[11]["code"].Int(), 6);
  EXPECT_EQ(it[11]["text"].string, LanguageText(6));
  EXPECT_EQ(doc["summary"]["retransmissions"].Int(), 1);
  EXPECT_EQ(doc["summary"]["unparsed"].Int(), 0);

  // The same as one line each.
  const Ran t = Talvo({"log", "decode", log});
  ASSERT_EQ(t.status, 0) << Show(t);
  for (const std::string& line : std::vector<std::string>{">> SetSelectedHI 1 ", "~~ write failed; sent again: SetSelectedHI 1: succeeded",
                                 "?? stray input, 2 bytes \"xy\"", ">> SetOutputVoltage 200 ",
                                 "<< refused: box error 6 ", "!! Error=6: " + LanguageText(6) + "\n"})
    EXPECT_NE(t.out.find(line), std::string::npos) << line << "\n" << t.out;
}

// A delayed log whose ring wrapped starts inside an element: the decoder
// says so for those bytes and reads everything after the first marker.
TEST_F(LibraryLog, WrappedDelayedLogResumesAtTheFirstMarker) {
  Start(3);
  OpenPort(0);
  plat.Attach(0, &box);
  for (int i = 0; i < 1700; ++i) ASSERT_EQ(d.SetOutputVoltage(i & 0xFF), 1);
  EXPECT_EQ(d.ExecuteCommandSequence(9), 0);  // the error writes the ring out
  const std::string log = Written();
  ASSERT_EQ(ReadFile(log).size(), 32u + 32000u) << "banner and one full ring";
  const Ran j = Talvo({"--json", "log", "decode", log});
  ASSERT_EQ(j.status, 0) << Show(j);
  const JsonValue doc = Json(j.out);
  const JsonValue& it = doc["items"];
  ASSERT_GE(it.size(), 4u);
  EXPECT_EQ(it[0]["kind"].string, "banner");
  EXPECT_EQ(it[1]["kind"].string, "unparsed");
  EXPECT_EQ(doc["summary"]["unparsed"].Int(), 1);
  EXPECT_EQ(doc["summary"]["wrongChecksums"].Int(), 0);
  EXPECT_GT(doc["summary"]["frames"].Int(), 1500);
  EXPECT_EQ(it[it.size() - 2]["meaning"].string, "refused: box error 6");
  // Every frame is a whole SetOutputVoltage with its acknowledgement, up to
  // the last one, which carries the value of call 1699.
  int last = -1;
  for (const auto& x : it.items)
    if (x["name"].string == "SetOutputVoltage") last = std::stoi(x["args"][0].string);
  EXPECT_EQ(last, 1699 & 0xFF);
}

INSTANTIATE_TEST_SUITE_P(Encodings, LibraryLog, ::testing::Values(0, 1, 2),
                         [](const ::testing::TestParamInfo<int>& p) {
                           return std::string(p.param & 1 ? "Hex" : "Raw") + (p.param & 2 ? "Delayed" : "Direct");
                         });

// The real library's log of a session with the emulator: the rate search
// of the login (a box at 1200 baud) and a refusal.
TEST(Cli, DecodesTheLogOfASessionWithTheEmulator) {
  TempDir dir;
  const std::string log = dir.path() + "/session.log";
  RunOptions in;
  in.input = "SetOutputVoltage 200\nExecuteCommandSequence 9\n";
  const Ran run = Talvo({"--emulate", "--emulate-rate", "1200", "--log", log, "run", "-"}, in);
  ASSERT_EQ(run.status, 1) << Show(run);
  const Ran j = Talvo({"--json", "log", "decode", log});
  ASSERT_EQ(j.status, 0) << Show(j);
  const JsonValue doc = Json(j.out);
  const JsonValue& it = doc["items"];
  ASSERT_GE(it.size(), 6u) << j.out;
  // The first ping goes unanswered at 19200; later the box is told to go to 19200.
  EXPECT_EQ(it[1]["name"].string, "PingBox");
  EXPECT_EQ(it[2]["kind"].string, "error");
  EXPECT_EQ(it[2]["code"].Int(), 200);
  bool baud = false;
  for (size_t i = 0; i + 1 < it.size(); ++i)
    if (it[i]["name"].string == "SendBaudCommand") {
      baud = true;
      EXPECT_EQ(it[i]["args"][0].string, "0");
      EXPECT_EQ(it[i + 1]["meaning"].string, "acknowledged");
    }
  EXPECT_TRUE(baud) << j.out;
  const JsonValue& last = it[it.size() - 1];
  EXPECT_EQ(last["kind"].string, "error");
  EXPECT_EQ(last["code"].Int(), 6);
  EXPECT_EQ(doc["summary"]["wrongChecksums"].Int(), 0);
  EXPECT_EQ(doc["summary"]["unparsed"].Int(), 0);
}

// ---- --json -------------------------------------------------------------------

TEST(Cli, JsonOutputParses) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> keys;
  } cases[] = {
      {{"--emulate", "--json", "info"}, 0, {"systemId", "driverVersion", "selfTest", "systemStatus", "userId"}},
      {{"--emulate", "--json", "status"}, 0, {"systemStatus", "progSupply"}},
      {{"--emulate", "--json", "measure"}, 0, {"ioVoltage", "inputDataLines", "firstLowImp4"}},
      {{"--emulate", "--json", "get", "SystemID"}, 0, {"outputs", "result"}},
      {{"--emulate", "--json", "settings", "--rate", "9600"}, 0, {"port", "rate", "switchMode", "language"}},
      {{"--emulate", "--json", "--emulate-target", "76", "--emulate-refuse", "3", "set", "OutputVoltage", "1"},
       1,
       {"error"}},
      {{"--json", "exports"}, 0, {}},
  };
  for (const Case& c : cases) {
    const Ran r = Talvo(c.args);
    EXPECT_EQ(r.status, c.status) << c.args.back() << "\n" << Show(r);
    const JsonValue v = Json(r.out);
    for (const auto& k : c.keys) EXPECT_TRUE(v.Has(k)) << k << " in\n" << r.out;
    if (c.status == 1) {
      EXPECT_EQ(v["error"]["export"].string, "SetOutputVoltage");
      EXPECT_EQ(v["error"]["code"].Int(), 3);
      EXPECT_EQ(v["error"]["text"].string, LanguageText(3));
    }
    if (c.args.back() == "9600") {
      EXPECT_EQ(v["rate"].Int(), 9600) << r.out;
    }
  }
}

// ---- the waiting line ---------------------------------------------------------

TEST(Cli, WaitingLineOnlyOnATerminal) {
  // SystemReset holds the caller for 3 s after the box's acknowledgement.
  RunOptions tty;
  tty.input = "SystemReset\n";
  tty.stderr_on_tty = true;
  const Ran shown = Talvo({"--emulate", "run", "-"}, tty);
  ASSERT_EQ(shown.status, 0) << Show(shown) << shown.tty;
  EXPECT_NE(shown.tty.find("SystemReset: the box restarts ... "), std::string::npos) << shown.tty;
  EXPECT_NE(shown.tty.find(" s of at most 3.4 s"), std::string::npos) << shown.tty;
  // The line is erased when the call returns.
  EXPECT_EQ(shown.tty.substr(shown.tty.size() - 4), "\r\033[K") << shown.tty;

  TempDir dir;
  RunOptions file;
  file.input = "SystemReset\n";
  file.stderr_file = dir.path() + "/err.txt";
  const Ran quiet = Talvo({"--emulate", "run", "-"}, file);
  ASSERT_EQ(quiet.status, 0) << Show(quiet);
  const std::string err = ReadFile(file.stderr_file);
  EXPECT_EQ(err.find("SystemReset"), std::string::npos) << err;
  EXPECT_EQ(err.find('\r'), std::string::npos) << err;
  EXPECT_NE(quiet.out.find("SystemReset"), std::string::npos) << quiet.out;
}

}  // namespace
}  // namespace cli_test
