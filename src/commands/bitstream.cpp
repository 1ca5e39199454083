// Bitstreams and the box's transfer buffers.  A bitstream is a
// BitstreamRecord in the caller's memory: header values and the address of
// a block of (BlockSize + 7) / 8 bytes.  Header and block go to the box in
// one frame, however long; the frame store holds the largest block whole.
// The senders and buffer commands are rows of src/driver/exports.list; the
// record helpers below work on the caller's memory only.
#include "commands/engine.h"

namespace tlv {

BitstreamRecord* Driver::BuildBitstream(BitstreamRecord* stream, int b1, int w1, int w2, int b2, int block_size,
                                        const unsigned char* block) {
  // An address the process cannot write is handed back untouched.
  if (plat.IsBadWritePtr(stream, sizeof(BitstreamRecord)) != 0) return stream;
  stream->Byte1 = static_cast<unsigned char>(b1);
  stream->Word1 = static_cast<unsigned short>(w1);
  stream->Word2 = static_cast<unsigned short>(w2);
  stream->Byte2 = static_cast<unsigned char>(b2);
  stream->BlockSize = static_cast<unsigned short>(block_size);
  stream->Data = const_cast<unsigned char*>(block);
  return stream;
}

unsigned short Driver::ExtractBitstreamBlockSize(const BitstreamRecord* stream) {
  if (plat.IsBadReadPtr(stream, sizeof(BitstreamRecord)) != 0) return 0;
  return stream->BlockSize;
}

}  // namespace tlv
