// Placeholder until this part of the driver is built.
#include "frame/driver.h"

namespace tlv {

int Driver::SetPcRate(int) { return 0; }
int Driver::SendBaudCommand(int) { return 0; }
int Driver::ChangeBaud(int) { return 0; }
int Driver::ProbeBaud(int) { return 0; }
int Driver::SendAtCommand() { return 0; }
int Driver::ExpectAtAck() { return 0; }
int Driver::AutoBaud() { return 0; }
int Driver::ConnectLink() { return 0; }

}  // namespace tlv
