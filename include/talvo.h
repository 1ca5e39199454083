/*
 * talvo.h - the exported interface of the TALVO programming-interface driver
 * (tlv32225, driver version 2.25).
 *
 * Every export returns a 32-bit int: 1 for success, 0 for failure with the
 * reason in the driver's last-error byte (read and clear it with
 * GetLastTalvoError, turn it into a text with GetErrorString).  The few
 * exports with other results say so below.
 *
 * Calling convention: the standard Windows convention (__stdcall, callee
 * pops, plain undecorated export names) on 32-bit Windows; the platform's
 * plain C convention everywhere else.  Every argument is 32 bits wide on a
 * 32-bit build; where only its low 8 or 16 bits reach the box, the rest are
 * ignored.
 *
 * Threads: the driver's state is one for the whole process, so the exports
 * are serialized: a call made while another thread is inside an export
 * waits until that call has returned.  Results and outputs are those of the
 * calls one after the other; the error byte is shared by all threads (read
 * it on the thread that failed before it calls again, and know that another
 * thread's call can come in between).  GetErrorString gives each thread a
 * text buffer of its own: the pointer stays valid, and the text unchanged,
 * until that thread's next GetErrorString call (or its end), whatever other
 * threads call meanwhile.
 *
 * Replies: bytes queued before a device command's frame are never read as
 * its reply.  They are dropped before the frame; after a device command that
 * failed by a time-out or left its reply not read to its end, the next
 * device command's frame waits until the line has been quiet for 200 ms (at
 * most 2000 ms), so that a late reply is not taken for the next one.  The
 * rules are the same with the diagnostic log on and off; with it on, what is
 * dropped is also written to the log as extra characters.  Bytes seen while
 * a frame is on its way (before its bytes and the answer's first byte could
 * have crossed the line at the port's rate, counted from before the write
 * began) are not its reply either: they are dropped as strays.  A peer that
 * answers sooner than a line could, on a quiet line, is taken as it comes
 * from then on (docs/api.md tells the whole rule).
 *
 * A port whose device goes away during a device command (an adapter
 * unplugged, a terminal hung up) ends that command as soon as the hang-up
 * shows, with error 202 (TALVO_ERR_PORT_OPEN), without waiting out its
 * waits and time-outs.
 *
 * Pointers: no pointer argument may be null unless its export says so
 * below.  Where an export that talks to the box is given null for memory it
 * would read a frame's bytes from or write the box's reply into (a text, a
 * block, a result, a record, or the block of a record that holds bits), it
 * sends no frame and fails with error 217 (a value is missing); without a
 * login it fails with 205 first, as every device export does.  Pointers
 * that are not null must point
 * to the room given in bytes below.
 */
#ifndef TALVO_H
#define TALVO_H

#include <stddef.h>

#if defined(_WIN32) && !defined(_WIN64)
#define TALVO_CALL __stdcall
#else
#define TALVO_CALL
#endif

#if defined(_WIN32)
#if defined(TLV_BUILDING_LIBRARY)
#define TALVO_API __declspec(dllexport)
#else
#define TALVO_API
#endif
#elif defined(__GNUC__)
#define TALVO_API __attribute__((visibility("default")))
#else
#define TALVO_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The error codes the library raises itself, as GetLastTalvoError returns
 * them (GetErrorString gives their texts).  Any other nonzero value is the
 * box's own code from a refusal, passed through unchanged.
 */
