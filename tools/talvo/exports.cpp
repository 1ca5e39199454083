// The export table: every export of talvo.h that a user can call from the
// command line or a script, with its parameters, its outputs and its waits.
#include "exports.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "talvo.h"

namespace talvo_tool {
namespace {

// ---- calling helpers -------------------------------------------------------

// A 32-bit argument from the parsed value (values up to 0xFFFFFFFF wrap as
// the C calling convention would pass them).
int I32(const Arg& a) { return static_cast<int>(static_cast<unsigned>(a.i & 0xFFFFFFFF)); }

template <typename R, typename... P>
constexpr size_t Arity(R(TALVO_CALL*)(P...)) {
  return sizeof...(P);
}
template <auto F, size_t... I>
int CallInts(const std::vector<Arg>& a, std::index_sequence<I...>) {
  return F(I32(a[I])...);
}
// An export whose arguments are all ints and whose only output is its result.
template <auto F>
int Ints(const std::vector<Arg>& a, std::vector<Output>&) {
  return CallInts<F>(a, std::make_index_sequence<Arity(F)>{});
}

std::vector<unsigned char> Block(const unsigned char* p, size_t n) { return {p, p + n}; }

// An export that reads n bytes into a buffer.
template <int(TALVO_CALL* F)(unsigned char*), size_t N>
int ReadBytes(const std::vector<Arg>&, std::vector<Output>& out) {
  unsigned char b[16] = {};
  const int r = F(b);
  out.push_back({"value", Value::Bytes(Block(b, N))});
  return r;
}
// An export that reads one byte, reported under `name`.
template <int(TALVO_CALL* F)(unsigned char*)>
int ReadByte(const char* name, std::vector<Output>& out) {
  unsigned char b = 0;
  const int r = F(&b);
  out.push_back({name, Value::Int(b)});
  return r;
}
template <int(TALVO_CALL* F)(int*)>
int ReadFlag(const char* name, std::vector<Output>& out) {
  int v = 0;
  const int r = F(&v);
  out.push_back({name, Value::Int(v)});
  return r;
}

std::string Cut(const char* p, size_t n) {
  size_t k = 0;
  while (k < n && p[k]) ++k;
  return std::string(p, k);
}

// A bitstream record over the data argument; Data points into the caller's
// vector, which outlives the call.
BitstreamRecord Record(int b1, int w1, int w2, int b2, int bits, const std::vector<unsigned char>& data) {
  BitstreamRecord r{};
  BuildBitstream(&r, b1, w1, w2, b2, bits, data.empty() ? nullptr : data.data());
  return r;
}
template <int(TALVO_CALL* F)(const BitstreamRecord*)>
int PinStream(const std::vector<Arg>& a, std::vector<Output>&) {
  const BitstreamRecord r = Record(0, I32(a[0]), 0, 0, I32(a[1]), a[2].bytes);
  return F(&r);
}

// ---- the table ------------------------------------------------------------

using Out = std::vector<Output>;
using Args = std::vector<Arg>;

const std::vector<ExportDef> kExports = {
    // Login and errors
    {"Login", "id", "login", false, Result::OneZero, Wait::Search, 30000, Ints<&Login>},
    {"Logout", "", "login", false, Result::OneZero, Wait::None, 0, Ints<&Logout>},
    {"LoggedIn", "id", "login", false, Result::OneZero, Wait::None, 0, Ints<&LoggedIn>},
    {"AnyLoggedIn", "", "login", false, Result::Flag, Wait::None, 0, Ints<&AnyLoggedIn>},
    {"GetLastTalvoError", "", "errors", false, Result::Code, Wait::None, 0,
     [](const Args&, Out& out) {
       const int c = GetLastTalvoError();
       out.push_back({"code", Value::Int(c)});
       return c;
     }},
    {"GetErrorString", "code:byte", "errors", false, Result::Text, Wait::None, 0,
     [](const Args& a, Out& out) {
       const char* t = GetErrorString(I32(a[0]));
       out.push_back({"text", Value::Text(t ? t : "")});
       return 1;
     }},
    {"SetLanguage", "file:text persist", "errors", false, Result::OneZero, Wait::None, 0,
     [](const Args& a, Out&) { return SetLanguage(a[0].raw.c_str(), I32(a[1])); }, "fileName:text persist"},
    {"GetLanguage", "", "errors", false, Result::OneZero, Wait::None, 0,
     [](const Args&, Out& out) {
       char name[32] = {};
       const int r = GetLanguage(name);
       out.push_back({"file", Value::Text(Cut(name, 13))});
       return r;
     }, "fileName:out-text:13"},
    // Settings and port locking
    {"SetComSettings", "settings:text persist", "settings", false, Result::OneZero, Wait::Search, 30000,
     [](const Args& a, Out&) { return SetComSettings(a[0].raw.c_str(), I32(a[1])); }, "settings:text persist"},
    {"GetComSettings", "", "settings", false, Result::OneZero, Wait::None, 0,
     [](const Args&, Out& out) {
       char s[32] = {};
       const int r = GetComSettings(s);
       out.push_back({"settings", Value::Text(Cut(s, sizeof s))});
       return r;
     }, "settings:out-text:11"},
    {"SetSwitchSettings", "port:choice:OUT0|OUT1|OUT2|OUT3|OUT4|NONE mode:choice:INT|EXT|NONE persist",
     "settings", false, Result::OneZero, Wait::None, 0,
     [](const Args& a, Out&) { return SetSwitchSettings(a[0].raw.c_str(), a[1].raw.c_str(), I32(a[2])); }, "port:text mode:text persist"},
    {"GetSwitchSettings", "", "settings", false, Result::OneZero, Wait::None, 0,
     [](const Args&, Out& out) {
       char port[16] = {}, mode[16] = {};
       const int r = GetSwitchSettings(port, mode);
       out.push_back({"port", Value::Text(Cut(port, sizeof port))});
       out.push_back({"mode", Value::Text(Cut(mode, sizeof mode))});
       return r;
     }, "port:out-text:5 mode:out-text:5"},
    {"LockComPort", "", "settings", false, Result::NonZero, Wait::None, 0, Ints<&LockComPort>},
    {"UnLockComPort", "", "settings", false, Result::NonZero, Wait::None, 0, Ints<&UnLockComPort>},

    // System, identity and firmware
    {"SetSelectedHI", "hi", "system", true, Result::OneZero, Wait::None, 0, Ints<&SetSelectedHI>},
    {"GetSystemStatus", "", "system", true, Result::OneZero, Wait::None, 0,
     [](const Args&, Out& out) { return ReadFlag<&GetSystemStatus>("status", out); }, "status:out-int"},
    {"GetSelfTestStatus", "", "system", true, Result::OneZero, Wait::None, 0,
     [](const Args&, Out& out) {
       unsigned char b[3] = {};
       const int r = GetSelfTestStatus(b);
       out.push_back({"result", Value::Bytes(Block(b, 3))});
       return r;
     }, "result:out-bytes:3"},
    {"DownLoadProgramPage", "w1:word w2:word page:hex:64", "system", true, Result::OneZero, Wait::None, 0,
     [](const Args& a, Out&) {
       unsigned char page[64] = {};
       std::memcpy(page, a[2].bytes.data(), a[2].bytes.size());
       return DownLoadProgramPage(I32(a[0]), I32(a[1]), page);
     }, "w1 w2 page:bytes:64"},
    {"SetHIInterfaceToDefault", "", "system", true, Result::OneZero, Wait::None, 0, Ints<&SetHIInterfaceToDefault>},
    {"SetHItoHighImp", "", "system", true, Result::OneZero, Wait::None, 0, Ints<&SetHItoHighImp>},
    {"SystemReset", "", "system", true, Result::OneZero, Wait::Fixed, 3000, Ints<&SystemReset>},
    {"GetSystemID", "", "system", true, Result::OneZero, Wait::Fixed, 3000,
     [](const Args&, Out& out) {
       char s1[32] = {}, s2[16] = {}, s3[16] = {}, s4[16] = {}, v[16] = {};
       const int r = GetSystemID(s1, s2, s3, s4, v);
       out.push_back({"s1", Value::Text(Cut(s1, 20))});
       out.push_back({"s2", Value::Text(Cut(s2, 4))});
       out.push_back({"s3", Value::Text(Cut(s3, 4))});
       out.push_back({"s4", Value::Text(Cut(s4, 5))});
       out.push_back({"driverVersion", Value::Text(Cut(v, 4))});
       return r;
     }, "s1:out-text:21 s2:out-text:5 s3:out-text:5 s4:out-text:6 driverVersion:out-text:5"},
    {"GetTalvoUserID", "", "system", true, Result::OneZero, Wait::None, 0,
     [](const Args&, Out& out) {
       char id[16] = {};
       const int r = GetTalvoUserID(id);
       out.push_back({"id", Value::Text(Cut(id, 6))});
       return r;
     }, "id:out-text:7"},
    {"SetTalvoUserID", "id:text:6", "system", true, Result::OneZero, Wait::None, 0,
     [](const Args& a, Out&) { return SetTalvoUserID(a[0].raw.c_str()); }, "id:text"},
    {"SetInitialTimeout", "timeout:word", "system", true, Result::OneZero, Wait::None, 0, Ints<&SetInitialTimeout>},

    // Supply, voltage and line configuration
    {"GetMeasuredIOVoltageValue", "", "supply", true, Result::OneZero, Wait::None, 0,
     ReadBytes<&GetMeasuredIOVoltageValue, 3>, "value:out-bytes:3"},
    {"GetMeasuredIOCurrentValue", "", "supply", true, Result::OneZero, Wait::None, 0,
     ReadBytes<&GetMeasuredIOCurrentValue, 2>, "value:out-bytes:2"},
    {"GetInputDataLines", "", "supply", true, Result::OneZero, Wait::None, 0,
     [](const Args&, Out& out) { return ReadByte<&GetInputDataLines>("lines", out); }, "lines:out-u8"},
    {"GetLogicIOCurrentData", "", "supply", true, Result::OneZero, Wait::None, 0,
     [](const Args&, Out& out) { return ReadByte<&GetLogicIOCurrentData>("data", out); }, "data:out-u8"},
    {"GetMeasuredPin6CurrentValue", "", "supply", true, Result::OneZero, Wait::None, 0,
     [](const Args&, Out& out) { return ReadByte<&GetMeasuredPin6CurrentValue>("value", out); }, "value:out-u8"},
    {"DisableAllTimeouts", "disable:byte", "supply", true, Result::OneZero, Wait::None, 0, Ints<&DisableAllTimeouts>},
    {"SetVsupplyTimeout", "timeout:byte", "supply", true, Result::OneZero, Wait::None, 0, Ints<&SetVsupplyTimeout>},
    {"SetEnable50mAbat", "enable:byte", "supply", true, Result::OneZero, Wait::None, 0, Ints<&SetEnable50mAbat>},
    {"SetEnableProgVoltagePin4", "enable:byte", "supply", true, Result::OneZero, Wait::None, 0,
     Ints<&SetEnableProgVoltagePin4>},
    {"GetEnableProgVoltageSupply", "", "supply", true, Result::OneZero, Wait::None, 0,
     [](const Args&, Out& out) { return ReadFlag<&GetEnableProgVoltageSupply>("enabled", out); }, "enabled:out-flag"},
    {"SetEnableProgVoltageSupply", "enable:byte", "supply", true, Result::OneZero, Wait::None, 0,
     Ints<&SetEnableProgVoltageSupply>},
    {"SetEnableIO", "enable:byte", "supply", true, Result::OneZero, Wait::None, 0, Ints<&SetEnableIO>},
    {"GetProgrammableVoltageSupply", "", "supply", true, Result::OneZero, Wait::None, 0,
     [](const Args&, Out& out) { return ReadByte<&GetProgrammableVoltageSupply>("value", out); }, "value:out-u8"},
    {"SetProgrammableVoltageSupply", "value:byte", "supply", true, Result::OneZero, Wait::None, 0,
     Ints<&SetProgrammableVoltageSupply>},
    {"SetOutputVoltage", "value:byte", "supply", true, Result::OneZero, Wait::None, 0, Ints<&SetOutputVoltage>},
    {"SetProgrammingVoltage", "value:byte",
     "supply", true, Result::OneZero, Wait::None, 0, Ints<&SetProgrammingVoltage>},
    {"SetInputThresholdVoltage", "value:byte", "supply", true, Result::OneZero, Wait::None, 0,
     Ints<&SetInputThresholdVoltage>},
    {"SetOutput4Specification", "b1:byte b2:byte b3:byte", "supply", true, Result::OneZero, Wait::None, 0,
     Ints<&SetOutput4Specification>},
    {"SetOutput3Specification", "b1:byte b2:byte b3:byte", "supply", true, Result::OneZero, Wait::None, 0,
     Ints<&SetOutput3Specification>},
    {"SetOutput6Specification", "b1:byte b2:byte b3:byte", "supply", true, Result::OneZero, Wait::None, 0,
     Ints<&SetOutput6Specification>},
    {"SetNewInputSpecification", "b1:byte b2:byte b3:byte", "supply", true, Result::OneZero, Wait::None, 0,
     Ints<&SetNewInputSpecification>},
    {"SetTimingSpec", "w1:word", "supply", true, Result::OneZero, Wait::None, 0, Ints<&SetTimingSpec>},
    {"SetIOCurrentThresholdSpec", "b1:byte b2:byte", "supply", true, Result::OneZero, Wait::None, 0,
     Ints<&SetIOCurrentThresholdSpec>},
    {"SetOutputDataLines", "lines:byte", "supply", true, Result::OneZero, Wait::None, 0, Ints<&SetOutputDataLines>},

    // Communication specifications and IIC
    {"SetSynchComSpec", "b1:byte b2:byte b3:byte",
     "comspec", true, Result::OneZero, Wait::None, 0, Ints<&SetSynchComSpec>},
    {"SetAsynchComSpec", "b1:byte b2:byte w1:word w2:word",
     "comspec", true, Result::OneZero, Wait::None, 0, Ints<&SetAsynchComSpec>},
    {"SetInputTimingComSpec", "b1:byte b2:byte b3:byte w1:word w2:word w3:word w4:word",
     "comspec", true, Result::OneZero, Wait::Fixed, 200,
     Ints<&SetInputTimingComSpec>},
    {"SetEnableResoundMode", "enable:byte",
     "comspec", true, Result::OneZero, Wait::None, 0, Ints<&SetEnableResoundMode>},
    {"SetTrilogyComSpec", "b1:byte b2:byte b3:byte b4:byte b5:byte b6:byte w1:word w2:word",
     "comspec", true, Result::OneZero, Wait::None, 0,
     Ints<&SetTrilogyComSpec>},
    {"SetDSDComSpec", "w1:word w2:word", "comspec", true, Result::OneZero, Wait::None, 0, Ints<&SetDSDComSpec>},
    {"SetDSDComSpecRO", "b1:byte w1:word w2:word",
     "comspec", true, Result::OneZero, Wait::None, 0, Ints<&SetDSDComSpecRO>},
    {"SetDSDComSpecExt", "b1:byte b2:byte b3:byte b4:byte b5:byte b6:byte b7:byte b8:byte w1:word w2:word",
     "comspec", true, Result::OneZero, Wait::None, 0,
     Ints<&SetDSDComSpecExt>},
    {"SetIICComSpec", "b1:byte b2:byte b3:byte b4:byte",
     "comspec", true, Result::OneZero, Wait::None, 0, Ints<&SetIICComSpec>},
    {"StartIICWrite", "w1:word w2:word", "comspec", true, Result::OneZero, Wait::AtLeastInit, 2000,
     [](const Args& a, Out& out) {
       unsigned char s = 0;
       const int r = StartIICWrite(I32(a[0]), I32(a[1]), &s);
       out.push_back({"status", Value::Int(s)});
       return r;
     }, "w1 w2 status:out-u8"},
    {"StartIICRead", "w1:word", "comspec", true, Result::OneZero, Wait::AtLeastInit, 2000,
     [](const Args& a, Out& out) {
       unsigned char s = 0;
       const int r = StartIICRead(I32(a[0]), &s);
       out.push_back({"status", Value::Int(s)});
       return r;
     }, "w1 status:out-u8"},
    {"InitIICCommunication", "", "comspec", true, Result::OneZero, Wait::None, 0, Ints<&InitIICCommunication>},
    {"GetIICStatus", "", "comspec", true, Result::OneZero, Wait::None, 0,
     [](const Args&, Out& out) { return ReadByte<&GetIICStatus>("status", out); }, "status:out-u8"},

    // Bitstreams and transfer buffers
    // The record helpers: they work on the caller's memory only.
    {"BuildBitstream", "b1:byte w1:word w2:word b2:byte bits:word data:hex",
     "bitstream", false, Result::Record, Wait::None, 0,
     [](const Args& a, Out& out) {
       BitstreamRecord r{};
       const BitstreamRecord* p = BuildBitstream(&r, I32(a[0]), I32(a[1]), I32(a[2]), I32(a[3]), I32(a[4]),
                                                 a[5].bytes.empty() ? nullptr : a[5].bytes.data());
       out.push_back({"byte1", Value::Int(r.Byte1)});
       out.push_back({"word1", Value::Int(r.Word1)});
       out.push_back({"word2", Value::Int(r.Word2)});
       out.push_back({"byte2", Value::Int(r.Byte2)});
       out.push_back({"blockSize", Value::Int(r.BlockSize)});
       return p == &r ? 1 : 0;
     },
     "stream:out-record b1 w1 w2 b2 blockSize block:bytes"},
    {"ExtractBitstreamBlockSize", "b1:byte w1:word w2:word b2:byte bits:word data:hex",
     "bitstream", false, Result::Size, Wait::None, 0,
     [](const Args& a, Out& out) {
       const BitstreamRecord r = Record(I32(a[0]), I32(a[1]), I32(a[2]), I32(a[3]), I32(a[4]), a[5].bytes);
       const int n = ExtractBitstreamBlockSize(&r);
       out.push_back({"blockSize", Value::Int(n)});
       return n;
     },
     "stream:record"},
    {"SetOutputBitStream", "b1:byte w1:word w2:word b2:byte bits:word data:hex",
     "bitstream", true, Result::OneZero, Wait::Fixed, 3000,
     [](const Args& a, Out&) {
       const BitstreamRecord r = Record(I32(a[0]), I32(a[1]), I32(a[2]), I32(a[3]), I32(a[4]), a[5].bytes);
       return SetOutputBitStream(&r);
     }, "stream:record"},
    {"SetPin3DataOutputBitStream", "w1:word bits:word data:hex", "bitstream", true, Result::OneZero, Wait::Fixed, 3000,
     PinStream<&SetPin3DataOutputBitStream>, "stream:record"},
    {"SetPin3TimingDataOutputBS", "w1:word bits:word data:hex", "bitstream", true, Result::OneZero, Wait::Fixed, 3000,
     PinStream<&SetPin3TimingDataOutputBS>, "stream:record"},
    {"SetPin4DataOutputBitStream", "w1:word bits:word data:hex", "bitstream", true, Result::OneZero, Wait::Fixed, 3000,
     PinStream<&SetPin4DataOutputBitStream>, "stream:record"},
    {"SetPin3DataOutputBitStreamDiv1", "w1:word bits:word data:hex",
     "bitstream", true, Result::OneZero, Wait::Fixed, 3000,
     PinStream<&SetPin3DataOutputBitStreamDiv1>, "stream:record"},
    {"SetPin4DataOutputBitStreamDiv1", "w1:word bits:word data:hex",
     "bitstream", true, Result::OneZero, Wait::Fixed, 3000,
     PinStream<&SetPin4DataOutputBitStreamDiv1>, "stream:record"},
    {"SetPin4TimingDataOutputBS", "w1:word bits:word data:hex", "bitstream", true, Result::OneZero, Wait::Fixed, 3000,
     PinStream<&SetPin4TimingDataOutputBS>, "stream:record"},
    {"ClearOutputBuffer", "", "bitstream", true, Result::OneZero, Wait::None, 0, Ints<&ClearOutputBuffer>},
    {"AllocateOutputBuffer", "w1:word", "bitstream", true, Result::OneZero, Wait::None, 0, Ints<&AllocateOutputBuffer>},
    {"AllocateInputBuffer", "w1:word", "bitstream", true, Result::OneZero, Wait::None, 0, Ints<&AllocateInputBuffer>},
    {"ClearInputBuffer", "", "bitstream", true, Result::OneZero, Wait::None, 0, Ints<&ClearInputBuffer>},

    // Data transfer, timing and comparison
    {"StartDataOutput", "w1:word w2:word",
     "transfer", true, Result::OneZero, Wait::Fixed, 5000, Ints<&StartDataOutput>},
    {"SetVariableClockNumber", "w1:word w2:word", "transfer", true, Result::OneZero, Wait::Fixed, 5000,
     Ints<&SetVariableClockNumber>},
    {"StartDataInput", "w1:word", "transfer", true, Result::OneZero, Wait::AtLeastInit, 2500, Ints<&StartDataInput>},
    {"StartDataInputAppend", "w1:word", "transfer", true, Result::OneZero, Wait::AtLeastInit, 2500,
     Ints<&StartDataInputAppend>},
    {"StopDataInput", "", "transfer", true, Result::OneZero, Wait::None, 0, Ints<&StopDataInput>},
    {"StartDataOutputAndInput", "w1:word w2:word w3:word", "transfer", true, Result::OneZero, Wait::AtLeastInit, 5000,
     Ints<&StartDataOutputAndInput>},
    {"StartDataOutputAndInputAppend", "w1:word w2:word w3:word",
     "transfer", true, Result::OneZero, Wait::AtLeastInit, 5000,
     Ints<&StartDataOutputAndInputAppend>},
    {"SetTimeDelay", "w1:word", "transfer", true, Result::OneZero, Wait::None, 0, Ints<&SetTimeDelay>},
    {"GetMeasuredTimingInput", "", "transfer", true, Result::OneZero, Wait::None, 0,
     [](const Args&, Out& out) {
       unsigned short t = 0;
       const int r = GetMeasuredTimingInput(&t);
       out.push_back({"timing", Value::Int(t)});
       return r;
     }, "timing:out-u16"},
    {"GetInputData", "", "transfer", true, Result::OneZero, Wait::None, 0,
     [](const Args&, Out& out) {
       std::vector<unsigned char> data(512, 0);
       BitstreamRecord r{};
       BuildBitstream(&r, 0, 0, 0, 0, 0, data.data());
       const int res = GetInputData(&r);
       const size_t bits = r.BlockSize;
       const size_t n = bits <= 3200 ? (bits + 7) / 8 : 0;
       out.push_back({"bits", Value::Int(static_cast<long long>(bits))});
       out.push_back({"data", Value::Bytes(Block(data.data(), n))});
       return res;
     }, "stream:out-record:400"},
    {"CompareIOData", "w1:word w2:word w3:word b1:byte b2:byte b3:byte",
     "transfer", true, Result::OneZero, Wait::None, 0, Ints<&CompareIOData>},
    {"GetCompareIOResult", "", "transfer", true, Result::OneZero, Wait::None, 0,
     [](const Args&, Out& out) { return ReadFlag<&GetCompareIOResult>("flag", out); }, "flag:out-flag"},
    {"GetFirstLowImp3", "b1:byte", "transfer", true, Result::OneZero, Wait::Fixed, 1000,
     [](const Args& a, Out& out) {
       unsigned char v = 0;
       const int r = GetFirstLowImp3(I32(a[0]), &v);
       out.push_back({"value", Value::Int(v)});
       return r;
     }, "b1 value:out-u8"},
    {"GetFirstLowImp4", "b1:byte", "transfer", true, Result::OneZero, Wait::Fixed, 1000,
     [](const Args& a, Out& out) {
       unsigned char v = 0;
       const int r = GetFirstLowImp4(I32(a[0]), &v);
       out.push_back({"value", Value::Int(v)});
       return r;
     }, "b1 value:out-u8"},
    {"SetWaitUntil", "b1:byte b2:byte w1:word", "transfer", true, Result::OneZero, Wait::None, 0, Ints<&SetWaitUntil>},
    {"GetWaitUntilStatus", "", "transfer", true, Result::OneZero, Wait::None, 0,
     [](const Args&, Out& out) { return ReadFlag<&GetWaitUntilStatus>("flag", out); }, "flag:out-flag"},

    // Command sequences
    {"LearnCommandSequence", "b1:byte", "sequence", true, Result::OneZero, Wait::None, 0, Ints<&LearnCommandSequence>},
    {"EndCommandSequence", "", "sequence", true, Result::OneZero, Wait::None, 0, Ints<&EndCommandSequence>},
    {"ExecuteCommandSequence", "b1:byte", "sequence", true, Result::OneZero, Wait::AtLeastInit, 10000,
     Ints<&ExecuteCommandSequence>},
    {"JumpCommandSequence", "b1:byte w1:word w2:word w3:word", "sequence", true, Result::OneZero, Wait::None, 0,
     Ints<&JumpCommandSequence>},
};

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// One parameter of the tool's form of an export, with its documented range.
struct Param {
  std::string name;
  enum { Int, Text, Hex } kind = Int;
  long long min = -2147483648LL, max = 0xFFFFFFFFLL;  // an Int's range
  size_t max_length = 0;                             // a Text's or Hex's, 0: none
  std::vector<std::string> choices;                  // a Text's values, any letter case
};

// The kinds of the parameter words: "name:kind[:limit]".
struct KindRow {
  const char* word;
  decltype(Param::kind) kind;
  long long min, max;
};
const KindRow kKinds[] = {
    {"byte", Param::Int, 0, 0xFF},
    {"word", Param::Int, 0, 0xFFFF},
    {"text", Param::Text, 0, 0},
    {"choice", Param::Text, 0, 0},
    {"hex", Param::Hex, 0, 0},
};

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (true) {
    const size_t j = s.find(sep, i);
    parts.push_back(s.substr(i, j == std::string::npos ? std::string::npos : j - i));
    if (j == std::string::npos) return parts;
    i = j + 1;
  }
}

Param ParseParam(const std::string& word) {
  const std::vector<std::string> parts = Split(word, ':');
  Param p;
  p.name = parts[0];
  if (parts.size() < 2) return p;
  for (const KindRow& k : kKinds) {
    if (parts[1] != k.word) continue;
    p.kind = k.kind;
    if (k.kind == Param::Int) {
      p.min = k.min;
      p.max = k.max;
    }
  }
  if (parts.size() > 2) {
    if (parts[1] == "choice") p.choices = Split(parts[2], '|');
    else p.max_length = std::stoul(parts[2]);
  }
  return p;
}

std::vector<Param> Params(const ExportDef& e) {
  std::vector<Param> ps;
  const std::string s = e.params;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    if (j > i) ps.push_back(ParseParam(s.substr(i, j - i)));
    i = j;
  }
  return ps;
}

