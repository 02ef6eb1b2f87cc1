// Unix stream sockets of the machine service and its clients: listening with restrictive
// permissions, connecting, whole-buffer transfers and the peer's credentials.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace wire {

// A listening socket at Path with file mode Mode and group Group (-1: the caller's). The socket
// is bound while the process umask allows its owner only, so it is never reachable with wider
// rights than Mode; called before the process starts threads that create files. A socket file
// already at Path is replaced. -1 with *error set on failure.
int ListenUnix(const std::string& path, mode_t mode, gid_t group, std::string* error);
// A connected socket, or -1 with *error set.
int ConnectUnix(const std::string& path, std::string* error);
// Reads exactly Length bytes; false on end of stream or error.
bool ReadExact(int fd, void* buffer, size_t length);
// Writes all Length bytes; false on error.
bool WriteAll(int fd, const void* buffer, size_t length);
// Writes all of First, then all of Second (which may be empty), in as few sends as the socket takes.
bool WriteAllGathered(int fd, const void* first, size_t firstLength, const void* second, size_t secondLength);
// The uid and gid of the process at the other end of a connected socket.
bool PeerCredentials(int fd, uid_t* uid, gid_t* gid);

}  // namespace wire
