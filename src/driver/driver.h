// The driver object: all the state the library shares between its exports,
// and every internal operation as a member.  The exported functions forward
// to one process-wide instance (exports.cpp); tests build a fresh instance
// on a simulated platform for every case.
//
// Internal operations follow one convention: they return int 1 for success
// and 0 for failure, and are chained with && so that the first failing step
// ends an operation.  Nothing throws.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"
#include "port/route.h"
#include "protocol/timing.h"
#include "talvo.h"

namespace tlv {

// A frame as the box protocol sees it holds at most 499 bytes.  Bitstream
// frames can be far longer (10 header bytes and up to 8192 data bytes); they
// are stored and written whole rather than cut, which would hand the box a
// truncated frame with a checksum that does not match.  Frames that reach
// 499 bytes are never written a second time.
constexpr int kFrameLimit = 499;
constexpr int kFrameStore = 10 + 8192 + 6;

constexpr int kRingSize = 32000;  // delayed log ring
constexpr int kErrorTextSize = 256;
constexpr int kLanguageFileSize = 260;
constexpr int kLogFileNameSize = 200;

// The ports the library reaches: "COM1" to "COM9", one slot each (the
// fourth character minus '1').  A port name is always four characters, so
// that "COMn,19200" fits the 11 bytes GetComSettings is given; that is why
// the range ends at COM9.
constexpr char kFirstPortDigit = '1';
constexpr char kLastPortDigit = '9';
constexpr int kPortSlots = kLastPortDigit - kFirstPortDigit + 1;

extern const char* const kRateTexts[5];   // "19200" ... "1200"
extern const uint32_t kRates[5];          // 19200 ... 1200
extern const char kDriverVersion[5];      // "2.25"
extern const char kSettingsFile[];        // "TALVO.INI"
extern const char kSettingsSection[];     // "Settings"
extern const char kDefaultLanguageFile[]; // "TALVOWIN.UK"

using timing::kDrainExtraMaxMs;
using timing::kQuietByteTimes;
using timing::kPacedGapsForLine;
constexpr int kDrainExtraMaxBytes = 4096;

// The status letter of the last reply read, as LinkState::Status holds it.
enum ReplyStatus : int32_t { kStatusAck = 0 /* 'A' */, kStatusB = 1 /* 'B' */, kStatusData = 2 /* 'D' */, kStatusRefused = 3 /* 'N' */ };

struct LinkState {
  uint8_t LastByte = 0;
  uint8_t PendingCode = 0;
  int32_t Status = kStatusAck;  // a ReplyStatus
};

// Loader notification reasons.
enum : uint32_t { kProcessDetach = 0, kProcessAttach = 1, kThreadAttach = 2, kThreadDetach = 3 };

struct CommandRow;  // commands/engine.h

class Driver {
 public:
  explicit Driver(Platform& platform);
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  Platform& plat;

  // ---------------------------------------------------------------- state
  int32_t LoginId = 0;
  int32_t CurrentPort = -3;
  int32_t ReplyTimeoutMs = timing::kSearchReplyTimeoutMs;
  uint32_t InitialTimeoutMs = 0;
  uint8_t LastError = 0;
  uint32_t CommErrorFlags = 0;
  int32_t ConfigLoaded = 0;
  ModuleHandle Module = nullptr;
  uint8_t BaudIndex = 0;
  char PortName[5] = {};
  char SwitchPort[5] = {};
  char SwitchOutput = 0;
  char SwitchMode[5] = {};
  char LanguageFile[kLanguageFileSize] = {};
  int32_t NonSecureWarningPending = 1;
  int32_t AppendMode = 0;
  LinkState Link;
  uint8_t FrameBuffer[kFrameStore] = {};
  int32_t FrameLength = 0;
  uint8_t RunningSum = 0;
  // The reply of the running device command is not yet read to its end
  // (set once its frame is written; a reply's last byte clears it).
  bool ReplyOpen = false;
  // A device command ended with its reply not read to its end (a time-out,
  // a wrong status letter or checksum, a value out of range): the rest of
  // that reply may still come.  The next device command's frame waits for a
  // quiet line first (SettleLine), counted from UnsettledSince.
  bool LineUnsettled = false;
  uint32_t UnsettledSince = 0;
  // The box answers a frame only once it has received the frame's last
  // byte, and the first byte of its answer takes a byte's time on the wire
  // itself: a byte seen before this moment (on MicrosecondClock, counted from
  // before the frame's write began) cannot be the reply and is dropped as a
  // stray.  Set by every frame written; 0 before the first.
  uint64_t ReplyNotBeforeUs = 0;
  // A peer that answers faster than a line could (a simulator on a
  // pseudo-terminal that answers the instant the frame is written) is
  // recognised by an answer that comes before ReplyNotBeforeUs on a line
  // that was quiet: nothing queued when the frame went out and no byte for
  // kQuietByteTimes byte times before it.  Its answers are then taken as
  // they come for as long as the library is loaded; its stray bytes cannot
  // be told from its answers by their time.
  bool PeerFasterThanLine = false;
  uint64_t LastInputUs = 0;        // when a byte last came in (ReadPort)
  bool LineQuietAtFrame = false;   // the frame went out on a quiet line
  bool FrameFirstLook = false;     // the reply's first transmit poll is still to come
  bool DroppedThisReply = false;   // stray bytes were dropped since the frame went out
  // The look that found the frame sent also found no input: the reply's
  // first read would find none either and is not made (the wait follows).
  bool NoInputAtSentLook = false;
  // Reply bytes seen coming a byte's time apart: after kPacedGapsForLine of
  // them the peer is taken to send at the line's pace, and a reply's start
  // is also judged by how many bytes are queued (MoreQueuedThanTheLineBrought).
  uint32_t PacedGaps = 0;
  // Line error flags that a look made only to count the queue read (and so
  // cleared): the next status query reports them.
  uint32_t HeldLineFlags = 0;
  // An "Extra chars(" section of the log is open for bytes being dropped.
  bool StrayLogOpen = false;

