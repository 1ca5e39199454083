// The platform's operations, one row each: the one list from which the
// Platform class's virtual functions (platform.h), the simulator's Op enum
// and its names (tests/sim/), the capture decorator's forwarding
// (platform/capture/) and the bench's stub (bench/) are expanded.  Adding
// an operation is one row here and its implementation on each host.
//
// Include it with TLV_PLATFORM_OP defined; it is meant to be included more
// than once and so has no include guard:
//
//   TLV_PLATFORM_OP(Result, Name, (parameters), (arguments), Qualifier, Sim)
//
//   Qualifier  empty, or const for the path conventions
//   Sim        COUNTED: the simulator counts its calls (it has a sim::Op)
//              and can make it fail; PLAIN: the simulator does not count it
//
// The operations keep the shapes of the Windows calls the driver was written
// against (results 1/0 with a thread-local last error, -1 for an invalid
// handle, the COMSTAT/DCB/COMMTIMEOUTS records).

// ---- serial port (Windows kernel semantics: 1 = success, 0 = failure with
//      the reason in GetLastError) ----
TLV_PLATFORM_OP(int, ClearCommError, (Handle h, uint32_t* errors, ComStat* stat), (h, errors, stat), , COUNTED)
TLV_PLATFORM_OP(int, ReadFile, (Handle h, void* buffer, uint32_t n, uint32_t* read), (h, buffer, n, read), , COUNTED)
// On the hosts (posix/, win32/) a write returns once the bytes have left
// the port, as a write to a UART does on Windows: its output queue is
// empty (within the write time-outs), and on a port that reports an empty
// queue while the bytes are still on their way, their wire time at the
// port's rate less kWireAllowanceMs has passed since the write began.
TLV_PLATFORM_OP(int, WriteFile, (Handle h, const void* buffer, uint32_t n, uint32_t* written), (h, buffer, n, written),
                , COUNTED)
TLV_PLATFORM_OP(int, SetCommTimeouts, (Handle h, const CommTimeouts* timeouts), (h, timeouts), , COUNTED)
TLV_PLATFORM_OP(int, SetCommState, (Handle h, const Dcb* dcb), (h, dcb), , COUNTED)
TLV_PLATFORM_OP(int, BuildCommDCB, (const char* definition, Dcb* dcb), (definition, dcb), , COUNTED)
TLV_PLATFORM_OP(int, SetupComm, (Handle h, uint32_t in_queue, uint32_t out_queue), (h, in_queue, out_queue), , COUNTED)
TLV_PLATFORM_OP(int, CloseHandle, (Handle h), (h), , COUNTED)
TLV_PLATFORM_OP(uint32_t, GetLastError, (), (), , PLAIN)
TLV_PLATFORM_OP(void, SetLastError, (uint32_t error), (error), , PLAIN)

// ---- switch libraries (relay: SwitchCreateFile, EnterStream, ExitStream;
//      switch selector: DvSwitchCreateFile, DvGetCommError) ----
TLV_PLATFORM_OP(Handle, SwitchCreateFile,
                (const char* name, uint32_t access, uint32_t share, void* security, uint32_t disposition,
                 uint32_t flags, Handle template_file, char output, int final_flag),
                (name, access, share, security, disposition, flags, template_file, output, final_flag), , COUNTED)
TLV_PLATFORM_OP(Handle, DvSwitchCreateFile,
                (const char* name, uint32_t access, uint32_t share, void* security, uint32_t disposition,
                 uint32_t flags, Handle template_file, char output, const char* mode, int final_flag),
                (name, access, share, security, disposition, flags, template_file, output, mode, final_flag), , COUNTED)
TLV_PLATFORM_OP(uint32_t, DvGetCommError, (), (), , COUNTED)
TLV_PLATFORM_OP(int, EnterStream, (const char* port), (port), , COUNTED)
TLV_PLATFORM_OP(int, ExitStream, (const char* port), (port), , COUNTED)

// ---- millisecond tick counter (wraps at 2^32) ----
TLV_PLATFORM_OP(uint32_t, GetTickCount, (), (), , COUNTED)
// ---- a monotonic clock in microseconds, for the times the tick counter
//      is too coarse to tell: whether a byte came before the frame just
//      written could have left the line (a short frame's wire time is a
//      millisecond or two).  Reading it moves no simulated time on. ----
TLV_PLATFORM_OP(uint64_t, MicrosecondClock, (), (), , PLAIN)

// ---- waits that give the processor back.  Every waiting loop of the
//      driver polls the port and then blocks here until the next event
//      can have happened or its deadline, whichever comes first. ----
// Returns 1 as soon as received bytes are pending on the port, 0 when ms
// milliseconds have passed without any, -1 at once when the port cannot
// be waited on (an invalid handle, a device that has gone away).
TLV_PLATFORM_OP(int, WaitReadable, (Handle h, uint32_t ms), (h, ms), , COUNTED)
// Whether the device behind h has gone away (a hung-up terminal, an
// unplugged adapter) with nothing left to read.  Asked only after a
// serial call on h failed, to tell a device that is gone from a call
// that failed; a platform that cannot tell says no.
TLV_PLATFORM_OP(bool, PortHungUp, (Handle h), (h), , PLAIN)
// Gives up the exclusive hold of port h for the process's end: the
// handle stays open with its lock, but once the process is gone nothing
// of it keeps others off the device (a pseudo-terminal that its other
// end keeps open would otherwise stay exclusive).  A platform whose
// handles hold nothing beyond the process does nothing.
TLV_PLATFORM_OP(void, EndExclusiveHold, (Handle h), (h), , PLAIN)
// Returns after at least ms milliseconds of the tick counter.
TLV_PLATFORM_OP(void, Sleep, (uint32_t ms), (ms), , COUNTED)

