// Serves a listening Unix socket: an accept thread hands every connection, with the peer's
// credentials, to a handler on a thread of its own; connections past a bound are closed at once.
// Stop ends the accept loop, shuts every open connection down (its handler's reads end) and
// waits for the handlers.
#pragma once

#include <sys/types.h>

#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace service {

class SocketServer {
public:
    // The handler owns nothing: the server closes the connection after it returns.
    using Handler = std::function<void(int fd, uid_t uid, gid_t gid)>;

    // Takes the listening socket.
    SocketServer(int listenFd, size_t maxConnections, Handler handler);
    ~SocketServer();
    SocketServer(const SocketServer&) = delete;
    SocketServer& operator=(const SocketServer&) = delete;

    void Stop();

private:
    struct Connection {
        int Fd;
        bool Done = false;
        std::thread Thread;
    };

    void AcceptLoop();
    void Serve(Connection* connection);
    // Joins the threads of connections that ended.
    void ReapFinished();

    const int listenFd_;
    const size_t maxConnections_;
    const Handler handler_;
    int wakeFds_[2] = {-1, -1};  // a byte on the pipe ends the accept loop
    std::thread acceptThread_;
    std::mutex mutex_;
    std::list<Connection> connections_;  // guarded by mutex_ (each one's Thread: by the accept loop and Stop)
    bool stopping_ = false;              // guarded by mutex_
};

}  // namespace service
