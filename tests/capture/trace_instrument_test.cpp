// `talvo trace --box-log`: the instrument model's events from the box's log
// on a lane of their own, at the place in the capture where they happened;
// and a trace whose log has no model events written exactly as without it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../cli/json_reader.h"
#include "../cli/tool_runner.h"

using namespace cli_test;

namespace {

// A model that answers each transfer with the inverse of what it was sent
// and gives 800 uA for the supply current.
const char kModel[] =
    "import json, sys\n"
    "for line in sys.stdin:\n"
    "    r = json.loads(line)\n"
    "    a = {'id': r['id']}\n"
    "    if r['event'] == 'hello': a['v'] = 1\n"
    "    elif r['event'] == 'transfer' and r['awaited'] is not None:\n"
    "        a['bits'] = ''.join('1' if b == '0' else '0' for b in r['sent'] or '')\n"
    "        a['delay_us'] = 120\n"
    "    elif r['event'] == 'measure' and r['what'] == 'supply_current': a['value'] = 800\n"
    "    print(json.dumps(a), flush=True)\n";

const char kScript[] =
    "SetEnableProgVoltageSupply 1\n"
    "SetOutputBitStream 0 0 0 0 8 A5\n"
    "StartDataOutputAndInput 8 8 0\n"
    "GetMeasuredIOCurrentValue\n";

JsonValue Parsed(const std::string& text) {
  JsonValue v;
  std::string why;
  EXPECT_TRUE(ParseJson(text, &v, &why)) << why;
  return v;
}

// The instrument events of a call, by the name of the call.
std::vector<JsonValue> ModelEvents(const JsonValue& doc, const std::string& call) {
  std::vector<JsonValue> out;
  for (const JsonValue& c : doc["calls"].items) {
    if (c["name"].string != call) continue;
    for (const JsonValue& ev : c["events"].items)
      if (ev["kind"].string == "instrument") out.push_back(ev);
  }
  return out;
}

TEST(TraceInstrument, EachEventLiesInTheCallThatCausedIt) {
  TempDir dir;
  const std::string model = dir.File("invert.py", kModel);
  const std::string script = dir.File("script.txt", kScript);
  const std::string cap = dir.path() + "/c.jsonl", log = dir.path() + "/box.log";
  const Ran r = Talvo({"--emulate", "--emulate-instrument", "python3 " + model, "--emulate-log", log, "--capture",
                       cap, "run", script});
  ASSERT_EQ(r.status, 0) << r.err;

  const Ran j = Talvo({"--json", "trace", "--box-log", log, cap});
  ASSERT_EQ(j.status, 0) << j.err;
  const JsonValue doc = Parsed(j.out);
  // Every event of the model, in the call whose frame made the box ask it.
  const std::vector<JsonValue> power = ModelEvents(doc, "SetEnableProgVoltageSupply");
  ASSERT_EQ(power.size(), 1u);
  EXPECT_EQ(power[0]["instrument"]["request"]["event"].string, "power");
  EXPECT_TRUE(power[0]["instrument"]["request"]["on"].boolean);
  const std::vector<JsonValue> transfer = ModelEvents(doc, "StartDataOutputAndInput");
  ASSERT_EQ(transfer.size(), 1u);
  EXPECT_EQ(transfer[0]["instrument"]["request"]["sent"].string, "10100101");
  EXPECT_EQ(transfer[0]["instrument"]["answer"]["bits"].string, "01011010");
  const std::vector<JsonValue> measure = ModelEvents(doc, "GetMeasuredIOCurrentValue");
  ASSERT_EQ(measure.size(), 1u);
  EXPECT_EQ(measure[0]["instrument"]["answer"]["value"].Int(), 800);
  const std::vector<JsonValue> bitstream = ModelEvents(doc, "SetOutputBitStream");
  ASSERT_EQ(bitstream.size(), 1u);
  EXPECT_EQ(bitstream[0]["instrument"]["request"]["pin"].string, "data");
  EXPECT_EQ(bitstream[0]["instrument"]["request"]["bits"].string, "10100101");
  EXPECT_TRUE(ModelEvents(doc, "BuildBitstream").empty());
  EXPECT_TRUE(doc["outside"].items.empty());
  // Within its call, after the frame that asked for it and before the reply.
  for (const JsonValue& c : doc["calls"].items) {
    long long frame = -1;
    for (const JsonValue& ev : c["events"].items) {
      if (ev["kind"].string == "frame") frame = ev["t"].Int();
      if (ev["kind"].string != "instrument") continue;
      EXPECT_GE(ev["t"].Int(), c["t"].Int()) << c["name"].string;
      EXPECT_LE(ev["t"].Int(), c["end"].Int()) << c["name"].string;
      EXPECT_GE(ev["t"].Int(), frame) << c["name"].string;
    }
  }

  const Ran text = Talvo({"trace", "--box-log", log, cap});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("|| instrument transfer socket 0: bit_us=50 com_spec=0 sent=\"10100101\" awaited=8 "
                          "timeout_us=0 -> bits=\"01011010\" delay_us=120\n"),
            std::string::npos)
      << text.out;