enum TalvoErrorCode {
  TALVO_OK = 0,                      /* no error */
  TALVO_BOX_BUSY = 52,               /* the box's own code: busy; after a ping it still means the box is there */
  TALVO_ERR_ASCII_REFUSED = 99,      /* the box refused the link's ASCII command with the number 0 */
  TALVO_ERR_NO_REPLY = 200,          /* a reply byte did not arrive in time, the port reported no error */
  TALVO_ERR_SEND_FAILED = 201,       /* writing a frame failed, its retransmission included */
  TALVO_ERR_PORT_OPEN = 202,         /* opening the port failed */
  TALVO_ERR_PORT_SETUP = 203,        /* the port's time-outs or line settings could not be applied */
  TALVO_ERR_PORT_DEFINITION = 204,   /* the port's line settings could not be built from their text */
  TALVO_ERR_NOT_LOGGED_IN = 205,     /* a device command without a login, or LoggedIn with another id */
  TALVO_ERR_REFUSAL_NUMBER = 207,    /* the number of an '@' refusal is malformed */
  TALVO_ERR_BAD_REPLY = 208,         /* a reply began with an unknown letter, or a malformed '@' reply */
  TALVO_ERR_OUT_OF_RANGE = 210,      /* a received value is outside its range */
  TALVO_ERR_REPLY_LINE_ERROR = 213,  /* a reply byte did not arrive and the port held other error flags */
  TALVO_ERR_WRONG_STATUS = 214,      /* the box answered with another status than expected */
  TALVO_ERR_CHECKSUM = 215,          /* a reply's checksum byte is wrong */
  TALVO_ERR_PORT_CLOSE = 216,        /* closing the port at Logout failed */
  TALVO_ERR_BAD_ARGUMENT = 217,      /* an argument is missing or not one of the accepted values */
  TALVO_ERR_SELF_TEST_SUPPLY = 218,  /* the self test at Login reported 0x08 0x24 0x80 */
  TALVO_ERR_SELF_TEST = 219,         /* the self test at Login reported any other fault */
  TALVO_ERR_RX_OVERFLOW = 221,       /* line error: receive queue overflow */
  TALVO_ERR_OVERRUN = 222,           /* line error: character overrun */
  TALVO_ERR_PARITY = 223,            /* line error: parity */
  TALVO_ERR_FRAMING = 224,           /* line error: framing */
  TALVO_ERR_BREAK = 225,             /* line error: break detected */
  TALVO_ERR_TX_FULL = 226,           /* line error: transmit queue full */
  TALVO_ERR_NO_PORT = 227,           /* no port is open, or the port reports a mode error */
  TALVO_ERR_TX_STUCK = 228,          /* the transmit queue did not empty within 1000 ms */
  TALVO_ERR_NO_LANGUAGE_FILE = 253   /* SetLanguage was given a language file that does not exist */
};

/*
 * BitstreamRecord: a block of bits with its header values, in the caller's
 * memory.  Packed, no alignment gaps; the 16-bit fields are in the host's
 * byte order and may sit at odd addresses.
 *
 *   offset 0  Byte1      first header byte (SetOutputBitStream only)
 *   offset 1  Word1      first header word
 *   offset 3  Word2      second header word (SetOutputBitStream only)
 *   offset 5  Byte2      second header byte (SetOutputBitStream only)
 *   offset 6  BlockSize  number of bits in the block; the block holds
 *                        (BlockSize + 7) / 8 bytes
 *   offset 8  Data       address of the block
 *
 * On a 32-bit build Data is a 32-bit address and the record is exactly
 * 12 bytes, the layout applications build themselves.  On a 64-bit host a
 * 32-bit field cannot hold an address, so there Data is pointer-sized: it
 * still starts at offset 8 and the record is 16 bytes in all.
 */
#pragma pack(push, 1)
typedef struct BitstreamRecord {
  unsigned char Byte1;
  unsigned short Word1;
  unsigned short Word2;
  unsigned char Byte2;
  unsigned short BlockSize;
  unsigned char* Data;
} BitstreamRecord;
#pragma pack(pop)

