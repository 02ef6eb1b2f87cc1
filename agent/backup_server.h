// A backup served as a read-only NBD export: nbdkit with the backup plugin of the agent
// (agent/nbdkit/backup_plugin.cpp), on a Unix socket (by default in a fresh folder only the user
// can enter) or on a TCP port of the loopback. The listening socket is made here and handed to
// nbdkit (socket activation), so the address is the agent's to choose and check.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace agent {

struct ServeOptions {
    std::string Repository;  // an existing repository folder
    uint64_t Backup = 0;
    std::string Plugin;                 // the plugin's .so
    std::optional<uint16_t> TcpPort;    // serve on 127.0.0.1:PORT (0: a free port) instead of a Unix socket
    std::string SocketPath;             // the Unix socket; empty: DIR/nbd.sock in a fresh private folder
    int ReadyTimeoutSeconds = 30;
};

class BackupServer {
public:
    // Starts nbdkit and returns once it answers on the socket. SIGINT, SIGTERM and SIGHUP stay
    // blocked in this process while the server lives (Serve waits for them). Throws AgentError
    // when it cannot serve (the reason first: the address, the backup, nbdkit's exit).
    explicit BackupServer(const ServeOptions& options);
    // Stops nbdkit (if it still runs) and removes the socket it made.
    ~BackupServer();
    BackupServer(const BackupServer&) = delete;
    BackupServer& operator=(const BackupServer&) = delete;

    // The NBD URI of the export: nbd+unix:///?socket=PATH or nbd://127.0.0.1:PORT/.
    const std::string& Uri() const { return uri_; }

    // Serves until a signal asks to stop (returns the signal) or nbdkit ends by itself (throws
    // AgentError with its exit status).
    int Serve();

private:
    void Stop();

    std::string uri_;
    std::string socketPath_;     // the socket made here (empty for TCP)
    std::string privateFolder_;  // the fresh folder holding it, when one was made
    pid_t child_ = -1;
    bool signalsBlocked_ = false;  // the stop signals are blocked; previousMask_ holds the mask before
    sigset_t previousMask_;
};

}  // namespace agent