  const std::string page = dir.path() + "/p.html";
  ASSERT_EQ(Talvo({"trace", "--box-log", log, "--html", page, cap}).status, 0);
  const std::string html = ReadFile(page);
  EXPECT_NE(html.find("<span class=\"label\">instrument model</span>"), std::string::npos);
  EXPECT_NE(html.find("ev.kind===\"instrument\""), std::string::npos);
  EXPECT_NE(html.find("\"kind\":\"instrument\""), std::string::npos);
}

// Without model events (the box's own echo, whose events are not logged)
// every output is the same byte for byte as without the log.
TEST(TraceInstrument, ALogWithoutModelEventsChangesNothing) {
  TempDir dir;
  const std::string script = dir.File("script.txt", kScript);
  const std::string cap = dir.path() + "/c.jsonl", log = dir.path() + "/box.log";
  ASSERT_EQ(Talvo({"--emulate", "--emulate-log", log, "--capture", cap, "run", script}).status, 0);
  ASSERT_FALSE(ReadFile(log).empty());
  const std::string a = dir.path() + "/a.html", b = dir.path() + "/b.html";
  const Ran plain = Talvo({"trace", "--html", a, cap}), with = Talvo({"trace", "--html", b, "--box-log", log, cap});
  ASSERT_EQ(plain.status, 0);
  EXPECT_EQ(plain.out, with.out);
  EXPECT_EQ(ReadFile(a), ReadFile(b));
  EXPECT_EQ(Talvo({"--json", "trace", cap}).out, Talvo({"--json", "trace", "--box-log", log, cap}).out);
}

