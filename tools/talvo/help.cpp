// The tool's help texts.
#include "help.h"

#include <vector>

namespace talvo_tool {

// The pieces are joined by literal concatenation at compile time, so TLV_VERSION has to be a macro
// that expands to a string literal; a variable or a number in its place would not compile. Both
// lines take the same macro, so the tool and the driver show one version and cannot drift apart
// here. A const array at namespace scope is private to its source file unless an extern
// declaration comes before it, so other sources can link to this text only while such a
// declaration is visible above.
const char kVersionText[] = "talvo " TLV_VERSION "\ntlv32225 driver " TLV_VERSION "\n";

const char kUsage[] =
    "usage: talvo [options] COMMAND [arguments]\n"
    "\n"
    "Talks to a TALVO box through the tlv32225 library, or to the built-in\n"
    "emulator with --emulate.\n"
    "\n"
    "Commands:\n"
    "  info                 log in and show identity, driver version, self test, status, user id\n"
    "  status               log in and show the system status, self test and supply state\n"
    "  measure              log in and show the voltage, current, line and low-impedance readings\n"
    "  set NAME VALUE...    call a Set export, e.g. talvo set OutputVoltage 200\n"
    "  get NAME [ARGS...]   call a Get export and show its outputs, e.g. talvo get SystemStatus\n"
    "  settings             show, and with options change, the port, rate, switch and language\n"
    "  errors [CODE...]     show the texts of error codes (all codes without arguments)\n"
    "  run FILE|-           run a script of export calls, one a line\n"
    "  run --boxes LIST FILE  run it on several boxes at once, one process each\n"
    "  log decode FILE|-    decode a diagnostic log into frames, replies and errors\n"
    "  trace FILE           a capture as a timeline of export calls, frames and replies\n"
    "  demo                 a guided tour on the emulator, ending with the decoded traffic\n"
    "  exports              list every export the tool can call, with its arguments\n"
    "  ports                list the serial devices and their COM names (--map COMn DEVICE sets one)\n"
    "  help [COMMAND]       this text, or the help of one command (also COMMAND --help)\n"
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
    "                       FILE (a new file; a folder: one file per process); see talvo trace\n"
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

namespace {

const std::vector<CommandHelp> kCommands = {
    {"info",
     "usage: talvo info\n\n"
     "Logs in (finding the box's rate when needed) and shows the port and rate in\n"
     "use, the four system id texts, the driver version, the self test, the system\n"
     "status and the user id; then logs out.  --json gives the same as one object.\n",
     {}},
    {"status",
     "usage: talvo status\n\n"
     "Logs in and shows the system status, the self-test bytes, and whether the\n"
     "programmable supply is enabled with its value; then logs out.\n",
     {}},
    {"measure",
     "usage: talvo measure [--lowimp N]\n\n"
     "Logs in and shows the raw readings of the box: IO voltage (3 bytes), IO\n"
     "current (2 bytes), input data lines, logic IO current, pin 6 current, and\n"
     "the first low-impedance readings of pins 3 and 4 (argument N, default 0).\n",
     {"lowimp"}},
    {"set",
     "usage: talvo set [--raw] NAME VALUE...\n\n"
     "Calls the export SetNAME (the prefix Set may be given or left out) with the\n"
     "values, logging in first when it is a device command, e.g.\n"
     "  talvo set OutputVoltage 200\n"
     "  talvo set TalvoUserID ABC123\n"
     "  talvo set ComSettings COM1,9600 0\n"
     "Each run of the tool is a session of its own; to keep state across calls,\n"
     "use talvo run.  talvo exports lists the arguments of every export.\n"
     "A value outside its documented range (talvo --json exports) is a usage error;\n"
     "--raw sends it all the same and shows what goes on the wire (300 as 44).\n",
     {"raw"}},
    {"get",
     "usage: talvo get [--raw] NAME [ARGS...]\n\n"
     "Calls the export GetNAME (prefix optional) and shows its outputs, e.g.\n"
     "  talvo get SystemStatus\n"
     "  talvo get MeasuredIOVoltageValue\n"
     "  talvo get FirstLowImp3 0\n"
     "Arguments are checked against their ranges as for set (--raw: sent as given).\n",
     {"raw"}},
    {"settings",
     "usage: talvo settings [--port COMn] [--rate N] [--switch OUTn|NONE] [--mode INT|EXT|NONE]\n"
     "                      [--language FILE] [--persist]\n\n"
     "Without options shows the settings file, port, rate, switch output and mode,\n"
     "and the language file.  With options changes them through SetComSettings,\n"
     "SetSwitchSettings and SetLanguage; --persist writes the new values into the\n"
     "settings file, else they last for this run only.  A new port or rate\n"
     "connects to the box at once (as SetComSettings does), so the box must answer.\n",
     {"port", "rate", "switch", "mode", "persist"}},
    {"errors",
     "usage: talvo errors [CODE...]\n\n"
     "Shows the text of each code (0 to 255) from the language file in use, or of\n"
     "every code when none is given.  --language FILE shows another language.\n",
     {}},
    {"run",
     "usage: talvo run [--no-login] [--raw] [--port COMn] FILE|-\n"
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
     {"no-login", "raw", "port", "boxes", "timeout", "steps"}},
    {"log",
     "usage: talvo log decode [--full] FILE|-\n\n"
     "Reads a diagnostic log of the library (raw or hexadecimal, direct or\n"
     "delayed) and prints one line per element:\n"
     "  ==  a process loaded the library (the banner)\n"
     "  >>  a frame sent: the export and its arguments, checksum, bytes\n"
     "  <<  a reply: what it means to the library, checksum, bytes\n"
     "  ??  stray input read outside a reply\n"
     "  ~~  a failed write and the retransmission of the frame\n"
     "  !!  an error code the library stored, with its text\n"
     "  ..  bytes the decoder could not place\n"
     "--full shows every byte of long frames; --json gives the items as JSON.\n",
     {"full"}},
    {"trace",
     "usage: talvo trace [--json] [--html OUT.html] FILE\n\n"
     "Reads a capture (talvo --capture, TALVO_CAPTURE) and shows it as a timeline:\n"
     "one block per export call with its start, duration, arguments and result, and\n"
     "in it each frame and reply as the log decoder reads them, with its time, the\n"
     "wait for it and the gaps between its bytes; time-outs, retransmissions, strays\n"
     "and rate changes are marked.  Then a table per export: calls, failures by code,\n"
     "median and worst reply time, bytes.  --json gives the same data; --html writes\n"
     "one self-contained page with the timeline as a picture.  A file that is not a\n"
     "capture (cut short, out of order, binary) ends the tool with 3.\n",
     {"html"}},
    {"demo",
     "usage: talvo demo\n\n"
     "A guided tour on the emulator (implies --emulate): login with a rate search,\n"
     "identity, supply settings with readbacks, a bitstream out and back in with a\n"
     "comparison, a learned and executed command sequence, an error and its text,\n"
     "logout, and the decoded traffic of the whole session.\n",
     {}},
    {"exports",
     "usage: talvo exports\n\nLists every export the tool can call, by family, with its arguments and their\n"
     "ranges (value[0..255]).  --json gives the whole table: per export also its C parameters with\n"
     "their ranges, result and wait (the Python package's table).\n",
     {}},
    {"ports",
     "usage: talvo ports\n       talvo ports --map COMn DEVICE\n\n"
     "Lists the serial devices that could be a box: the /dev/serial/by-id name, the device,\n"
     "its kernel driver, USB vendor:product and serial number, the latency timer, whether\n"
     "another process has it open, and which COMn of [Ports] in the settings file leads\n"
     "to it: a key of [Ports], or the default /dev/ttyS<n-1> when there is none.  The library\n"
     "opens COM1 to COM9: devices no such name reaches are marked, and the nine names are\n"
     "listed with their devices.  --map writes key COMn of [Ports], COM1 to COM9 (prefer the\n"
     "/dev/serial/by-id name: it stays when the adapter is plugged in again).\n"
     "On Windows it lists the system's serial ports with their friendly names, marks COM10\n"
     "and above as out of reach and says how to renumber one.  [Ports] keys that lead to\n"
     "the network (COMn=rfc2217://HOST:PORT, COMn=tcp://HOST:PORT) are listed apart.\n",
     {"map"}},
    {"help", "usage: talvo help [COMMAND]\n", {}},
};

}  // namespace

// Compares the whole word and heeds letter case, unlike FindExport: "log" finds its entry, while
// "Log" and "log decode" do not, since decode is an argument of log and not part of its name. The
// pointer leads into kCommands itself, which is const and never resized, so it stays good until
// the program's statics are destroyed, and the caller must not delete it.
const CommandHelp* FindCommand(const std::string& name) {
  // The loop variable has to be a reference, because its address is returned; a copy would be gone
  // once the function ends. The scan goes in table order, so if a name were entered twice, the
  // later entry could never be reached. As name is a std::string, the test compares characters and
  // not addresses.
  for (const auto& c : kCommands)
    if (name == c.name) return &c;
  // Reached when no entry matches, which includes an empty name, as no command has one. Callers
  // have to test for null before they read the help text or the option list.
  return nullptr;
}

bool AnyCommandHasOption(const std::string& name) {
  for (const auto& c : kCommands)
    if (c.options.count(name)) return true;
  return false;
}


}  // namespace talvo_tool