  // port table
  Handle PortHandles[kPortSlots] = {kInvalidHandle, kInvalidHandle, kInvalidHandle, kInvalidHandle, kInvalidHandle,
                                   kInvalidHandle, kInvalidHandle, kInvalidHandle, kInvalidHandle};
  int32_t ActiveSlot = -3;
  Dcb PortDcb = {};

  // Win32s route
  int32_t Win32sMode = 0;
  HostRoute Host{plat};
  ThunkRoute Win32s{plat};  // the thunk's registration and the 16-bit line settings
  Route* route = &Host;     // chosen when the host is known (RegisterThunk)
  // A call on the route to the port: on the host's route (the usual one)
  // made directly, so that it is inlined; on another through its table.
  template <typename Call>
  auto OnRoute(Call call) {
    return route == &Host ? call(Host) : call(*route);
  }

  // diagnostic log
  char LogFileName[kLogFileNameSize] = {};
  int32_t HexLogOn = 0;
  int32_t DelayedLogOn = 0;
  int32_t LogBannerWritten = 0;
  int32_t LogDirection = 0;  // 0 receiving, 1 sending
  uint8_t* LogRing = nullptr;
  uint16_t LogRingPos = 0;
  int32_t LogRingWrapped = 0;

  // error texts
  char ErrorText[kErrorTextSize] = {};
  char ErrorScratch[kErrorTextSize] = {};

  // ------------------------------------------------- library entry, config
  int LibraryEntry(ModuleHandle module, uint32_t reason, void* reserved);
  void EnsureConfigLoaded();

  // ---------------------------------------------------------- login
  int EnsureLoggedIn();

  // ---------------------------------------------------------- error codes
  int SetErrorCode(int code);
  uint8_t MapCommError(uint32_t status, int fallback);
  // Copies PendingCode into LastError without the log line and write-out
  // of SetErrorCode (the direct-store readers); returns 0.
  int StorePendingDirect();

  // ---------------------------------------------------------- port table
  uint32_t PortStatus(int slot, ComStat* stat);
  // The bytes queued on CurrentPort, counted without taking the line error
  // flags from the next PortStatus (0 when it cannot be asked).
  uint32_t QueuedInput();

  int DiscardInput(int slot);
  void SetPortSlot(int slot, Handle handle);
  int ClosePort(int slot);
  int ReadPort(int slot, uint8_t* buffer, int n);
  int WritePort(int slot, const uint8_t* buffer, int n);
  int ApplyPortState(Dcb* dcb);
  static int IsOpenHandle(Handle handle) { return handle != kInvalidHandle ? 1 : 0; }
  int DrainInput();
  // Whether the device of CurrentPort has gone away (asked after a failed
  // serial call; never on the Win32s route, whose port cannot be asked).
  bool PortHungUp();
  // The two blocking waits under every waiting loop.  AwaitInput returns
  // when input may be pending on CurrentPort or after ms milliseconds;
  // `poll_failed` (the port's last poll failed) and the Win32s route, whose
  // port the platform cannot watch, wait in slices of 1 ms instead.  The
  // result is false when the port could not be waited on (a device that
  // may have gone away), true otherwise.
  bool AwaitInput(uint32_t ms, bool poll_failed);
  // Polls CurrentPort's transmit queue, sleeping for the time the queued
  // bytes need at the port's rate, until it is empty or no port is open (1)
  // or a poll finds more than limit_ms passed (0; that poll's queue count no
  // longer counts).
  int AwaitOutputSent(uint32_t limit_ms);

