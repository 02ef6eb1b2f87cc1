// The NBD side of a served machine: every connection accepted on the NBD listening sockets gets a
// server process of its own, "nbdkit -s PLUGIN dir=STATEDIR" with the connection as its standard
// input and output, whose plugin forwards the client's requests to this process over the block
// socket. A client that dies, however it dies, takes at most its own server process with it
// (nbdkit 1.32 aborts when a client hangs up with replies still to send), never the machine or
// another client's connection.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace service {

class NbdServerProcesses {
public:
    // Takes the listening sockets and accepts on them until Stop.
    NbdServerProcesses(std::vector<int> listeners, std::string plugin, std::string stateDir);
    ~NbdServerProcesses();
    NbdServerProcesses(const NbdServerProcesses&) = delete;
    NbdServerProcesses& operator=(const NbdServerProcesses&) = delete;

    // Stops accepting, ends every server process (their clients are disconnected) and reaps them.
    void Stop();

    // Server processes running now.
    size_t Running();

private:
    void AcceptLoop();
    void Spawn(int connection);
    // Reaps the server processes that ended; a process ended by a signal is logged.
    void Reap();

    const std::vector<int> listeners_;
    const std::string plugin_;
    const std::string stateDir_;
    int wakeFds_[2] = {-1, -1};  // a byte on the pipe ends the accept loop
    std::thread acceptThread_;
    std::mutex mutex_;
    std::vector<pid_t> children_;  // guarded by mutex_
    bool stopped_ = false;         // guarded by mutex_
};

}  // namespace service
