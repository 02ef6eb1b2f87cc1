// The repository's locks, held for a whole operation. Writers (backups) exclude each other and
// readers (restore, verify, chain, a served backup) share; a writer that removes committed data
// (prune) excludes readers too. The locks are flock(2) locks on two files in the repository, so
// they end with the process that holds them, however it ends, and hold between machines that
// share the repository over a file system that supports them.
//
//   DIR/lock.write   writers take it exclusively; the holder's description is written into it
//   DIR/lock.read    readers take it shared, a writer that removes data exclusively
#pragma once

#include <chrono>
#include <string>

#include "agent/durable_file.h"

namespace agent {

enum class LockMode {
    Read,       // shared with readers and with a writer that only adds
    Write,      // one writer at a time; readers go on
    Exclusive,  // one writer, no reader
};

class RepositoryLock {
public:
    // Waits up to `wait` for the lock, then throws AgentError naming the holder. `purpose` says
    // what the holder does ("backup of \\?\Volume{...}"), for the message another writer sees.
    RepositoryLock(const std::string& directory, LockMode mode, std::chrono::milliseconds wait,
                   const std::string& purpose);
    RepositoryLock(const RepositoryLock&) = delete;
    RepositoryLock& operator=(const RepositoryLock&) = delete;

    LockMode Mode() const { return mode_; }

private:
    LockMode mode_;
    FileHandle write_;
    FileHandle read_;
};

}  // namespace agent
