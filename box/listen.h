// talvo-box --listen: the emulated box behind a TCP port, as a serial
// device server presents a box - by RFC 2217 (telnet with COM-PORT-OPTION:
// the client sets the rate, byte size, parity and stop bits) or, with
// --raw, as plain bytes.  One client at a time; see docs/ports.md.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "box/box.h"

namespace talvo_box {

struct ListenAddress {
  std::string host = "127.0.0.1";  // loopback unless told otherwise
  uint16_t port = 0;               // 0: any free port (the one taken is printed)
};

// Parses "[HOST:]PORT" ("[v6]:PORT" for an IPv6 address).  False when the
// port is missing or out of range.
bool ParseListenAddress(const std::string& text, ListenAddress* out);

// Whether host names the loopback interface only.
bool IsLoopback(const std::string& host);

// Serves the box at address until SIGTERM/SIGINT (Ctrl+C on Windows).
// A client that sends nothing for idle_limit_s seconds (0: no limit) is
// let go, so that the next one is served.  What a client leaves behind -
// bytes it sent that have not reached the box on the emulated line yet,
// answers not yet sent - is dropped when it goes.
// Once it listens it calls on_ready with its URL ("rfc2217://HOST:PORT",
// "tcp://HOST:PORT"; a false result ends the run) and prints "ready URL"
// on standard output; a warning goes to standard error when the address
// reaches beyond this machine.  Returns the exit status.
int ServeNetwork(const Options& options, const ListenAddress& address, bool raw, uint32_t idle_limit_s,
                 const std::function<void(const FrameRecord&)>& frame_hook,
                 const std::function<bool(const std::string& url)>& on_ready);

}  // namespace talvo_box