// A capture of two processes and a log written for it: each event goes to
// the section it falls in by the wall clock, inside a call or between calls;
// those in no section are counted, a request the model did not answer is
// marked.
TEST(TraceInstrument, EventsArePlacedByTheWallClockOfEachSection) {
  TempDir dir;
  const std::string cap = dir.File(
      "c.jsonl",
      "{\"v\":1,\"type\":\"start\",\"t\":0,\"library\":\"2.25\",\"platform\":\"posix\","
      "\"wall\":\"2027-01-04T10:00:00.000000Z\",\"pid\":11,\"program\":\"a\",\"file\":\"c\"}\n"
      "{\"v\":1,\"type\":\"export\",\"t\":1000,\"end\":3000,\"name\":\"GetSystemStatus\",\"args\":[{\"ptr\":1}],"
      "\"result\":1,\"last_error\":0}\n"
      "{\"v\":1,\"type\":\"export\",\"t\":10000,\"end\":12000,\"name\":\"GetSystemStatus\",\"args\":[{\"ptr\":1}],"
      "\"result\":1,\"last_error\":0}\n"
      "{\"v\":1,\"type\":\"start\",\"t\":0,\"library\":\"2.25\",\"platform\":\"posix\","
      "\"wall\":\"2027-01-04T10:00:01.000000Z\",\"pid\":12,\"program\":\"b\",\"file\":\"c\"}\n"
      "{\"v\":1,\"type\":\"export\",\"t\":5000,\"end\":6000,\"name\":\"SystemReset\",\"args\":[],"
      "\"result\":1,\"last_error\":0}\n");
  // The box's clock is at 1 s at 09:59:59.999 (1 ms before the first
  // process started); the second process started 1 s after the first, its
  // section 13 ms along the trace (12 ms of records and 1 ms apart).
  const std::string log = dir.File(
      "box.log",
      "instrument > {\"v\":1,\"id\":0,\"event\":\"hello\",\"sockets\":2}\n"
      "instrument < {\"id\": 0, \"v\": 1}\n"
      "instrument > {\"id\":1,\"event\":\"power\",\"socket\":0,\"t_us\":900000,\"on\":true}\n"
      "instrument @ {\"t_us\":1000000,\"wall\":\"2027-01-04T09:59:59.999000Z\"}\n"
      "instrument > {\"id\":2,\"event\":\"power\",\"socket\":0,\"t_us\":1000500,\"on\":true}\n"
      "   1.000 ms 19200  GetSystemStatus  -> A\n"
      "instrument > {\"id\":3,\"event\":\"measure\",\"socket\":1,\"t_us\":1003000,\"what\":\"supply_current\","
      "\"box_value\":650}\n"
      "instrument < {\"id\": 3, \"value\": 800}\n"
      "instrument > {\"id\":4,\"event\":\"transfer\",\"socket\":0,\"t_us\":1007000,\"bit_us\":50,\"com_spec\":0,"
      "\"sent\":\"1\",\"awaited\":null,\"timeout_us\":0}\n"
      "instrument ! no answer within 1000 ms: no instrument for this event\n"
      "instrument > {\"id\":5,\"event\":\"power\",\"socket\":0,\"t_us\":1500000,\"on\":false}\n"
      "instrument < {\"id\": 5}\n"
      "instrument > {\"id\":6,\"event\":\"power\",\"socket\":0,\"t_us\":2006500,\"on\":false}\n"
      "instrument < {\"id\": 6}\n"
      "instrument > {\"id\":7,\"event\":\"power\",\"socket\":0,\"t_us\":2012000,\"on\":true}\n");
  const Ran j = Talvo({"--json", "trace", "--box-log", log, cap});
  ASSERT_EQ(j.status, 0) << j.err;
  // id 1 (before the clock line), 2 (before the first start), 5 (after the
  // first section, before the second) and 7 (after the second's end).
  EXPECT_NE(j.err.find("4 instrument events of " + log), std::string::npos) << j.err;
  const JsonValue doc = Parsed(j.out);
  ASSERT_EQ(doc["calls"].items.size(), 3u);
  const std::vector<JsonValue> first = ModelEvents(doc, "GetSystemStatus");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["t"].Int(), 2000);  // 10:00:00.002
  EXPECT_EQ(first[0]["instrument"]["answer"]["value"].Int(), 800);
  const std::vector<JsonValue> reset = ModelEvents(doc, "SystemReset");
  ASSERT_EQ(reset.size(), 1u);
  EXPECT_EQ(reset[0]["t"].Int(), 13000 + 5500);  // 10:00:01.0055, inside the second process's call
  EXPECT_FALSE(reset[0]["instrument"]["request"]["on"].boolean);
  ASSERT_EQ(doc["outside"].items.size(), 1u);
  const JsonValue& lost = doc["outside"].items[0];
  EXPECT_EQ(lost["kind"].string, "instrument");
  EXPECT_EQ(lost["t"].Int(), 6000);
  EXPECT_TRUE(lost["bad"].boolean);
  EXPECT_FALSE(lost["instrument"].Has("answer"));
  const Ran text = Talvo({"trace", "--box-log", log, cap});
  EXPECT_NE(text.out.find("|! instrument transfer socket 0: bit_us=50 com_spec=0 sent=\"1\" awaited=null "
                          "timeout_us=0 -> !! no answer within 1000 ms"),
            std::string::npos)
      << text.out;
  // The unanswered event comes between the two calls of the first process.
  EXPECT_LT(text.out.find("|! instrument transfer"), text.out.find("10.000 ms  GetSystemStatus"));

  // A clock line that cannot be read, a log that cannot be read: setup errors.
  const std::string bad = dir.File("bad.log", "instrument @ {\"t_us\":1000000,\"wall\":\"yesterday\"}\n");
  const Ran b = Talvo({"trace", "--box-log", bad, cap});
  EXPECT_EQ(b.status, 3);
  EXPECT_NE(b.err.find(bad + ": line 1: not a clock line of the box"), std::string::npos) << b.err;
  EXPECT_EQ(Talvo({"trace", "--box-log", dir.path() + "/missing.log", cap}).status, 3);
}

}  // namespace