#ifdef __cplusplus
#define TALVO_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define TALVO_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif
TALVO_STATIC_ASSERT(offsetof(BitstreamRecord, Byte1) == 0, "Byte1 at 0");
TALVO_STATIC_ASSERT(offsetof(BitstreamRecord, Word1) == 1, "Word1 at 1");
TALVO_STATIC_ASSERT(offsetof(BitstreamRecord, Word2) == 3, "Word2 at 3");
TALVO_STATIC_ASSERT(offsetof(BitstreamRecord, Byte2) == 5, "Byte2 at 5");
TALVO_STATIC_ASSERT(offsetof(BitstreamRecord, BlockSize) == 6, "BlockSize at 6");
TALVO_STATIC_ASSERT(offsetof(BitstreamRecord, Data) == 8, "Data at 8");
TALVO_STATIC_ASSERT(sizeof(BitstreamRecord) == 8 + sizeof(void*), "12 bytes on 32-bit, 16 on 64-bit");

/* ---- The exports (written from src/driver/exports.list) ---- */

/* ---- Login and errors ---------------------------------------------------- */
TALVO_API int TALVO_CALL Login(int id);
TALVO_API int TALVO_CALL Logout(void);
TALVO_API int TALVO_CALL LoggedIn(int id);
TALVO_API int TALVO_CALL AnyLoggedIn(void);  /* 1 or 0, stores no error */
TALVO_API unsigned char TALVO_CALL GetLastTalvoError(void);  /* returns and clears */

/* ---- Error texts and language file --------------------------------------- */
/* Text of an error code (low 8 bits count), in a buffer of the calling
 * thread that only that thread's next call overwrites (see Threads above). */
TALVO_API char* TALVO_CALL GetErrorString(int code);
/* fileName may be null: it then counts as the empty name. */
TALVO_API int TALVO_CALL SetLanguage(const char* fileName, int persist);
/* 13 bytes; always 1; fileName may be null (the settings are still reread). */
TALVO_API int TALVO_CALL GetLanguage(char* fileName);

/* ---- Settings ------------------------------------------------------------ */
/* "COMn,rate": the port COM1 to COM9 (any letter case), exactly four
 * characters before the first ','; the rate 19200, 9600, 4800, 2400 or 1200.
 * Null, or any other text (COM10, COM0, COMA...): 0 with 217, nothing changed. */
TALVO_API int TALVO_CALL SetComSettings(const char* settings, int persist);
/* 11 bytes; always 1; the longest text is "COM9,19200" and its NUL;
 * settings may be null (nothing is written). */
TALVO_API int TALVO_CALL GetComSettings(char* settings);
/* Either argument null: 0 with 217. */
TALVO_API int TALVO_CALL SetSwitchSettings(const char* port, const char* mode, int persist);
/* 5 + 5 bytes; always 1; either may be null (that one is not written). */
TALVO_API int TALVO_CALL GetSwitchSettings(char* port, char* mode);

/* ---- Port locking (results of the switch library, unchanged) ------------- */
TALVO_API int TALVO_CALL LockComPort(void);
TALVO_API int TALVO_CALL UnLockComPort(void);

/* ---- System, identity and firmware --------------------------------------- */
/* None of the pointers below may be null (null: 0 with 217, nothing sent). */
TALVO_API int TALVO_CALL SetSelectedHI(int hi);
TALVO_API int TALVO_CALL GetSystemStatus(int* status);
TALVO_API int TALVO_CALL GetSelfTestStatus(unsigned char* result);  /* 3 bytes */
TALVO_API int TALVO_CALL DownLoadProgramPage(int w1, int w2, const unsigned char* page);  /* 64 bytes */
TALVO_API int TALVO_CALL SetHIInterfaceToDefault(void);
TALVO_API int TALVO_CALL SetHItoHighImp(void);
TALVO_API int TALVO_CALL SystemReset(void);
TALVO_API int TALVO_CALL GetSystemID(char* s1, char* s2, char* s3, char* s4, char* driverVersion);  /* 21,5,5,6,5 */
TALVO_API int TALVO_CALL GetTalvoUserID(char* id);  /* 7 bytes */
TALVO_API int TALVO_CALL SetTalvoUserID(const char* id);
TALVO_API int TALVO_CALL SetInitialTimeout(int timeout);  /* unit: 2 ms */

