// The fuzzer plays a network port's server: its input is what arrives on
// the socket, taken by the port's state (platform/net/link.h) in chunks of
// the sizes the input chooses, as the back-ends take them from the socket,
// with link bytes read out between the chunks.
//
// Input: [flags] then segments, each a length byte and that many raw
// bytes.  Flag bit 0: raw TCP instead of RFC 2217.
//
// Invariants: the ring never holds more than its size nor more link bytes
// than raw bytes came; the negotiation replies stay within their queue and
// are whole three-byte answers; and the link bytes of a stream that is the
// escaped form of some data come out as exactly that data, whatever the
// chunking.
#include <vector>

#include "harness.h"
#include "platform/net/link.h"

using tlv::fuzz::Fail;
using tlv::net::Link;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tlv::fuzz::Reader in(data, size);
  const bool raw = (in.Byte() & 1) != 0;
  static Link link;
  link.Reset(!raw);
  std::vector<uint8_t> stream, out;
  size_t taken = 0, read = 0;
  while (!in.Empty()) {
    std::vector<uint8_t> chunk(in.Byte());
    for (uint8_t& b : chunk) b = in.Byte();
    stream.insert(stream.end(), chunk.begin(), chunk.end());
    if (!link.HasRoomForChunk()) Fail("a chunk was taken with no room for it");
    link.Take(chunk.data(), chunk.size(), 0);
    taken += chunk.size();
    if (link.Count() > Link::kRingSize) Fail("the ring holds more than its size");
    if (read + link.Count() > taken) Fail("more link bytes than raw bytes");
    if (link.ReplySize() % 3 != 0 || link.ReplySize() > 96) Fail("the reply queue is not whole answers");
    uint8_t buf[Link::kChunk];
    const size_t n = link.Read(buf, sizeof buf);
    out.insert(out.end(), buf, buf + n);
    read += n;
    link.DropReplies(link.ReplySize() / 2 / 3 * 3);
  }
  // The stream's bytes as data: escaped and fed back in pieces of 7, they
  // come out unchanged.
  Link again;
  again.Reset(!raw);
  std::vector<uint8_t> wire(stream.size() * 2 + 1);
  size_t used = 0;
  wire.resize(again.Encode(stream.data(), stream.size(), wire.data(), wire.size(), &used));
  if (used != stream.size()) Fail("the escaped form did not fit twice the size");
  std::vector<uint8_t> back;
  for (size_t i = 0; i < wire.size(); i += 7) {
    again.Take(wire.data() + i, wire.size() - i < 7 ? wire.size() - i : 7, 0);
    uint8_t buf[Link::kChunk];
    const size_t n = again.Read(buf, sizeof buf);
    back.insert(back.end(), buf, buf + n);
  }
  if (back != stream) Fail("escaped data did not come back as it was");
  if (again.ReplySize() != 0 || again.TakeFlags() != 0) Fail("escaped data was taken for commands");
  return 0;
}
