// The verb table and the help composed from it.
#include "verb_table.h"

#include <algorithm>
#include <cstring>

#include "verbs.h"

namespace talvo_tool {

// Keeps the tool's commands in one table and answers questions about it: which verb a word names,
// which options a verb takes, which verbs resemble a mistyped word, and how the usage text reads.
// The lookups and the command lines of the help are all drawn from kVerbs, so a new row reaches
// them without further code. The global options exist just as text in kUsageTail, and the option
// lookups do not know them. In a row, `options` is a blank-separated list without dashes, where a
// trailing '=' marks an option that takes a value.
const char kVersionText[] = "talvo " TLV_VERSION "\ntlv32225 driver " TLV_VERSION "\n";

namespace {

// The tool's introduction, before the verbs' lines of the usage text.
const char kUsageHead[] =
    "usage: talvo [options] COMMAND [arguments]\n"
    "\n"
    "Talks to a TALVO box through the tlv32225 library, or to the built-in\n"
    "emulator with --emulate.\n"
    "\n";

// Its global options and exit statuses, after them.
const char kUsageTail[] =
    "\n"
    "Options (anywhere on the line):\n"
    "  --emulate            start the box emulator on a pseudo-terminal and use it as COM1,\n"
    "                       with a settings file of its own in a temporary folder\n"
    "                       (Windows: talvo-box.exe on 127.0.0.1 by RFC 2217, through a\n"
    "                       COMn of [Ports] lent to it for the run)\n"
    "  --emulate-KNOB[=V]   pass --KNOB [V] to the emulator, e.g. --emulate-rate 1200\n"
    "                       (see talvo-box --help for its knobs)\n"
    "  --emulator PATH      the emulator program (default: talvo-box beside talvo)\n"
    "  --emulate-show       let the emulator write its own output to standard error\n"
    "  --log FILE           with --emulate: the library's diagnostic log goes to FILE\n"
    "  --hex-log            with --log: traffic bytes in hexadecimal\n"
    "  --delayed-log        with --log: the library's delayed (memory ring) log\n"
    "  --capture FILE       the library captures everything on the port, with times, into\n"
    "                       FILE (a new file; a folder: one file per process); see talvo trace.\n"
    "                       A target that cannot be made ends the tool with 3 first\n"
    "  --capture-append     with --capture: add to an existing capture file\n"
    "  --emulate-replay FILE  the emulator answers as the capture FILE recorded (talvo-box --replay)\n"
    "  --id N               the login id (default 1)\n"
    "  --language FILE      the language file for this run (as SetLanguage FILE 0)\n"
    "  --json               one JSON object on standard output, also for errors (docs/json.md)\n"
    "  --no-progress        no waiting line on standard error during long calls\n"
    "  --help, -h           help\n"
    "  --version            the versions of the tool and of the driver\n"
    "\n"
    "Exit status: 0 success, 1 a call failed (the export, its code and text are\n"
    "printed), 2 a usage error, 3 the emulator or a file could not be used.\n";

// One row per verb, in the order of `talvo --help`.
const std::vector<Verb> kVerbs = {
    {.name = "info",
     .run = CmdInfo,
     .needs_box = true,
     .most_words = 0,
     .options = "",
     .lines = {{"info", "log in and show identity, driver version, self test, status, user id"}},
     .help = "usage: talvo info\n\n"
             "Logs in (finding the box's rate when needed) and shows the port and rate in\n"
             "use, the four system id texts, the driver version, the self test, the system\n"
             "status and the user id; then logs out.  --json gives the same as one object.\n"},
    {.name = "status",
     .run = CmdStatus,
     .needs_box = true,
     .most_words = 0,
     .options = "",
     .lines = {{"status", "log in and show the system status, self test and supply state"}},
     .help = "usage: talvo status\n\n"
             "Logs in and shows the system status, the self-test bytes, and whether the\n"
             "programmable supply is enabled with its value; then logs out.\n"},
    {.name = "measure",
     .run = CmdMeasure,
     .needs_box = true,
     .most_words = 0,
     .options = "lowimp=",
     .lines = {{"measure", "log in and show the voltage, current, line and low-impedance readings"}},
     .help = "usage: talvo measure [--lowimp N]\n\n"
             "Logs in and shows the raw readings of the box: IO voltage (3 bytes), IO\n"
             "current (2 bytes), input data lines, logic IO current, pin 6 current, and\n"
             "the first low-impedance readings of pins 3 and 4 (argument N, default 0).\n"},
    {.name = "set",
     .run = [](Context& ctx) { return CmdSetGet(ctx, "Set"); },
     .needs_box = true,
     .most_words = -1,
     .options = "raw",
     .lines = {{"set NAME VALUE...", "call a Set export, e.g. talvo set OutputVoltage 200"}},
     .help = "usage: talvo set [--raw] NAME VALUE...\n\n"
             "Calls the export SetNAME (the prefix Set may be given or left out) with the\n"
             "values, logging in first when it is a device command, e.g.\n"
             "  talvo set OutputVoltage 200\n"
             "  talvo set TalvoUserID ABC123\n"
             "  talvo set ComSettings COM1,9600 0\n"
             "Each run of the tool is a session of its own; to keep state across calls,\n"
             "use talvo run.  talvo exports lists the arguments of every export.\n"
             "A value outside its documented range (talvo --json exports) is a usage error;\n"
             "--raw sends it all the same and shows what goes on the wire (300 as 44).\n"},
    {.name = "get",
     .run = [](Context& ctx) { return CmdSetGet(ctx, "Get"); },
     .needs_box = true,
     .most_words = -1,
     .options = "raw",
     .lines = {{"get NAME [ARGS...]", "call a Get export and show its outputs, e.g. talvo get SystemStatus"}},
     .help = "usage: talvo get [--raw] NAME [ARGS...]\n\n"
             "Calls the export GetNAME (prefix optional) and shows its outputs, e.g.\n"
             "  talvo get SystemStatus\n"
             "  talvo get MeasuredIOVoltageValue\n"
             "  talvo get FirstLowImp3 0\n"
             "Arguments are checked against their ranges as for set (--raw: sent as given).\n"},
    {.name = "settings",
     .run = CmdSettings,
     .needs_box = true,
     .most_words = 0,
     .options = "port= rate= switch= mode= persist",
     .lines = {{"settings", "show, and with options change, the port, rate, switch and language"}},
     .help = "usage: talvo settings [--port COMn] [--rate N] [--switch OUTn|NONE] [--mode INT|EXT|NONE]\n"
             "                      [--language FILE] [--persist]\n\n"
             "Without options shows the settings file, port, rate, switch output and mode,\n"
             "and the language file.  With options changes them through SetComSettings,\n"
             "SetSwitchSettings and SetLanguage; --persist writes the new values into the\n"
             "settings file, else they last for this run only.  A new port or rate\n"
             "connects to the box at once (as SetComSettings does), so the box must answer.\n"},
    {.name = "errors",
     .run = CmdErrors,
     .needs_box = false,
     .most_words = -1,
     .options = "",
     .lines = {{"errors [CODE...]", "show the texts of error codes (all codes without arguments)"}},
     .help = "usage: talvo errors [CODE...]\n\n"
             "Shows the text of each code (0 to 255) from the language file in use, or of\n"
             "every code when none is given.  --language FILE shows another language.\n"},
    {.name = "run",
     .run = CmdRun,
     .needs_box = true,
     .most_words = 1,
     .options = "no-login raw port= boxes= timeout= steps",
     .lines = {{"run FILE|-", "run a script of export calls, one a line"},
               {"run --boxes LIST FILE", "run it on several boxes at once, one process each"}},
     .help = "usage: talvo run [--no-login] [--raw] [--port COMn] FILE|-\n"
             "       talvo run --boxes LIST [--timeout S] [--capture DIR] [--no-login] [--raw] FILE|-\n\n"
             "Runs a script of export calls, one a line: the export's name and its\n"
             "arguments separated by blanks, e.g.\n"
             "  SetOutputVoltage 200\n"
             "  GetMeasuredIOVoltageValue\n"
             "  SetTalvoUserID \"AB 12\"\n"
             "  SetOutputBitStream 1 515 1029 6 12 ABC0\n"
             "Integers are decimal or 0x hexadecimal, texts may be quoted, byte blocks are\n"
             "hexadecimal; outputs are not given, they are printed.  '#' starts a comment.\n"
             "The tool logs in first (unless --no-login) and out at the end.  The script\n"
             "stops at the first call that fails, with the export, the code and its text,\n"
             "and the tool exits with status 1.  '-' reads the script from standard input.\n"
             "Every line is checked before the first call: a value outside its documented\n"
             "range is a usage error; --raw sends it all the same and shows what is sent.\n"
             "--port COMn runs it on that port (as SetComSettings COMn,RATE 0: the settings\n"
             "file is not changed).\n"
             "\n"
             "--boxes LIST runs the script on several boxes at once, e.g.\n"
             "  talvo run --boxes /dev/ttyUSB0,/dev/ttyUSB1 test.txt\n"
             "  talvo run --boxes COM3,COM5 test.txt\n"
             "Each box gets a process of its own (the library drives one box per process)\n"
             "with settings of its own: on Linux a copy of the settings file in a folder of\n"
             "its own whose port leads to that box, on Windows the port for that run only.\n"
             "An item is a device (a path, or a name in /dev) or a COM name, COM1 to COM9.\n"
             "A line per box shows its step while they run; then a table gives each box's\n"
             "result (passed, or the step that failed with its code and text) and time;\n"
             "--json gives the same.  The exit status is 1 when any box failed.  A box\n"
             "whose process says nothing for --timeout S seconds (60) is stopped and\n"
             "reported as hung; no box waits for another.  Ctrl-C stops every box and still\n"
             "gives the table.  --capture DIR captures each box into DIR/boxN.jsonl (talvo\n"
             "trace reads them).  --steps (used by the runner)\n"
             "prints one tab-separated line per step instead of the usual output.\n",
     .form = {.option = "boxes", .run = CmdRunBoxes, .needs_box = false}},
    {.name = "log",
     .run = CmdLog,
     .needs_box = false,
     .most_words = 2,
     .options = "full",
     .lines = {{"log decode FILE|-", "decode a diagnostic log into frames, replies and errors"}},
     .help = "usage: talvo log decode [--full] FILE|-\n\n"
             "Reads a diagnostic log of the library (raw or hexadecimal, direct or\n"
             "delayed) and prints one line per element:\n"
             "  ==  a process loaded the library (the banner)\n"
             "  >>  a frame sent: the export and its arguments, checksum, bytes\n"
             "  <<  a reply: what it means to the library, checksum, bytes\n"
             "  ??  stray input read outside a reply\n"
             "  ~~  a failed write and the retransmission of the frame\n"
             "  !!  an error code the library stored, with its text\n"
             "  ..  bytes the decoder could not place\n"
             "--full shows every byte of long frames; --json gives the items as JSON.\n"},
    {.name = "trace",
     .run = CmdTrace,
     .needs_box = false,
     .most_words = -1,
     .options = "html= box-log=",
     .lines = {{"trace FILE", "a capture as a timeline of export calls, frames and replies"}},
     .help = "usage: talvo trace [--json] [--html OUT.html] [--box-log LOG] FILE\n\n"
             "Reads a capture (talvo --capture, TALVO_CAPTURE) and shows it as a timeline:\n"
             "one block per export call with its start, duration, arguments and result, and\n"
             "in it each frame and reply as the log decoder reads them, with its time, the\n"
             "wait for it and the gaps between its bytes; time-outs, retransmissions, strays\n"
             "and rate changes are marked: \"!!\" a failure, \"--\" a time-out the protocol\n"
             "means (the drain after a ping, a probe at a rate that does not answer); a port\n"
             "line the same as the last one shown is left out.  Then a table per export:\n"
             "calls, failures by code, median and worst call time beside median and worst\n"
             "reply time, bytes.  --json gives the same data; --html writes one\n"
             "self-contained page with the timeline as a picture.  --box-log LOG (the box's\n"
             "log, talvo-box --log or --emulate-log) adds the instrument model's events\n"
             "on a lane of their own (\"||\"; \"|!\" one the model did not answer).  A file\n"
             "that is not a capture (cut short, out of order, binary) ends the tool with 3.\n"},
    {.name = "demo",
     .run = RunDemo,
     .needs_box = true,
     .most_words = 0,
     .options = "",
     .lines = {{"demo", "a guided tour on the emulator, ending with the decoded traffic"}},
     .help = "usage: talvo demo\n\n"
             "A guided tour on the emulator (implies --emulate): login with a rate search,\n"
             "identity, supply settings with readbacks, a bitstream out and back in with a\n"
             "comparison, a learned and executed command sequence, an error and its text,\n"
             "logout, and the decoded traffic of the whole session.\n",
     .prepare = PrepareDemo},
    {.name = "exports",
     .run = CmdExports,
     .needs_box = false,
     .most_words = 0,
     .options = "",
     .lines = {{"exports", "list every export the tool can call, with its arguments"}},
     .help = "usage: talvo exports\n\nLists every export the tool can call, by family, with its arguments and their\n"
             "ranges (value[0..255]).  --json gives the whole table: per export also its C parameters with\n"
             "their ranges, result and wait (the Python package's table).\n"},
    {.name = "ports",
     .run = CmdPorts,
     .needs_box = false,
     .most_words = 2,
     .options = "map probe",
     .lines = {{"ports", "list the serial devices and their COM names (--map COMn DEVICE sets one)"}},
     .help = "usage: talvo ports [--probe]\n       talvo ports --map COMn DEVICE\n\n"
             "Lists the serial devices that could be a box: the /dev/serial/by-id name, the device,\n"
             "its kernel driver, USB vendor:product and serial number, the latency timer, whether\n"
             "another process has it open, and which COMn of [Ports] in the settings file leads\n"
             "to it: a key of [Ports], or the default /dev/ttyS<n-1> when there is none.  The library\n"
             "opens COM1 to COM9: devices no such name reaches are marked, and the nine names are\n"
             "listed with their devices.  --map writes key COMn of [Ports], COM1 to COM9 (prefer the\n"
             "/dev/serial/by-id name: it stays when the adapter is plugged in again).\n"
             "On Windows it lists the system's serial ports with their friendly names, marks COM10\n"
             "and above as out of reach and says how to renumber one.  [Ports] keys that lead to\n"
             "the network (COMn=rfc2217://HOST:PORT, COMn=tcp://HOST:PORT) are listed apart;\n"
             "--probe tries a short connect to each and says whether it is reachable.  A key\n"
             "that leads through a link to a pseudo-terminal (the emulator's) is shown as one.\n"
             "A device that is the kernel's console or has a login on it is marked: the\n"
             "library does not open it by a default name, only when a key of [Ports] names it.\n"},
    {.name = "doctor",
     .run = CmdDoctor,
     .needs_box = true,
     .most_words = 0,
     .options = "port=",
     .lines = {{"doctor", "check the setting-up, the port and the box, with what to do for each fault"}},
     .help = "usage: talvo doctor [--port COMn] [--json]\n\n"
             "Checks, one line each, marked \u2714 (passed), ! (a warning) or \u2718 (a failure), with\n"
             "what to do for every warning and failure:\n"
             "  the setting-up: the settings file and the values the library would refuse, the\n"
             "    language file, the diagnostic log and the capture;\n"
             "  the port (the settings' COMPort, or --port COMn): where the name leads, that the\n"
             "    device is there, permission (and the group that gives it), who holds it,\n"
             "    whether it is the kernel's console or has a login on it, ModemManager and\n"
             "    brltty, the USB adapter and its latency timer (on Windows: COM10 and above);\n"
             "  the box, with reading commands only (nothing changes a supply, a line or the\n"
             "    user id): the login's time and rate, the self test, the identity, the system\n"
             "    status, the reply times against the wire's limit, stray bytes and line errors.\n"
             "Exit status 0 when every check passed, 1 when there are warnings only, 3 when a\n"
             "check failed.  --json gives the checks as one object (docs/json.md).\n"},
    {.name = "help",
     .run = nullptr,
     .needs_box = false,
     .most_words = -1,
     .options = "",
     .lines = {{"help [COMMAND]", "this text, or the help of one command (also COMMAND --help)"}},
     .help = "usage: talvo help [COMMAND]\n"},
};

// Whether the blank-separated list `options` holds `name`, and whether it
// takes a value there ("name=").
bool ListHas(const char* options, const std::string& name, bool* takes_value) {
  // Walks the list in place, one entry per turn. An empty list ends before the first turn, so a
  // verb with options "" has none.
  for (const char* p = options; *p;) {
    while (*p == ' ') ++p;
    // After trailing blanks p already stands on the terminating zero; end then equals p, the entry
    // is empty, and the loop ends on its next test.
    const char* end = p;
    while (*end && *end != ' ') ++end;
    // The test end > p comes first because for an empty entry end[-1] would read the character
    // before it, which at the start of the list lies outside the string.
    const bool valued = end > p && end[-1] == '=';
    // The '=' is not part of the name: "port=" spans 5 characters and is compared as the 4 of
    // "port".
    const size_t length = static_cast<size_t>(end - p) - (valued ? 1 : 0);
    // Both lengths must agree before the characters are compared, so a prefix never matches:
    // "port" does not find "ports", and "log" is not found within "no-login". Equal lengths also
    // keep strncmp inside name's data. The test for a length above zero stops an empty name from
    // matching an empty entry.
    if (length > 0 && length == name.size() && std::strncmp(p, name.data(), length) == 0) {
      // The caller may pass null when it does not need the answer. On a miss *takes_value is left
      // untouched, so a caller that reads it must set it beforehand or check the result first.
      if (takes_value) *takes_value = valued;
      return true;
    }
    // Continues at the blank or the terminating zero behind this entry; the skip at the top of the
    // loop takes the blanks.
    p = end;
  }
  return false;
}

// The verbs' lines: the synopsis in a column of 21 with at least two blanks
// before the summary.
std::string VerbLines() {
  std::string out;
  // A verb can bring several lines, as run does for its --boxes form, and they appear in the order
  // of the table.
  for (const auto& v : kVerbs)
    for (const auto& l : v.lines) {
      const std::string synopsis = l.synopsis;
      // The inner min keeps the unsigned subtraction from wrapping when a synopsis is longer than
      // 21. "info" has 4 characters and gets 17 blanks; "run --boxes LIST FILE" has exactly 21,
      // which leaves 0, and the outer max raises that to 2, so its summary starts two columns
      // further right than the others.
      out += "  " + synopsis + std::string(std::max<size_t>(2, 21 - std::min<size_t>(21, synopsis.size())), ' ');
      out += std::string(l.summary) + "\n";
    }
  return out;
}

}  // namespace

// Composes the text on the first call and returns the same string from then on, so the reference
// stays good until the program exits. It reads kVerbs, which is filled during start-up, so it must
// not be called from a static initializer in another source file, where the table may not exist
// yet.
const std::string& UsageText() {
  // The first operand has to be a std::string, because two plain character arrays cannot be joined
  // with +.
  static const std::string text = std::string(kUsageHead) + "Commands:\n" + VerbLines() + kUsageTail;
  return text;
}

// Matches the whole name, with case, and returns null for an unknown word. The result points into
// the constant table, so it is not the caller's to free. A found row is not always runnable: the
// one for help has a null run, which a caller must test before calling it.
const Verb* FindVerb(const std::string& name) {
  for (const auto& v : kVerbs)
    if (name == v.name) return &v;
  return nullptr;
}

namespace {

// Letters changed, added, dropped or two neighbours swapped, each one step.
size_t EditDistance(const std::string& a, const std::string& b) {
  // d[i][j] is the number of steps that turn the first i letters of a into the first j letters of
  // b. The extra row and column stand for the empty prefix, so empty words need no case of their
  // own. Time and memory grow with the product of the two lengths.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  // Reaching an empty word from i letters takes i drops, and the next loop does the same for j
  // additions. The main loops build on these borders, so they must be filled first.
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i)
    for (size_t j = 1; j <= b.size(); ++j) {
      // The three choices are dropping a letter of a, adding a letter of b, and keeping or
      // changing the current pair, which costs nothing when the letters are equal. Letters are
      // compared as bytes, so a capital counts as a change: "Set" is one step from "set".
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      // A swap looks back two letters in both words, hence the bounds on i and j. For "tarce" and
      // "trace" it applies at i = 3, j = 3, where "ar" faces "ra": d[1][1] + 1 gives 1 where two
      // changes would give 2, and the equal "ce" keeps it at 1. Swapped letters are not edited
      // again, so "ca" to "abc" counts 3 steps, not 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[a.size()][b.size()];
}

}  // namespace

// Suggests verbs for a word that is not one. The table is scanned once, keeping those at the
// smallest distance and, apart from them, those the word is the beginning of; the second list is
// the answer only when the first is empty. Results come in table order, and the list may be empty,
// so a caller must be ready to suggest nothing.
std::vector<std::string> NearestVerbs(const std::string& word) {
  // At most two steps, and no more than half the word's letters (one for a
  // short word), so that a word of its own is not taken for a verb.
  const size_t most = std::min<size_t>(2, std::max<size_t>(1, word.size() / 2));
  std::vector<std::string> nearest, begun;
  // Starts one above the limit, so that the first verb within the limit counts as an improvement.
  // With a word of 3 letters the limit is 1 and this is 2; with 4 letters or more they are 2 and
  // 3.
  size_t best = most + 1;
  for (const auto& v : kVerbs) {
    const std::string name = v.name;
    const size_t d = EditDistance(word, name);
    // A distance as large as the word itself means no letter of it had to survive. Given the limit
    // above, this matters just for words of one letter or none: "x" could otherwise reach a
    // two-letter name in one step. A closer verb empties the list, since the ones gathered so far
    // are now further away than the best.
    if (d < word.size() && d < best) {
      best = d;
      nearest.clear();
    }
    // Takes the verb that has just set the best distance as well as later ones that equal it:
    // "sget" is one step from both set and get, and both are returned. The test against the limit
    // is still needed, because best starts at most + 1 and a verb at that distance would pass the
    // first half.
    if (d == best && d <= most) nearest.push_back(name);
    // Catches abbreviations too short for the distance: "doc" may differ by 1 step, but doctor is
    // 3 letters longer. A single letter is left out because it fits too many verbs; "s" begins
    // status, set and settings. A word longer than the name compares unequal, so it needs no
    // length check.
    if (word.size() >= 2 && name.compare(0, word.size(), word) == 0) begun.push_back(name);
  }
  // A near miss wins over an abbreviation: "sett" is one step from set, so the answer is set
  // alone, although settings begins with it.
  return nearest.empty() ? begun : nearest;
}

// The name is given without dashes and without '=', as in "port" for --port. An option of a verb's
// second form counts only if it also stands in the row's `options`, as boxes does for run.
bool VerbHasOption(const Verb& verb, const std::string& name) { return ListHas(verb.options, name, nullptr); }

// Tells an option that belongs to some other verb from one that no verb has. Global options such
// as json stand in no row, so the answer for them is false.
bool AnyVerbHasOption(const std::string& name) {
  for (const auto& v : kVerbs)
    if (VerbHasOption(v, name)) return true;
  return false;
}

// Answers without knowing the verb, so one row with "name=" decides for all of them. An option
// shared by several verbs should therefore take a value in each of their rows or in none: port has
// its '=' in settings, run and doctor, and raw is plain in set, get and run.
bool AnyVerbOptionTakesValue(const std::string& name) {
  for (const auto& v : kVerbs) {
    bool valued = false;
    // A row that lists the option without '=' does not end the search, as a later row may still
    // give it a value. False therefore means either that no verb has the option or that it is a
    // plain switch wherever it occurs; AnyVerbHasOption tells the two apart.
    if (ListHas(v.options, name, &valued) && valued) return true;
  }
  return false;
}

}  // namespace talvo_tool