std::string ParamRange(const Param& p) {
  if (p.kind == Param::Int)
    return p.min == 0 ? "0 to " + std::to_string(p.max) : "a 32-bit integer";
  if (!p.choices.empty()) {
    std::string r = "one of ";
    for (size_t i = 0; i < p.choices.size(); ++i) r += (i ? ", " : "") + p.choices[i];
    return r;
  }
  if (p.max_length) return "at most " + std::to_string(p.max_length) + (p.kind == Param::Text ? " characters" : " bytes");
  return "";
}

}  // namespace

std::string Value::Show() const {
  switch (kind) {
    case Kind::Int: return std::to_string(i);
    case Kind::Bytes: return b.empty() ? "(none)" : HexBytes(b);
    case Kind::Text: {
      std::string q = "\"";
      for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
          q += '\\';
          q += static_cast<char>(c);
        } else if (c == '\r') {
          q += "\\r";
        } else if (c == '\n') {
          q += "\\n";
        } else if (c < 0x20 || c >= 0x7F) {
          char h[8];
          std::snprintf(h, sizeof h, "\\x%02X", c);
          q += h;
        } else {
          q += static_cast<char>(c);
        }
      }
      return q + "\"";
    }
  }
  return {};
}

const std::vector<ExportDef>& Exports() { return kExports; }

