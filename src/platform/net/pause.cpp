// The pause after a connection that ran out of time; see pause.h.
#include "platform/net/pause.h"

#include <cstring>

namespace tlv::net {

int RedialPause::IndexOf(int com) const {
  for (int i = 0; i < kSlots; ++i)
    if (slots_[i].com == com) return i;
  return -1;
}

bool RedialPause::MayConnect(int com, const char* url, uint32_t now_ms, uint32_t* error) const {
  const int i = IndexOf(com);
  const Slot* s = i >= 0 ? &slots_[i] : nullptr;
  // Another URL under the same name (the settings were changed) is tried at once.
  if (s == nullptr || url == nullptr || std::strncmp(s->url, url, kUrlSize - 1) != 0) return true;
  if (now_ms - s->since_ms >= kRedialPauseMs) return true;
  if (error != nullptr) *error = s->error;
  return false;
}

void RedialPause::TimedOut(int com, const char* url, uint32_t now_ms, uint32_t error) {
  int i = IndexOf(com);
  if (i < 0) i = IndexOf(0);
  Slot* s = &slots_[i >= 0 ? i : 0];  // more ports than slots: the oldest entry matters least
  s->com = com;
  std::strncpy(s->url, url != nullptr ? url : "", kUrlSize - 1);
  s->url[kUrlSize - 1] = 0;
  s->since_ms = now_ms;
  s->error = error;
}

void RedialPause::Connected(int com) {
  const int i = IndexOf(com);
  if (i >= 0) slots_[i] = Slot{};
}

}  // namespace tlv::net
