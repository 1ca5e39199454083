// Placeholder until this part of the driver is built.
#include "frame/driver.h"

namespace tlv {

BitstreamRecord* Driver::BuildBitstream(BitstreamRecord*, int, int, int, int, int, const unsigned char*) { return nullptr; }
unsigned short Driver::ExtractBitstreamBlockSize(const BitstreamRecord*) { return 0; }
int Driver::SetOutputBitStream(const BitstreamRecord*) { return 0; }
int Driver::SendPinBitstream(int, const BitstreamRecord*) { return 0; }
int Driver::SetPin3DataOutputBitStream(const BitstreamRecord*) { return 0; }
int Driver::SetPin3TimingDataOutputBS(const BitstreamRecord*) { return 0; }
int Driver::SetPin4DataOutputBitStream(const BitstreamRecord*) { return 0; }
int Driver::SetPin3DataOutputBitStreamDiv1(const BitstreamRecord*) { return 0; }
int Driver::SetPin4DataOutputBitStreamDiv1(const BitstreamRecord*) { return 0; }
int Driver::SetPin4TimingDataOutputBS(const BitstreamRecord*) { return 0; }
int Driver::ClearOutputBuffer() { return 0; }
int Driver::AllocateOutputBuffer(int) { return 0; }
int Driver::AllocateInputBuffer(int) { return 0; }
int Driver::ClearInputBuffer() { return 0; }

}  // namespace tlv
