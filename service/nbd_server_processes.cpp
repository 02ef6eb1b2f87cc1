// Accept loop and server processes of a served machine's NBD sockets.
#include "service/nbd_server_processes.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

// Accepts NBD connections on one thread and hands each to an nbdkit child process, keeping the
// child's pid until it is reaped. The accept thread both spawns and reaps, so an ended child is
// collected between polls without a SIGCHLD handler. Stop wakes and joins that thread, then takes
// over the reaping itself while it ends the remaining children. The mutex covers the pid list and
// the stop flag, since Running and Stop can be called from other threads.
extern char** environ;

namespace service {

namespace {

constexpr int kReapIntervalMs = 200;
constexpr int kStopGraceMs = 5000;

}  // namespace

NbdServerProcesses::NbdServerProcesses(std::vector<int> listeners, std::string plugin, std::string stateDir)
    : listeners_(std::move(listeners)), plugin_(std::move(plugin)), stateDir_(std::move(stateDir)) {
    if (pipe2(wakeFds_, O_CLOEXEC) != 0) wakeFds_[0] = wakeFds_[1] = -1;
    // Started in the body, not the initializer list: the loop uses the wake pipe as well as mutex_
    // and children_, which are declared after acceptThread_.
    acceptThread_ = std::thread([this] { AcceptLoop(); });
}

NbdServerProcesses::~NbdServerProcesses() {
    Stop();
    for (int fd : wakeFds_) {
        if (fd >= 0) close(fd);
    }
}

void NbdServerProcesses::Stop() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (stopped_) return;
        stopped_ = true;
    }
    char byte = 0;
    if (write(wakeFds_[1], &byte, 1) != 1) {
        for (int fd : listeners_) shutdown(fd, SHUT_RDWR);
    }
    // Joined before the listeners are closed and the pids copied, as the loop still polls those
    // descriptors and may add a child.
    acceptThread_.join();
    for (int fd : listeners_) close(fd);
    std::vector<pid_t> children;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        children = children_;
    }
    // A pid stays listed until waitpid has collected it, so the signal cannot reach an unrelated
    // process that reused the number.
    for (pid_t pid : children) kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopGraceMs);
    // Polls every 10 ms, so about 500 rounds at most in the 5000 ms grace; it ends early once the
    // list is empty.
    while (Running() > 0 && std::chrono::steady_clock::now() < deadline) {
        usleep(10000);
        Reap();
    }
    std::lock_guard<std::mutex> guard(mutex_);
    for (pid_t pid : children_) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    children_.clear();
}

size_t NbdServerProcesses::Running() {
    std::lock_guard<std::mutex> guard(mutex_);
    return children_.size();
}

void NbdServerProcesses::AcceptLoop() {
    std::vector<pollfd> fds;
    for (int fd : listeners_) fds.push_back({fd, POLLIN, 0});
    fds.push_back({wakeFds_[0], POLLIN, 0});
    for (;;) {
        // The timeout lets Reap run about every 200 ms even when no client connects.
        int ready = poll(fds.data(), fds.size(), kReapIntervalMs);
        Reap();
        if (ready <= 0) continue;
        if (fds.back().revents) return;
        // The bound leaves out the last entry, the wake pipe: with two listeners, fds holds three
        // entries and i takes 0 and 1.
        for (size_t i = 0; i + 1 < fds.size(); ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            int connection = accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) continue;
            Spawn(connection);
            // The child holds its own duplicates; a copy left open here would keep the connection
            // up after the child exits. If the spawn failed, this disconnects the client.
            close(connection);
        }
    }
}

void NbdServerProcesses::Spawn(int connection) {
    const std::string dirArgument = "dir=" + stateDir_;
    char* argv[] = {(char*)"nbdkit", (char*)"-s", (char*)"--exit-with-parent", (char*)plugin_.c_str(),
                    (char*)dirArgument.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, connection, 0);
    posix_spawn_file_actions_adddup2(&actions, connection, 1);
    // Runs after the duplications, because it also closes the original connection descriptor.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // The serving process blocks its stop signals (its main thread waits for them); the server
    // process takes them as nbdkit does.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // Ignored signals stay ignored across exec, so they are reset explicitly.
    for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) sigaddset(&defaults, signal);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    std::lock_guard<std::mutex> guard(mutex_);
    int error = posix_spawnp(&pid, "nbdkit", &actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        fprintf(stderr, "druvel-machine: cannot run nbdkit for an NBD connection: %s\n", strerror(error));
        return;
    }
    children_.push_back(pid);
}

void NbdServerProcesses::Reap() {
    std::lock_guard<std::mutex> guard(mutex_);
    for (auto it = children_.begin(); it != children_.end();) {
        int status = 0;
        // Waits for listed pids one by one, leaving other children of the process alone; WNOHANG
        // gives 0 while one still runs.
        if (waitpid(*it, &status, WNOHANG) != *it) {
            ++it;
            continue;
        }
        if (WIFSIGNALED(status)) {
            fprintf(stderr, "druvel-machine: the NBD server process %d of a client connection ended by signal %d; "
                            "the machine serves on\n", (int)*it, WTERMSIG(status));
        }
        it = children_.erase(it);
    }
}

}  // namespace service