/* ---- Supply, voltage and line configuration ------------------------------ */
/* None of the pointers below may be null (null: 0 with 217, nothing sent). */
TALVO_API int TALVO_CALL GetMeasuredIOVoltageValue(unsigned char* value);  /* 3 bytes */
TALVO_API int TALVO_CALL GetMeasuredIOCurrentValue(unsigned char* value);  /* 2 bytes */
TALVO_API int TALVO_CALL GetInputDataLines(unsigned char* lines);
TALVO_API int TALVO_CALL GetLogicIOCurrentData(unsigned char* data);
TALVO_API int TALVO_CALL GetMeasuredPin6CurrentValue(unsigned char* value);
TALVO_API int TALVO_CALL DisableAllTimeouts(int disable);
TALVO_API int TALVO_CALL SetVsupplyTimeout(int timeout);
TALVO_API int TALVO_CALL SetEnable50mAbat(int enable);
TALVO_API int TALVO_CALL SetEnableProgVoltagePin4(int enable);
TALVO_API int TALVO_CALL GetEnableProgVoltageSupply(int* enabled);
TALVO_API int TALVO_CALL SetEnableProgVoltageSupply(int enable);
TALVO_API int TALVO_CALL SetEnableIO(int enable);
TALVO_API int TALVO_CALL GetProgrammableVoltageSupply(unsigned char* value);
TALVO_API int TALVO_CALL SetProgrammableVoltageSupply(int value);
TALVO_API int TALVO_CALL SetOutputVoltage(int value);
TALVO_API int TALVO_CALL SetProgrammingVoltage(int value);
TALVO_API int TALVO_CALL SetInputThresholdVoltage(int value);
TALVO_API int TALVO_CALL SetOutput4Specification(int b1, int b2, int b3);
TALVO_API int TALVO_CALL SetOutput3Specification(int b1, int b2, int b3);
TALVO_API int TALVO_CALL SetOutput6Specification(int b1, int b2, int b3);
TALVO_API int TALVO_CALL SetNewInputSpecification(int b1, int b2, int b3);
TALVO_API int TALVO_CALL SetTimingSpec(int w1);
TALVO_API int TALVO_CALL SetIOCurrentThresholdSpec(int b1, int b2);
TALVO_API int TALVO_CALL SetOutputDataLines(int lines);

/* ---- Communication specifications and IIC -------------------------------- */
/* None of the pointers below may be null (null: 0 with 217, nothing sent). */
TALVO_API int TALVO_CALL SetSynchComSpec(int b1, int b2, int b3);
TALVO_API int TALVO_CALL SetAsynchComSpec(int b1, int b2, int w1, int w2);
TALVO_API int TALVO_CALL SetInputTimingComSpec(int b1, int b2, int b3, int w1, int w2, int w3, int w4);
TALVO_API int TALVO_CALL SetEnableResoundMode(int enable);
TALVO_API int TALVO_CALL SetTrilogyComSpec(int b1, int b2, int b3, int b4, int b5, int b6, int w1, int w2);
TALVO_API int TALVO_CALL SetDSDComSpec(int w1, int w2);
TALVO_API int TALVO_CALL SetDSDComSpecRO(int b1, int w1, int w2);
TALVO_API int TALVO_CALL SetDSDComSpecExt(int b1, int b2, int b3, int b4, int b5, int b6, int b7, int b8,
                                          int w1, int w2);
TALVO_API int TALVO_CALL SetIICComSpec(int b1, int b2, int b3, int b4);
TALVO_API int TALVO_CALL StartIICWrite(int w1, int w2, unsigned char* status);
TALVO_API int TALVO_CALL StartIICRead(int w1, unsigned char* status);
TALVO_API int TALVO_CALL InitIICCommunication(void);
TALVO_API int TALVO_CALL GetIICStatus(unsigned char* status);

