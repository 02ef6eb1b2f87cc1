// One connection of the control socket: it opens the machine's control device as the caller the
// peer's credentials make it, sends the open's status, then serves request frames through that
// handle until the peer closes, the connection fails or a frame is malformed. The handle is closed
// when the connection ends.
#pragma once

#include "machine/user_mode.h"

namespace service {

void ServeControlConnection(int fd, UserModeDevices& devices, CallerIdentity caller);

}  // namespace service