// ---- private-profile (settings-style) files.  A bare file name refers to
//      the platform's settings folder. ----
TLV_PLATFORM_OP(uint32_t, GetPrivateProfileString,
                (const char* section, const char* key, const char* def, char* buffer, uint32_t size, const char* file),
                (section, key, def, buffer, size, file), , COUNTED)
TLV_PLATFORM_OP(uint32_t, GetPrivateProfileInt, (const char* section, const char* key, int def, const char* file),
                (section, key, def, file), , COUNTED)
TLV_PLATFORM_OP(int, WritePrivateProfileString,
                (const char* section, const char* key, const char* value, const char* file),
                (section, key, value, file), , COUNTED)

// ---- files ----
// 1 when name is a file (not a folder) that the private-profile calls
// read: where they read only some files (the POSIX profile service: a
// regular file of at most 1 MiB that can be read), the others count as
// missing, so that a language file is either used or reported as missing.
TLV_PLATFORM_OP(int, FileExists, (const char* name), (name), , COUNTED)
// Opens name for appending (created when missing, never truncated, raw
// bytes, shared for reading and writing), writes n bytes, closes it.
// Returns 1 when every byte was written.
TLV_PLATFORM_OP(int, AppendToFile, (const char* name, const void* data, uint32_t n), (name, data, n), , COUNTED)

// ---- the library's own file name, and the host's path conventions ----
TLV_PLATFORM_OP(uint32_t, GetModuleFileName, (ModuleHandle module, char* buffer, uint32_t size), (module, buffer, size),
                , COUNTED)
// Whether a name already names its folder from the root ("C:..." on
// Windows, "/..." on POSIX) and so is not put in the library's folder.
TLV_PLATFORM_OP(bool, HasDrive, (const char* name), (name), const, PLAIN)
TLV_PLATFORM_OP(bool, IsFolderSeparator, (char c), (c), const, PLAIN)
TLV_PLATFORM_OP(char, FolderSeparator, (), (), const, PLAIN)

// ---- user interface ----
// A message box with no owner, an OK button and no icon; returns when
// the user has closed it (at once on hosts without a desktop).
TLV_PLATFORM_OP(int, MessageBox, (const char* text, const char* caption), (text, caption), , COUNTED)
TLV_PLATFORM_OP(void*, LoadWaitCursor, (), (), , COUNTED)
// Returns the cursor it replaces.
TLV_PLATFORM_OP(void*, SetCursor, (void* cursor), (cursor), , COUNTED)

// ---- memory (the delayed log's ring) ----
TLV_PLATFORM_OP(void*, Allocate, (std::size_t n), (n), , COUNTED)
TLV_PLATFORM_OP(void, Free, (void* p), (p), , PLAIN)

// ---- pointer tests: nonzero when the n bytes at p cannot be read /
//      written by the process.  Must never crash. ----
TLV_PLATFORM_OP(int, IsBadReadPtr, (const void* p, std::size_t n), (p, n), , COUNTED)
TLV_PLATFORM_OP(int, IsBadWritePtr, (void* p, std::size_t n), (p, n), , COUNTED)

// ---- version, loader and the Win32s universal thunk ----
TLV_PLATFORM_OP(uint32_t, GetVersion, (), (), , COUNTED)
TLV_PLATFORM_OP(ModuleHandle, LoadLibrary, (const char* name), (name), , COUNTED)
TLV_PLATFORM_OP(void*, GetProcAddress, (ModuleHandle module, const char* name), (module, name), , COUNTED)
TLV_PLATFORM_OP(int, FreeLibrary, (ModuleHandle module), (module), , COUNTED)
// Calls the UTRegister entry found by GetProcAddress.
TLV_PLATFORM_OP(int, CallUTRegister,
                (void* ut_register, ModuleHandle module, const char* dll16, const char* init_name,
                 const char* proc_name, ThunkEntry* entry, void* callback, void* buffer),
                (ut_register, module, dll16, init_name, proc_name, entry, callback, buffer), , COUNTED)
// Calls the UTUnRegister entry found by GetProcAddress.
TLV_PLATFORM_OP(void, CallUTUnRegister, (void* ut_unregister, ModuleHandle module), (ut_unregister, module), , COUNTED)
// Calls the thunk entry that UTRegister filled in.
TLV_PLATFORM_OP(uint32_t, CallThunk, (ThunkEntry entry, void* block, uint32_t number, void** translation_list),
                (entry, block, number, translation_list), , COUNTED)
