// Unix stream sockets over the host's system calls.
#include "wire/unix_socket.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>

namespace wire {

namespace {

// Opens Unix stream sockets and moves whole buffers over them. Listening and connecting both start
// by building the address here, and give back a descriptor that the caller must close, or -1 with
// the error text set. The transfer loops carry on after short transfers and interrupted calls, so
// they return true only once every byte has moved.
bool FillAddress(const std::string& path, sockaddr_un* address, std::string* error) {
    memset(address, 0, sizeof(*address));
    address->sun_family = AF_UNIX;
    // The copy below includes the terminating zero, so a path must be shorter than sun_path: with
    // Linux's 108 bytes, 107 characters fit and 108 do not.
    if (path.size() >= sizeof(address->sun_path)) {
        *error = "socket path too long: " + path;
        return false;
    }
    memcpy(address->sun_path, path.c_str(), path.size() + 1);
    return true;
}

}  // namespace

int ListenUnix(const std::string& path, mode_t mode, gid_t group, std::string* error) {
    sockaddr_un address;
    if (!FillAddress(path, &address, error)) return -1;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = std::string("socket: ") + strerror(errno);
        return -1;
    }
    // bind fails with EADDRINUSE if the name exists, even when no process listens on it any more.
    unlink(path.c_str());
    // The socket file is created with 0777 & ~0177 = 0600. The umask belongs to the whole process,
    // so it is put back right after bind.
    mode_t previous = umask(0177);
    int bound = bind(fd, (sockaddr*)&address, sizeof(address));
    umask(previous);
    // The group is set while only the owner has access, then chmod grants the final mode. listen
    // comes last: until then connects are refused.
    if (bound != 0 || (group != (gid_t)-1 && chown(path.c_str(), (uid_t)-1, group) != 0) ||
        chmod(path.c_str(), mode) != 0 || listen(fd, 16) != 0) {
        *error = path + ": " + strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

int ConnectUnix(const std::string& path, std::string* error) {
    sockaddr_un address;
    if (!FillAddress(path, &address, error)) return -1;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = std::string("socket: ") + strerror(errno);
        return -1;
    }
    if (connect(fd, (sockaddr*)&address, sizeof(address)) != 0) {
        *error = path + ": " + strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

bool ReadExact(int fd, void* buffer, size_t length) {
    auto* at = (char*)buffer;
    while (length > 0) {
        ssize_t got = read(fd, at, length);
        if (got < 0 && errno == EINTR) continue;
        // Zero means the peer closed before length bytes arrived; the buffer may then be partly
        // filled.
        if (got <= 0) return false;
        at += got;
        length -= (size_t)got;
    }
    return true;
}

bool WriteAll(int fd, const void* buffer, size_t length) {
    auto* at = (const char*)buffer;
    while (length > 0) {
        // MSG_NOSIGNAL makes a closed peer an EPIPE error instead of a SIGPIPE that would by
        // default end the process.
        ssize_t put = send(fd, at, length, MSG_NOSIGNAL);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        at += put;
        length -= (size_t)put;
    }
    return true;
}

bool WriteAllGathered(int fd, const void* first, size_t firstLength, const void* second, size_t secondLength) {
    iovec parts[2] = {{(void*)first, firstLength}, {(void*)second, secondLength}};
    iovec* part = parts;
    int count = secondLength ? 2 : 1;
    while (count > 0) {
        msghdr message{};
        message.msg_iov = part;
        message.msg_iovlen = (size_t)count;
        ssize_t put = sendmsg(fd, &message, MSG_NOSIGNAL);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        // Steps past what was sent, which may end inside either part. With parts of 24 and 100
        // bytes and put = 60, the first is used up and the second advances by 36, leaving 64 for
        // the next sendmsg.
        for (size_t left = (size_t)put; left > 0 && count > 0;) {
            const size_t taken = std::min(left, part->iov_len);
            part->iov_base = (char*)part->iov_base + taken;
            part->iov_len -= taken;
            left -= taken;
            if (part->iov_len == 0) {
                ++part;
                --count;
            }
        }
    }
    return true;
}

bool PeerCredentials(int fd, uid_t* uid, gid_t* gid) {
    ucred credentials{};
    socklen_t size = sizeof(credentials);
    // The kernel recorded these credentials when the connection was made, so the peer does not
    // supply them in its data.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || size != sizeof(credentials)) return false;
    *uid = credentials.uid;
    *gid = credentials.gid;
    return true;
}

}  // namespace wire