/* ---- Bitstreams and transfer buffers ------------------------------------- */
/* Fills the record (when it is writable) and returns the pointer given;
 * stream may be null (nothing is written), and so may block. */
TALVO_API BitstreamRecord* TALVO_CALL BuildBitstream(BitstreamRecord* stream, int b1, int w1, int w2, int b2,
                                                     int blockSize, const unsigned char* block);
/* BlockSize of the record, 0 when the record cannot be read (stream null
 * included). */
TALVO_API unsigned short TALVO_CALL ExtractBitstreamBlockSize(const BitstreamRecord* stream);
/* The seven senders: stream may not be null, nor its Data unless BlockSize
 * is 0 (null: 0 with 217, nothing sent). */
TALVO_API int TALVO_CALL SetOutputBitStream(const BitstreamRecord* stream);
TALVO_API int TALVO_CALL SetPin3DataOutputBitStream(const BitstreamRecord* stream);
TALVO_API int TALVO_CALL SetPin3TimingDataOutputBS(const BitstreamRecord* stream);
TALVO_API int TALVO_CALL SetPin4DataOutputBitStream(const BitstreamRecord* stream);
TALVO_API int TALVO_CALL SetPin3DataOutputBitStreamDiv1(const BitstreamRecord* stream);
TALVO_API int TALVO_CALL SetPin4DataOutputBitStreamDiv1(const BitstreamRecord* stream);
TALVO_API int TALVO_CALL SetPin4TimingDataOutputBS(const BitstreamRecord* stream);
TALVO_API int TALVO_CALL ClearOutputBuffer(void);
TALVO_API int TALVO_CALL AllocateOutputBuffer(int w1);
TALVO_API int TALVO_CALL AllocateInputBuffer(int w1);
TALVO_API int TALVO_CALL ClearInputBuffer(void);

/* ---- Data transfer, timing and comparison -------------------------------- */
/* None of the pointers below may be null (null: 0 with 217, nothing sent). */
TALVO_API int TALVO_CALL StartDataOutput(int w1, int w2);
TALVO_API int TALVO_CALL SetVariableClockNumber(int w1, int w2);
TALVO_API int TALVO_CALL StartDataInput(int w1);
TALVO_API int TALVO_CALL StartDataInputAppend(int w1);
TALVO_API int TALVO_CALL StopDataInput(void);
TALVO_API int TALVO_CALL StartDataOutputAndInput(int w1, int w2, int w3);
TALVO_API int TALVO_CALL StartDataOutputAndInputAppend(int w1, int w2, int w3);
TALVO_API int TALVO_CALL SetTimeDelay(int w1);
TALVO_API int TALVO_CALL GetMeasuredTimingInput(unsigned short* timing);
/* Data must point to room for 400 bytes; stream or its Data null: 0 with 217. */
TALVO_API int TALVO_CALL GetInputData(BitstreamRecord* stream);
TALVO_API int TALVO_CALL CompareIOData(int w1, int w2, int w3, int b1, int b2, int b3);
TALVO_API int TALVO_CALL GetCompareIOResult(int* flag);
TALVO_API int TALVO_CALL GetFirstLowImp3(int b1, unsigned char* value);
TALVO_API int TALVO_CALL GetFirstLowImp4(int b1, unsigned char* value);
TALVO_API int TALVO_CALL SetWaitUntil(int b1, int b2, int w1);
TALVO_API int TALVO_CALL GetWaitUntilStatus(int* flag);

/* ---- Command sequences --------------------------------------------------- */
TALVO_API int TALVO_CALL LearnCommandSequence(int b1);
TALVO_API int TALVO_CALL EndCommandSequence(void);
TALVO_API int TALVO_CALL ExecuteCommandSequence(int b1);
TALVO_API int TALVO_CALL JumpCommandSequence(int b1, int w1, int w2, int w3);

/* ---- end of the exports ---- */

#ifdef __cplusplus
}
#endif

#endif /* TALVO_H */