const ExportDef* FindExport(std::string_view name) {
  for (const auto& e : kExports)
    if (name == e.name) return &e;
  for (const auto& e : kExports)
    if (SameIgnoringCase(name, e.name)) return &e;
  return nullptr;
}

std::vector<std::string> ParamNames(const ExportDef& e) {
  std::vector<std::string> names;
  for (const auto& p : Params(e)) names.push_back(p.name);
  return names;
}

std::string HexBytes(const unsigned char* p, size_t n, size_t limit) {
  static const char* hex = "0123456789ABCDEF";
  std::string s;
  const size_t shown = limit && n > limit ? limit : n;
  for (size_t i = 0; i < shown; ++i) {
    if (i) s += ' ';
    s += hex[p[i] >> 4];
    s += hex[p[i] & 15];
  }
  if (shown < n) s += " ... (" + std::to_string(n) + " bytes)";
  return s;
}

bool ParseInt(const std::string& s, long long* v) {
  if (s.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const long long x = std::strtoll(s.c_str(), &end, 0);
  if (errno || end == s.c_str() || *end) return false;
  if (x < -2147483648LL || x > 0xFFFFFFFFLL) return false;
  *v = x;
  return true;
}

bool ParseHex(const std::string& s, std::vector<unsigned char>* out) {
  std::string digits;
  size_t i = 0;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) i = 2;
  for (; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || c == '-' || c == ':' || c == '_') continue;
    if (!std::isxdigit(c)) return false;
    digits += static_cast<char>(c);
  }
  if (digits.size() % 2) return false;
  out->clear();
  for (size_t k = 0; k < digits.size(); k += 2)
    out->push_back(static_cast<unsigned char>(std::strtoul(digits.substr(k, 2).c_str(), nullptr, 16)));
  return true;
}

