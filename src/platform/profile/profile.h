// A portable private-profile (settings-style) file service: the behaviour of
// the Windows profile calls that the driver relies on, for plain files named
// by their full path.  The platforms map a bare name such as "TALVO.INI" to
// their settings folder before they call it.
//
// File form: lines "[section]" open a section; lines "key=value" hold one
// entry; lines whose first non-blank character is ';' are comments.  CR LF
// and LF line ends are both read, a last line without a line end is read
// too, and any other bytes (NULs, control bytes, very long lines) are
// tolerated.
//
// Reading:
//  - section and key names are compared ignoring letter case (ASCII), after
//    the blanks around them have been removed;
//  - the first matching key of the first matching section wins;
//  - the value is trimmed of surrounding blanks and one pair of matching
//    surrounding quotes ("..." or '...') is removed; it ends at a NUL byte;
//  - the value (or, for a missing key, the default) is cut to size - 1
//    characters plus a NUL; the result is the number of characters stored.
//
// Only a regular file of at most kMaxFileBytes is read; anything else (a
// FIFO, a device, a folder, a larger file) reads as a missing file, is
// named once on standard error, and is never written over.
//
// Writing replaces the value of the key's line, or appends the key after
// the last entry of its section, or appends the section at the end of the
// file; every other byte of the file stays as it was.  A missing file is
// created.  The new text goes into a temporary file beside the old one,
// which is flushed to the disk and renamed over it: on any failure the old
// file stays as it was and the write reports the failure.  A lock on the
// file itself (taken again when it was replaced meanwhile) serialises the
// read-modify-write of processes that write the same file.
#pragma once

#include <cstdint>

namespace tlv::profile {

constexpr uint32_t kMaxFileBytes = 1u << 20;  // 1 MiB

// Reads the text of key in section into buffer (size bytes).  Missing file,
// section or key: the default def ("" when null).  size 0: nothing is
// stored and 0 is returned.  A null section or key reads as missing.
uint32_t GetString(const char* section, const char* key, const char* def, char* buffer, uint32_t size,
                   const char* path);

// Reads key as an integer: an optional sign and the leading decimal digits,
// in 32-bit arithmetic that wraps; 0 when the value starts with anything
// else.  Missing key or empty value: def.
uint32_t GetInt(const char* section, const char* key, int def, const char* path);

// Whether path is a file that GetString reads: an existing regular file of
// at most kMaxFileBytes that can be read (anything else reads as missing,
// and is named once on standard error).
bool Readable(const char* path);

// Writes value as the text of key in section.  value null: the key's line is
// removed; key null: the whole section is removed.  A value is cut at its
// first CR or LF, so that it cannot add lines of its own; section and key
// names holding a line end, a key holding '=' or starting with '[' or ';',
// and a section holding ']' are refused.  Returns 1 when the file was
// written (or nothing had to be removed), 0 on failure.
int WriteString(const char* section, const char* key, const char* value, const char* path);

}  // namespace tlv::profile
