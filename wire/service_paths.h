// Where a served machine's sockets live: fixed names inside its state directory, shared by the
// service and its clients.
#pragma once

#include <string>

namespace wire {

inline constexpr char kNbdSocketName[] = "nbd.sock";
inline constexpr char kControlSocketName[] = "control.sock";
inline constexpr char kOpsSocketName[] = "machine.sock";
// Between the machine's process and the NBD server processes it starts; its owner only.
inline constexpr char kBlockSocketName[] = "blocks.sock";

inline std::string StatePath(const std::string& stateDir, const char* name) { return stateDir + "/" + name; }

}  // namespace wire