bool ParseArgs(const ExportDef& e, const std::vector<std::string>& words, std::vector<Arg>* args,
               std::string* why) {
  const std::vector<Param> ps = Params(e);
  if (words.size() != ps.size()) {
    std::string want;
    for (const auto& p : ps) want += " " + p.name;
    *why = std::string(e.name) + " takes " + std::to_string(ps.size()) + " argument" + (ps.size() == 1 ? "" : "s") +
           (ps.empty() ? "" : ":" + want) + ", " + std::to_string(words.size()) + " given";
    return false;
  }
  args->clear();
  long long bits = -1;
  for (size_t i = 0; i < ps.size(); ++i) {
    Arg a;
    a.raw = words[i];
    if (ps[i].kind == Param::Int && !ParseInt(words[i], &a.i)) {
      *why = std::string(e.name) + ": " + ps[i].name + " must be a 32-bit integer (decimal or 0x hexadecimal), not \"" +
             words[i] + "\"";
      return false;
    }
    if (ps[i].kind == Param::Hex && !ParseHex(words[i], &a.bytes)) {
      *why = std::string(e.name) + ": " + ps[i].name + " must be hexadecimal bytes such as AB01C0, not \"" + words[i] +
             "\"";
      return false;
    }
    if (ps[i].name == "bits") bits = a.i & 0xFFFF;
    if (ps[i].name == "data" && bits >= 0 && a.bytes.size() != static_cast<size_t>((bits + 7) / 8)) {
      *why = std::string(e.name) + ": " + std::to_string(bits) + " bits need " + std::to_string((bits + 7) / 8) +
             " data bytes, " + std::to_string(a.bytes.size()) + " given";
      return false;
    }
    if (ps[i].kind == Param::Hex && ps[i].max_length && a.bytes.size() > ps[i].max_length) {
      *why = std::string(e.name) + ": " + ps[i].name + " holds " + std::to_string(ps[i].max_length) + " bytes, " +
             std::to_string(a.bytes.size()) + " given";
      return false;
    }
    args->push_back(std::move(a));
  }
  return true;
}

