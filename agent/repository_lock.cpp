// flock-based reader and writer locks of a repository, with a bounded wait.
#include "agent/repository_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <thread>

#include "agent/block_reader.h"

namespace agent {

namespace {

// Takes a repository's two flock locks by polling, within one time limit, and reports who is in
// the way. The constructor has writers take lock.write first, then every mode takes lock.read,
// shared or exclusive by mode. Holders that others may have to name write a description from
// Describe into the lock file, which Holder reads back for the error message.
constexpr auto kPoll = std::chrono::milliseconds(20);

// Takes the flock or waits until the deadline; false when it is still held by another.
bool Take(const FileHandle& file, int operation, std::chrono::steady_clock::time_point deadline) {
    // Polls without blocking because flock has no timeout of its own. The deadline is tested after
    // an attempt, so even a wait of zero tries once.
    for (;;) {
        if (::flock(file.Fd(), operation | LOCK_NB) == 0) return true;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) FailErrno("cannot lock", file.Path());
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kPoll);
    }
}

// Reads without holding the lock, so the file may still be empty; a general name then stands in.
std::string Holder(const FileHandle& writeLock) {
    std::string text(512, '\0');
    ssize_t got = ::pread(writeLock.Fd(), text.data(), text.size(), 0);
    text.resize(got > 0 ? (size_t)got : 0);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\0')) text.pop_back();
    return text.empty() ? "another writer" : text;
}

std::string Describe(const std::string& purpose) {
    char host[256] = "?";
    // The last byte is kept out of reach, so the name stays terminated even if it is cut.
    gethostname(host, sizeof(host) - 1);
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char since[32];
    std::strftime(since, sizeof(since), "%Y-%m-%dT%H:%M:%SZ", &tm);
    return "process " + std::to_string(getpid()) + " on " + host + " (" + purpose + ") since " + since + "\n";
}

}  // namespace

RepositoryLock::RepositoryLock(const std::string& directory, LockMode mode, std::chrono::milliseconds wait,
                               const std::string& purpose)
    : mode_(mode) {
    // One deadline serves both locks: with a wait of 30 s, 12 s spent on lock.write leave 18 s for
    // lock.read.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    const std::string waited = " (waited " + std::to_string(wait.count() / 1000.0).substr(0, 5) + " s)";
    if (mode != LockMode::Read) {
        write_ = FileHandle(directory + "/lock.write", O_RDWR | O_CREAT);
        if (!Take(write_, LOCK_EX, deadline)) {
            throw AgentError("the repository " + directory + " is locked by " + Holder(write_) + waited);
        }
    }
    read_ = FileHandle(directory + "/lock.read", O_RDWR | O_CREAT);
    // A plain writer shares this lock with readers, but its hold still keeps out Exclusive.
    if (!Take(read_, mode == LockMode::Exclusive ? LOCK_EX : LOCK_SH, deadline)) {
        throw AgentError(mode == LockMode::Read
                             ? "the repository " + directory + " is locked by " + Holder(read_) +
                                   ", which removes backups" + waited
                             : "the repository " + directory + " is being read (a restore, verify or served backup)" +
                                   waited);
    }
    if (mode == LockMode::Exclusive) {
        // Readers see a writer that removes data by the description in lock.read.
        const std::string text = Describe(purpose);
        // Emptied first, so no tail of a longer, older description remains.
        read_.Resize(0);
        read_.WriteAt(0, text.data(), text.size());
    }
    if (mode != LockMode::Read) {
        const std::string text = Describe(purpose);
        write_.Resize(0);
        write_.WriteAt(0, text.data(), text.size());
    }
}

}  // namespace agent
