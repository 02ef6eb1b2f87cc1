// nbdkit serving one backup: the listening socket, the child process, its readiness, and its stop.
#include "agent/backup_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "agent/block_reader.h"
#include "platform/host.h"
#include "wire/unix_socket.h"

// Binds and listens on the address itself, then forks nbdkit with that socket as descriptor 3 and
// probes it with an NBD handshake until it answers. Serve relies on the stop signals the
// constructor blocked: it waits for one of them while checking on the child. Stop undoes whatever
// the members say exists, so it serves both the destructor and the constructor's own failures,
// after which no destructor runs.
extern char** environ;

namespace agent {

namespace {

// The constructor blocks this set and Serve waits for the same one, so a signal added here is
// covered by both.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

std::string PercentEncoded(const std::string& text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // Unsigned, so that c >> 4 stays within 0 to 15 and isalnum gets a valid argument: the byte
    // 0xC3 becomes %C3, a space %20.
    for (unsigned char c : text) {
        if (std::isalnum(c) || std::strchr("/-._~", c)) {
            out += (char)c;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// A listening TCP socket on the loopback; *port receives the port bound.
int ListenLoopback(uint16_t* port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw AgentError(std::string("socket: ") + std::strerror(errno));
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(*port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (bind(fd, (sockaddr*)&address, sizeof(address)) != 0 || listen(fd, 16) != 0 ||
        getsockname(fd, (sockaddr*)&address, &length) != 0) {
        // Taken before close, which may overwrite errno.
        const std::string reason = std::strerror(errno);
        close(fd);
        throw AgentError("127.0.0.1:" + std::to_string(*port) + ": " + reason);
    }
    *port = ntohs(address.sin_port);
    return fd;
}

// Returns -1 on failure instead of throwing, since the caller simply tries again until its
// deadline.
int ConnectLoopback(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, (sockaddr*)&address, sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The time limit applies to each wait for data, not to the whole read. End of file, an error or a
// timeout all give false.
bool ReadWithin(int fd, void* buffer, size_t length, int milliseconds) {
    size_t got = 0;
    while (got < length) {
        pollfd poller{fd, POLLIN, 0};
        if (poll(&poller, 1, milliseconds) <= 0) return false;
        const ssize_t n = read(fd, static_cast<char*>(buffer) + got, length - got);
        if (n <= 0) return false;
        got += (size_t)n;
    }
    return true;
}

// Whether an NBD server answers on the connection within the time given: its greeting of the
// fixed newstyle handshake, then the client's flags and an abort, so that the server sees a
// client that leaves politely.
bool Greets(int fd, int milliseconds) {
    // Two 8-byte magics and 2 bytes of handshake flags; only the first 16 bytes are compared.
    char greeting[18];
    if (!ReadWithin(fd, greeting, sizeof(greeting), milliseconds) || std::memcmp(greeting, "NBDMAGICIHAVEOPT", 16) != 0) {
        return false;
    }
    // Client flags (fixed newstyle, no zeroes), then option NBD_OPT_ABORT (2) with no data.
    static const unsigned char abort[] = {0, 0, 0, 3, 'I', 'H', 'A', 'V', 'E', 'O', 'P', 'T', 0, 0, 0, 2, 0, 0, 0, 0};
    if (!wire::WriteAll(fd, abort, sizeof(abort))) return false;
    // The server's acknowledgement of the abort.
    char reply[20];
    // A reply header is 20 bytes: magic 8, option 4, type 4, length 4. Its arrival is enough; the
    // content is not examined.
    return ReadWithin(fd, reply, sizeof(reply), milliseconds);
}

std::string ExitText(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return std::string("signal ") + strsignal(WTERMSIG(status));
    return "status " + std::to_string(status);
}

}  // namespace

BackupServer::BackupServer(const ServeOptions& options) {
    if (!HostIsDirectory(options.Repository)) throw AgentError("no repository at " + options.Repository);
    if (!HostFileExists(options.Plugin)) throw AgentError("no nbdkit plugin at " + options.Plugin);
    int listener = -1;
    std::string error;
    uint16_t port = options.TcpPort.value_or(0);
    if (options.TcpPort) {
        // With port 0 the kernel picks one and it is written back to port, which the URI and the
        // readiness probe then use.
        listener = ListenLoopback(&port);
        uri_ = "nbd://127.0.0.1:" + std::to_string(port) + "/";
    } else {
        if (options.SocketPath.empty()) {
            privateFolder_ = HostMakeTempDirectory("druvel-serve");
            if (privateFolder_.empty()) throw AgentError("cannot make a folder for the socket");
            socketPath_ = privateFolder_ + "/nbd.sock";
        } else if (HostFileExists(options.SocketPath)) {
            throw AgentError(options.SocketPath + " exists: give a socket path that does not");
        } else {
            socketPath_ = options.SocketPath;
        }
        listener = wire::ListenUnix(socketPath_, 0600, (gid_t)-1, &error);
        if (listener < 0) {
            // Cleared first because Stop unlinks the path named here, and no socket was made; a
            // private folder is still removed.
            socketPath_.clear();
            Stop();
            throw AgentError(error);
        }
        uri_ = "nbd+unix:///?socket=" + PercentEncoded(socketPath_);
    }

    sigset_t stop;
    sigemptyset(&stop);
    for (int signal : kStopSignals) sigaddset(&stop, signal);
    // Blocked before the fork, so a stop signal arriving during startup stays pending until Serve
    // collects it. The mask belongs to the calling thread and is inherited by threads it starts
    // later.
    pthread_sigmask(SIG_BLOCK, &stop, &previousMask_);
    signalsBlocked_ = true;
    // Everything the child needs is made before the fork: it only moves descriptors, writes its
    // process id into the environment and runs nbdkit.
    std::vector<std::string> arguments{"nbdkit", "--foreground", "--exit-with-parent", "--readonly", options.Plugin,
                                       "repo=" + options.Repository, "backup=" + std::to_string(options.Backup)};
    // The 20 spaces reserve room for the child's process id, which is known only after the fork;
    // the child overwrites them in place without allocating. LISTEN_PID must stay second, as
    // envp[1] is used to find it.
    std::vector<std::string> variables{"LISTEN_FDS=1", "LISTEN_PID=" + std::string(20, ' ')};
    for (char** variable = environ; *variable; ++variable) {
        // Inherited LISTEN_ variables are dropped so that they cannot contradict the two set
        // above.
        if (std::strncmp(*variable, "LISTEN_", 7) != 0) variables.push_back(*variable);
    }
    std::vector<char*> argv, envp;
    // The pointers refer into the strings, so neither vector of strings may change from here on.
    for (std::string& argument : arguments) argv.push_back(argument.data());
    for (std::string& variable : variables) envp.push_back(variable.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    char* pidText = envp[1] + std::strlen("LISTEN_PID=");
    fflush(nullptr);
    child_ = fork();
    if (child_ == 0) {
        // nbdkit takes the listener as descriptor 3 (socket activation) and ends with this process.
        if (listener != 3) {
            // The copy made by dup2 does not carry close-on-exec, so descriptor 3 survives the
            // exec while the original closes.
            dup2(listener, 3);
        } else {
            // Already descriptor 3: dup2 onto itself would leave close-on-exec set, so the flag is
            // cleared directly.
            fcntl(3, F_SETFD, 0);
        }
        char digits[20];
        int count = 0;
        // Digits come out lowest first: 4712 is gathered as 2, 1, 7, 4 and reversed below, and the
        // terminator cuts off the remaining spaces.
        for (pid_t pid = getpid(); pid > 0 && count < 20; pid /= 10) digits[count++] = (char)('0' + pid % 10);
        for (int i = 0; i < count; ++i) pidText[i] = digits[count - 1 - i];
        pidText[count] = '\0';
        // A signal mask survives exec; left blocked, Stop's SIGTERM would not reach nbdkit.
        pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr);
        execvpe("nbdkit", argv.data(), envp.data());
        static const char message[] = "druvel-agent: cannot run nbdkit\n";
        (void)!write(STDERR_FILENO, message, sizeof(message) - 1);
        _exit(127);
    }
    const int forkError = errno;
    // From here only the child holds the listener, so connections are refused once it is gone.
    close(listener);
    if (child_ < 0) {
        Stop();
        throw AgentError(std::string("fork: ") + std::strerror(forkError));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.ReadyTimeoutSeconds);
    for (;;) {
        int status = 0;
        if (waitpid(child_, &status, WNOHANG) == child_) {
            // The process is reaped and its id may be reused, so Stop must not signal it.
            child_ = -1;
            Stop();
            throw AgentError("nbdkit ended before serving backup " + std::to_string(options.Backup) + " (" +
                             ExitText(status) + ")");
        }
        // Connecting can succeed before nbdkit accepts, because the socket is already listening;
        // only the greeting shows that it is ready.
        const int fd = options.TcpPort ? ConnectLoopback(port) : wire::ConnectUnix(socketPath_, &error);
        const bool ready = fd >= 0 && Greets(fd, 1000);
        if (fd >= 0) close(fd);
        if (ready) break;
        // Checked after an attempt, so at least one is made even with a timeout of 0.
        if (std::chrono::steady_clock::now() > deadline) {
            Stop();
            throw AgentError("nbdkit did not answer within " + std::to_string(options.ReadyTimeoutSeconds) + " s");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

BackupServer::~BackupServer() { Stop(); }

int BackupServer::Serve() {
    sigset_t stop;
    sigemptyset(&stop);
    for (int signal : kStopSignals) sigaddset(&stop, signal);
    for (;;) {
        // A wait that times out returns -1, so the child is checked about every 100 ms.
        const timespec tick{0, 100 * 1000 * 1000};
        const int signal = sigtimedwait(&stop, nullptr, &tick);
        if (signal > 0) return signal;
        int status = 0;
        if (child_ > 0 && waitpid(child_, &status, WNOHANG) == child_) {
            child_ = -1;
            throw AgentError("nbdkit ended by itself (" + ExitText(status) + ")");
        }
    }
}

// Each step tests its member and resets it, so a second call does nothing.
void BackupServer::Stop() {
    if (child_ > 0) {
        kill(child_, SIGTERM);
        int status = 0;
        // nbdkit finishes the requests in flight and ends; bounded, then forced.
        bool ended = false;
        // 500 rounds of 10 ms give nbdkit about 5 seconds before SIGKILL.
        for (int i = 0; i < 500 && !ended; ++i) {
            ended = waitpid(child_, &status, WNOHANG) == child_;
            if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!ended) {
            kill(child_, SIGKILL);
            waitpid(child_, &status, 0);
        }
        child_ = -1;
    }
    if (signalsBlocked_) pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr);
    signalsBlocked_ = false;
    if (!socketPath_.empty()) unlink(socketPath_.c_str());
    socketPath_.clear();
    if (!privateFolder_.empty()) HostRemoveTree(privateFolder_);
    privateFolder_.clear();
}

}  // namespace agent