std::vector<ArgRange> ArgRanges(const ExportDef& e) {
  std::vector<ArgRange> rs;
  for (const Param& p : Params(e)) {
    ArgRange r;
    r.name = p.name;
    r.kind = p.kind == Param::Int ? "int" : p.kind == Param::Text ? "text" : "bytes";
    r.min = p.min;
    r.max = p.max;
    r.max_length = p.max_length;
    r.choices = p.choices;
    r.text = ParamRange(p);
    rs.push_back(std::move(r));
  }
  return rs;
}

bool CheckRanges(const ExportDef& e, const std::vector<Arg>& args, std::string* why, std::string* sent) {
  const std::vector<Param> ps = Params(e);
  std::string notes;
  for (size_t i = 0; i < ps.size() && i < args.size(); ++i) {
    const Param& p = ps[i];
    const Arg& a = args[i];
    std::string was = a.raw, goes;
    bool out = false;
    if (p.kind == Param::Int && (a.i < p.min || a.i > p.max)) {
      out = true;
      goes = std::to_string(a.i & p.max);  // the low 8 or 16 bits go on the wire
    } else if (p.kind == Param::Text && p.max_length && a.raw.size() > p.max_length) {
      out = true;
      was = "\"" + a.raw + "\"";
      goes = "\"" + a.raw.substr(0, p.max_length) + "\"";
    } else if (p.kind == Param::Text && !p.choices.empty()) {
      bool known = false;
      for (const auto& c : p.choices) known = known || SameIgnoringCase(c, a.raw);
      out = !known;
      was = "\"" + a.raw + "\"";
    }
    if (!out) continue;
    if (!sent) {
      *why = std::string(e.name) + ": " + p.name + " is " + was + ", outside its range: " + ParamRange(p) +
             " (--raw sends it all the same)";
      return false;
    }
    if (!goes.empty()) notes += std::string(notes.empty() ? "" : ", ") + p.name + " " + was + " is sent as " + goes;
  }
  if (sent) *sent = notes;
  return true;
}

}  // namespace talvo_tool
