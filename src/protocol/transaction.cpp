// The transaction steps that judge a reply, and the two waits.
#include "driver/driver.h"

namespace tlv {

namespace {
int JudgeStatus(Driver& d, int wanted_status) {
  if (!d.ReadStatus()) return d.SetErrorCode(d.Link.PendingCode);
  if (d.Link.Status == kStatusRefused) {  // refusal: the box's own code, even with a bad checksum
    uint8_t code = 0;
    if (!d.ReceiveByte(&code)) code = d.Link.PendingCode;
    (void)d.CheckReplySum();
    return d.SetErrorCode(code);
  }
  if (d.Link.Status != wanted_status) return d.SetErrorCode(TALVO_ERR_WRONG_STATUS);
  return 1;
}
}  // namespace

int Driver::ExpectAck() { return JudgeStatus(*this, kStatusAck); }

int Driver::ExpectData() { return JudgeStatus(*this, kStatusData); }

int Driver::ReceiveFlag(int* p) {
  if (!ReceiveFlagRaw(p)) return SetErrorCode(Link.PendingCode);
  return 1;
}

int Driver::FinishReply() {
  if (!CheckReplySum()) return SetErrorCode(Link.PendingCode);
  return 1;
}

int Driver::WaitForInput(uint32_t ms) {
  const uint32_t t0 = plat.GetTickCount();
  ComStat record{};
  for (;;) {
    const uint32_t e = Elapsed(t0);
    if (e >= ms || record.cbInQue != 0) break;
    const uint32_t status = PortStatus(CurrentPort, &record);
    if (record.cbInQue != 0) break;
    if (status != 0 && PortHungUp()) break;  // nothing can come any more
    const uint32_t now = Elapsed(t0);
    if (now < ms) AwaitInput(ms - now, status != 0);
  }
  return record.cbInQue != 0 ? 1 : 0;
}

void Driver::Delay(uint32_t ms) {
  const uint32_t t0 = plat.GetTickCount();
  for (uint32_t e = Elapsed(t0); e < ms; e = Elapsed(t0)) plat.Sleep(ms - e);
}

}  // namespace tlv
