// Host files, directories, clocks and text conversion over POSIX.
#include "platform/host.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <ftw.h>
#include <linux/futex.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

// Wraps POSIX calls so that callers see bools, strings and 64-bit offsets instead of errno and
// descriptors. HostFile owns one descriptor, -1 while closed, and the whole-file helpers are built
// on it: reading sizes a string and fills it, and atomic writing goes through a temporary file, a
// rename and a folder sync. The process runner hands this environment to the child and measures
// its deadline with the same steady clock that callers get.
extern char** environ;

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

HostFile::~HostFile() { Close(); }

// The source is left at -1, so its destructor does not close the descriptor that now belongs here.
HostFile::HostFile(HostFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

HostFile& HostFile::operator=(HostFile&& other) noexcept {
    // Without this test a self-move would close the descriptor and then lose it.
    if (this != &other) {
        Close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

bool HostFile::Open(const std::string& path, bool create) {
    // The old file goes first, so a failed Open leaves the object closed, not on its former file.
    Close();
    // Existing contents are kept, since nothing truncates here. O_CLOEXEC keeps the descriptor out
    // of programs started by HostRunProcess.
    fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0644);
    return fd_ >= 0;
}

void HostFile::Close() {
    if (fd_ >= 0) ::close(fd_);
    // Back to -1, so a second Close, or the destructor, cannot close a number the system has since
    // given to another file.
    fd_ = -1;
}

// Repeats pread because it may return less than asked. Reading 4096 bytes at offset 0 of a
// 1000-byte file gets 1000, then 0, and the remaining 3096 are zeroed.
bool HostFile::ReadAt(uint64_t offset, void* buffer, size_t length) const {
    auto* out = static_cast<char*>(buffer);
    while (length > 0) {
        ssize_t got = ::pread(fd_, out, length, (off_t)offset);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) {  // past the end: zeros
            memset(out, 0, length);
            return true;
        }
        out += got;
        offset += (uint64_t)got;
        length -= (size_t)got;
    }
    return true;
}

bool HostFile::WriteAt(uint64_t offset, const void* buffer, size_t length) const {
    const auto* in = static_cast<const char*>(buffer);
    while (length > 0) {
        ssize_t put = ::pwrite(fd_, in, length, (off_t)offset);
        if (put < 0 && errno == EINTR) continue;
        // Zero counts as failure too: with no progress the loop might never end.
        if (put <= 0) return false;
        in += put;
        offset += (uint64_t)put;
        length -= (size_t)put;
    }
    return true;
}

bool HostFile::Resize(uint64_t size) const { return ::ftruncate(fd_, (off_t)size) == 0; }

bool HostFile::Extent(uint64_t offset, uint64_t maxLength, bool* data, uint64_t* length) const {
    // lseek's answer does not depend on the file position, so concurrent calls do not disturb
    // each other (and transfers use pread and pwrite).
    const off_t nextData = ::lseek(fd_, (off_t)offset, SEEK_DATA);
    if (nextData < 0 && errno == ENXIO) {  // no data from offset to the end
        *data = false;
        *length = maxLength;
        return true;
    }
    if (nextData < 0) return false;
    // Data begins further on, so offset lies in a hole: with offset 4096, next data at 12288 and a
    // large maxLength, the hole is 8192 long.
    if ((uint64_t)nextData > offset) {
        *data = false;
        *length = std::min<uint64_t>((uint64_t)nextData - offset, maxLength);
        return true;
    }
    // Here offset is in data. The end of the file counts as a hole, so a file without holes yields
    // the rest of its length. The lower bound of 1 keeps a caller that steps by the result moving
    // if the file changes between the two seeks.
    const off_t nextHole = ::lseek(fd_, (off_t)offset, SEEK_HOLE);
    if (nextHole < 0) return false;
    *data = true;
    *length = std::min<uint64_t>(std::max<uint64_t>((uint64_t)nextHole - offset, 1), maxLength);
    return true;
}

// Gives 0 when fstat fails, which a caller cannot tell from an empty file.
uint64_t HostFile::Size() const {
    struct stat info;
    if (::fstat(fd_, &info) != 0) return 0;
    return (uint64_t)info.st_size;
}

bool HostFile::Flush() const { return ::fdatasync(fd_) == 0; }

bool HostFileExists(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

bool HostIsDirectory(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool HostIsEmptyDirectory(const std::string& path) {
    DIR* directory = ::opendir(path.c_str());
    if (directory == nullptr) return false;
    bool empty = true;
    while (const struct dirent* entry = ::readdir(directory)) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
            empty = false;
            break;
        }
    }
    ::closedir(directory);
    return empty;
}

// Creates one prefix after another: "/a/b" gives "", which is skipped, then "/a", then "/a/b".
// EEXIST is accepted, since the upper directories usually exist and another thread may create one
// meanwhile.
bool HostMakeDirectories(const std::string& path) {
    std::string partial;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        partial = path.substr(0, slash);
        if (!partial.empty() && ::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return false;
        start = slash + 1;
    }
    return true;
}

std::string HostMakeTempDirectory(const std::string& prefix) {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    // mkdtemp overwrites the X's in place, so it needs a writable, terminated copy.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!::mkdtemp(buffer.data())) return std::string();
    return std::string(buffer.data());
}

namespace {

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

}  // namespace

void HostRemoveTree(const std::string& path) {
    // FTW_DEPTH visits contents before their directory, which remove could not delete while full.
    // FTW_PHYS removes symbolic links themselves instead of following them.
    if (!path.empty()) ::nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

bool HostReadFile(const std::string& path, std::string* contents) {
    HostFile file;
    if (!file.Open(path, false)) return false;
    // The size is taken once: if the file shrinks before the read, ReadAt fills the rest with
    // zeros.
    contents->assign(file.Size(), '\0');
    return file.ReadAt(0, contents->data(), contents->size());
}

bool HostWriteFileAtomically(const std::string& path, const std::string& contents) {
    std::string temporary = path + ".tmp";
    bool written;
    {
        // Resize(0) drops what an interrupted earlier write may have left, as Open does not
        // truncate. The flush must precede the rename, or a crash could leave the final name on
        // unwritten data.
        HostFile file;
        written = file.Open(temporary, true) && file.Resize(0) && file.WriteAt(0, contents.data(), contents.size()) &&
                  file.Flush();
    }
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    // The rename is durable once the folder is: without this a power loss could bring back the
    // old contents after the call said the new ones were saved.
    const size_t slash = path.rfind('/');
    // "a.txt" gives ".", "/a" gives "/", and "/x/y" gives "/x".
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    // From here on false means the new contents are in place but not known to be durable.
    if (fd < 0) return false;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

void HostWaitOnWord(const volatile uint32_t* word, uint32_t expected, uint64_t timeoutNs) {
    // 2500000000 ns becomes 2 s and 500000000 ns. The kernel compares the word with expected as it
    // queues the thread, so a change just before the call is not missed. The result is dropped, so
    // callers must check the word again.
    timespec timeout{(time_t)(timeoutNs / 1000000000u), (long)(timeoutNs % 1000000000u)};
    syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, expected, &timeout, nullptr, 0);
}

void HostWakeWordWaiters(const volatile uint32_t* word) {
    syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

uint64_t HostNowNanoseconds() {
    return (uint64_t)std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string HostNarrow(const std::u16string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t c = text[i];
        // Joins a surrogate pair: D83D DE00 becomes 0x10000 + 0xF400 + 0x200 = 0x1F600. The bound
        // on i keeps a high half at the end from looking past the text.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
        }
        if (c < 0x80) {
            out += (char)c;
        } else if (c < 0x800) {
            // 0xE9 becomes C3 A9.
            out += (char)(0xC0 | (c >> 6));
            out += (char)(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += (char)(0xE0 | (c >> 12));
            out += (char)(0x80 | ((c >> 6) & 0x3F));
            out += (char)(0x80 | (c & 0x3F));
        } else {
            // 0x1F600 becomes F0 9F 98 80.
            out += (char)(0xF0 | (c >> 18));
            out += (char)(0x80 | ((c >> 12) & 0x3F));
            out += (char)(0x80 | ((c >> 6) & 0x3F));
            out += (char)(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::u16string HostWiden(const std::string& text) {
    std::u16string out;
    for (size_t i = 0; i < text.size();) {
        auto byte = (unsigned char)text[i];
        uint32_t c;
        size_t extra;
        if (byte < 0x80) {
            c = byte, extra = 0;
        } else if ((byte & 0xE0) == 0xC0) {
            c = byte & 0x1F, extra = 1;
        } else if ((byte & 0xF0) == 0xE0) {
            c = byte & 0x0F, extra = 2;
        } else {
            c = byte & 0x07, extra = 3;
        }
        ++i;
        // Each further byte adds six bits; the test on i stops a sequence cut off by the end of
        // the text.
        for (size_t k = 0; k < extra && i < text.size(); ++k, ++i) c = (c << 6) | ((unsigned char)text[i] & 0x3F);
        if (c >= 0x10000) {
            // The reverse of the pairing in HostNarrow: 0x1F600 leaves 0xF600, which splits into
            // D83D and DE00.
            c -= 0x10000;
            out += (char16_t)(0xD800 + (c >> 10));
            out += (char16_t)(0xDC00 + (c & 0x3FF));
        } else {
            out += (char16_t)c;
        }
    }
    return out;
}

bool HostRunProcess(const std::vector<std::string>& argv, int timeoutMilliseconds, std::string* output,
                    int* exitCode) {
    output->clear();
    *exitCode = -1;
    if (argv.empty()) return false;
    int pipeFds[2];
    // The child keeps just the copies dup2 makes on 1 and 2, which do not inherit the
    // close-on-exec flag.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // While the parent held this write end, read would never report the end of the output.
    close(pipeFds[1]);
    if (spawned != 0) {
        close(pipeFds[0]);
        return false;
    }
    // Collect the output until the pipe closes or the time is up.
    uint64_t deadline = HostNowNanoseconds() + (uint64_t)timeoutMilliseconds * 1000000ull;
    bool timedOut = false;
    char chunk[4096];
    for (;;) {
        uint64_t now = HostNowNanoseconds();
        if (now >= deadline) {
            timedOut = true;
            break;
        }
        pollfd poller = {pipeFds[0], POLLIN, 0};
        // The added millisecond keeps poll from spinning with a zero timeout: 400000 ns left waits
        // 1 ms.
        int ready = poll(&poller, 1, (int)((deadline - now) / 1000000ull) + 1);
        if (ready < 0 && errno == EINTR) continue;
        // Back to the top, where the deadline is tested.
        if (ready <= 0) continue;
        ssize_t got = read(pipeFds[0], chunk, sizeof(chunk));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        output->append(chunk, (size_t)got);
    }
    close(pipeFds[0]);
    // The program may outlive its output: its end is awaited within the same deadline.
    int status = 0;
    while (!timedOut) {
        // WNOHANG lets the loop test the deadline between tries, 2 ms apart.
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) return false;
        if (HostNowNanoseconds() >= deadline) {
            timedOut = true;
            break;
        }
        usleep(2000);
    }
    if (timedOut) {
        kill(pid, SIGKILL);
        // Reaps the killed child so that no zombie remains.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    // A program ended by a signal also returns false, with the exit code still -1 and its output
    // kept.
    if (timedOut || !WIFEXITED(status)) return false;
    *exitCode = WEXITSTATUS(status);
    return true;
}
