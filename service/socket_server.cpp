// Accept loop and per-connection threads of a service socket.
#include "service/socket_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "wire/unix_socket.h"

namespace service {

// Runs one accept thread and a thread per connection over a list guarded by the mutex. A
// connection's thread runs the handler, closes the descriptor and marks the entry done; the accept
// loop joins such threads when it next wakes. Stop shuts the open descriptors down, ends the
// accept loop and only then joins the remaining threads, so a handler must not call it: it would
// wait for itself. The accept thread starts last, once the pipe it polls has been set up.
SocketServer::SocketServer(int listenFd, size_t maxConnections, Handler handler)
    : listenFd_(listenFd), maxConnections_(maxConnections), handler_(std::move(handler)) {
    if (pipe2(wakeFds_, O_CLOEXEC) != 0) wakeFds_[0] = wakeFds_[1] = -1;
    acceptThread_ = std::thread([this] { AcceptLoop(); });
}

SocketServer::~SocketServer() {
    Stop();
    close(listenFd_);
    for (int fd : wakeFds_) {
        if (fd >= 0) close(fd);
    }
}

void SocketServer::Stop() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (stopping_) return;
        stopping_ = true;
        for (Connection& connection : connections_) {
            if (connection.Fd >= 0) shutdown(connection.Fd, SHUT_RDWR);
        }
    }
    char byte = 0;
    if (write(wakeFds_[1], &byte, 1) != 1) shutdown(listenFd_, SHUT_RDWR);
    // Joined without the lock, since the accept loop and ending connections need it to finish.
    acceptThread_.join();
    // No connection is added any more; their threads end once their reads fail.
    for (Connection& connection : connections_) connection.Thread.join();
    connections_.clear();
}

void SocketServer::ReapFinished() {
    std::list<Connection> finished;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        for (auto it = connections_.begin(); it != connections_.end();) {
            auto next = std::next(it);
            // Splicing moves the node itself, so its address stays valid; the next position is
            // taken beforehand because the iterator then belongs to the other list.
            if (it->Done) finished.splice(finished.end(), connections_, it);
            it = next;
        }
    }
    for (Connection& connection : finished) connection.Thread.join();
}

void SocketServer::AcceptLoop() {
    for (;;) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents) return;
        // Reaped before the bound is checked, so ended connections do not use up places.
        ReapFinished();
        if (!(fds[0].revents & POLLIN)) continue;
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> guard(mutex_);
        // A connection accepted while Stop runs would miss its shutdown pass, so it is closed
        // here.
        if (stopping_ || connections_.size() >= maxConnections_) {
            close(fd);
            continue;
        }
        Connection& connection = connections_.emplace_back();
        connection.Fd = fd;
        // Started under the lock, which Serve needs before it can set Done, so Thread is assigned
        // before anyone tries to join it.
        connection.Thread = std::thread([this, &connection] { Serve(&connection); });
    }
}

void SocketServer::Serve(Connection* connection) {
    uid_t uid = 0;
    gid_t gid = 0;
    if (wire::PeerCredentials(connection->Fd, &uid, &gid)) handler_(connection->Fd, uid, gid);
    std::lock_guard<std::mutex> guard(mutex_);
    // Closed under the lock, so Stop never shuts down a number reused by another file.
    close(connection->Fd);
    connection->Fd = -1;
    connection->Done = true;
}

}  // namespace service
