// The process that serves a machine: the machine service and its NBD server processes, until the
// machine goes down or crashes.
#pragma once

#include <string>
#include <vector>

namespace service {

// Serves the machine of stateDir in this process until it goes down (the down operation, SIGTERM,
// SIGINT or SIGHUP) or crashes: records itself in the pid file locked as pidFd (taken; see
// LockPidFile), holds it while it serves, starts the service and an NBD server process per
// connection on nbdListeners (taken) running nbdkit with Plugin. Call it before this process starts
// threads. The exit code: 0 after a clean shutdown, 1 when the machine cannot be served (the
// reason on standard error).
int ServeMachine(const std::string& stateDir, int pidFd, std::vector<int> nbdListeners, const std::string& plugin);

}  // namespace service
