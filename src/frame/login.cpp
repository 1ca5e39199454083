// Placeholder until this part of the driver is built.
#include "frame/driver.h"

namespace tlv {

int Driver::Login(int) { return 0; }
int Driver::Logout() { return 0; }
int Driver::LoggedIn(int) { return 0; }
int Driver::AnyLoggedIn() { return 0; }
int Driver::EnsureLoggedIn() { return 0; }

}  // namespace tlv