  // ---------------------------------------------------------- Win32s
  int RegisterThunk(ModuleHandle module);
  int UnregisterThunk(ModuleHandle module);
  int IsWin32s() const { return Win32sMode; }

  // ---------------------------------------------------------- frames
  void AppendByte(uint8_t b);
  int BeginCommand(int opcode);
  int SendByte(int value);
  int SendWord(int value);
  int SendBlock(const uint8_t* p, int n);
  int SendText(const char* p, int n);
  int EndCommand();
  int TransmitFrame();

  // ---------------------------------------------------------- replies
  int ReceiveByte(uint8_t* p);
  // The first byte of a reply: ReceiveByte, but bytes seen before
  // ReplyNotBeforeUs are dropped (logged as extra characters) rather than
  // taken for the reply.
  int ReceiveReplyStart(uint8_t* p);
  // More bytes are queued, the one just read with them, than the line can
  // have brought of the answer since it could have begun.
  bool MoreQueuedThanTheLineBrought();
  // A stray's bytes dropped: with logging on written to the log as extra
  // characters, in one section until EndStrayLog.
  void DropStray(const uint8_t* bytes, int n);
  void EndStrayLog();
  int ReceiveWord(uint16_t* p);
  int ReceiveWordInRange(uint16_t* p, uint16_t lo, uint16_t hi);
  int ReceiveBlock(uint8_t* p, int n);
  int ReceiveText(char* p, int n);
  int ReceiveFlagRaw(int* p);  // the reading step; ReceiveFlag also stores LastError
  int ReadStatus();
  int CheckReplySum();
  int WaitTransmitDone();
  void DrainExtraChars();
  // Before every device command's frame: drops what is queued (with
  // logging on, writing it to the log as extra characters), and after an unsettled command (or when bytes were queued)
  // waits until the line has been quiet for 200 ms, within the bounds of
  // DrainExtraChars.  With nothing queued after a settled command it
  // returns after one look at the queue.
  void SettleLine();
  int ReadAtReply();
  int ReadAtNumber(int* value, int lo, int hi);
  int ReadAtNumberByte(uint8_t* value, uint8_t lo, uint8_t hi);

  // ---------------------------------------------------------- transaction
  int ExpectAck();
  int ExpectData();
  int ReceiveFlag(int* p);
  int FinishReply();
  int WaitForInput(uint32_t ms);
  void Delay(uint32_t ms);

  // ---------------------------------------------------------- port opening
  Handle OpenConfiguredPort(int final_flag, uint32_t* open_code);
  int ApplyPortSettings();
  int ReopenPort();
  int PingBox();
  int CheckLink();

  // ---------------------------------------------------------- link
  int SetPcRate(int index);  // writes the rate into PortDcb and applies it (TALVO_ERR_PORT_SETUP on failure)
  int SendBaudCommand(int index);
  int ChangeBaud(int index);
  int ProbeBaud(int index);
  int SendAtCommand();
  int ExpectAtAck();
  int AutoBaud();
  int ConnectLink();

  // ---------------------------------------------------------- settings
  void LoadSettings();
  void ResolveModulePath(char* name);

  // ---------------------------------------------------------- language

  // ---------------------------------------------------------- log
  bool LoggingOn() const { return LogFileName[0] != 0; }
  void LogByte(uint8_t b);
  void LogText(const char* s);
  void LogFormat(const char* format, uint32_t value);
  void FlushDelayedLog();
  void LogTrafficByte(uint8_t b);  // raw or "%02X " by HexLogOn
  void LogDirect(const void* data, uint32_t n);

  // ---------------------------------------------------------- commands
  // Runs one row of the command table with the export's arguments.
  int RunCommand(const CommandRow& row, const intptr_t* args);
  // The transaction of one row from its frame on (RunCommand checks the
  // login and the memory, and settles the line, first).
  int RunTransaction(const CommandRow& row, const intptr_t* args);

  // ---------------------------------------------------------- exports
  // One method per export of talvo.h, as src/driver/exports.list gives them
  // (the device commands' methods that only run their row are generated too).
#include "driver_exports.inc"

  // ---------------------------------------------------------- helpers
  // Milliseconds passed since t0 on the tick counter (wrap-safe).
  uint32_t Elapsed(uint32_t t0) { return plat.GetTickCount() - t0; }
};

// The process-wide instance the exports use (created on first use on the
// host platform).
Driver& Instance();

}  // namespace tlv
