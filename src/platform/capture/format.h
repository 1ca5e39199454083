// The capture's record format (docs/capture.md), shared by its writer
// (recorder.h, in the library) and its reader (reader.h, in the tool and
// the emulator): one JSON object a line, {"v":1,"type":"...","t":...},
// times in microseconds since the section's start.  A "start" record
// begins a section (one process's capture); in a file that several
// processes append to, each further write of a section's records begins
// with a "part" record naming it by the "pid" and "wall" of its start; an
// "end" record closes a section that ended in order.
#pragma once

#include <cstddef>

namespace tlv::capture {

// The format version written as "v" in every record, the one version read.
inline constexpr int kFormatVersion = 1;

// The record types that shape the file into sections.
inline constexpr char kStartType[] = "start";
inline constexpr char kPartType[] = "part";
inline constexpr char kEndType[] = "end";

// Bytes of one read or write recorded in full; longer chunks are cut, their
// length given whole.
inline constexpr std::size_t kMaxDataBytes = 8192;
// Room one record other than its data may need.
inline constexpr std::size_t kRecordRoom = 1024;

// The largest capture read (a longer file is refused, not read in part),
// and the longest line.
inline constexpr std::size_t kMaxFileBytes = 256u * 1024 * 1024;
inline constexpr std::size_t kMaxLineBytes = 1024 * 1024;

// Every record the writer makes (its data as two hexadecimal digits a
// byte) is a line the reader takes.
static_assert(kRecordRoom + 2 * kMaxDataBytes <= kMaxLineBytes, "a record the writer makes is too long to be read");

}  // namespace tlv::capture
