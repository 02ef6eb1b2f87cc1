// druvel-machine: one command line for a served machine's life. create makes a machine in a state
// directory; up serves it (the machine in a serving process of its own, which starts an nbdkit
// server process with our plugin for each connection on the directory's NBD socket, optionally
// also on a loopback TCP port) and returns once it answers; status, shadow, down, crash and reboot talk to
// the running service over its operations socket, as do file write|delete and shadow write, which
// drive workloads from outside.
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "machine/boot_guard.h"
#include "machine/machine.h"
#include "platform/host.h"
#include "service/machine_process.h"
#include "service/machine_service.h"
#include "service/peer_identity.h"
#include "service/service_settings.h"
#include "wire/ops_frame.h"
#include "wire/unix_socket.h"

namespace {

// Exit codes (also in --help).
enum ExitCode {
    kExitOk = 0,
    kExitFailed = 1,      // the operation failed (the message says why)
    kExitUsage = 2,       // bad command line
    kExitNoMachine = 3,   // the directory holds no machine
    kExitWrongState = 4,  // already up (up, driver rearm), or not up (status, shadow, down, crash, reboot)
    kExitTimeout = 5,     // the service did not answer in time
    kExitRefused = 6,     // the caller is not one of the machine's administrators
};

// These lines repeat the numbers of ExitCode by hand, and Run shows them as the help footer. A
// code that is added or changes its meaning has to be changed in both places.
const char* const kExitCodesHelp =
    "Exit codes: 0 success; 1 the operation failed; 2 bad command line; 3 no machine in the directory;\n"
    "4 the machine is already up (up, driver rearm) or not up (status, shadow, down, crash, reboot); 5 the service\n"
    "did not answer in time; 6 the caller is not one of the machine's administrators.";

// Carries an error from any depth up to Run, which prints Message on stderr and returns Code as
// the exit status. Because it travels as an exception, destructors on the way run, and Up relies
// on that to give back its pid file. It does not derive from std::exception, so a handler for that
// type does not catch it.
struct Failure {
    int Code;
    std::string Message;
};

// Being noreturn, it lets callers go on as if the tested condition held, with no return after the
// call. It may only be called below the try block in Run, the one place that catches a Failure.
[[noreturn]] void Fail(int code, const std::string& message) { throw Failure{code, message}; }

std::string Path(const std::string& dir, const char* name) { return service::StatePath(dir, name); }

// The presence of the config file alone decides; its content is not looked at here. The commands
// call this first, so that a mistyped directory gives exit code 3 and not "not up".
void RequireMachine(const std::string& dir) {
    if (!HostFileExists(Path(dir, Machine::kConfigFileName))) {
        Fail(kExitNoMachine, dir + ": no machine here (make one with: druvel-machine create " + dir + ")");
    }
}

// Whether a service answers on the directory's operations socket (a stopped or hung one does not
// within the bound).
bool ServiceAnswers(const std::string& dir) {
    // The bound holds for one probe. Callers that probe in a loop look at their own deadline only
    // after a probe returns, so they can overrun it by about this much.
    constexpr int kProbeSeconds = 2;
    wire::OpsResult result;
    std::string answer;
    int connectErrno = 0;
    // The result is deliberately not examined: a service that answers with a refusal or an error
    // is still up. Only a failed connection or exchange counts as no answer.
    return wire::AskOps(Path(dir, service::kOpsSocketName), "status", &result, &answer, &connectErrno, kProbeSeconds);
}

// Socket files of a service that is gone (a crash leaves them).
std::vector<std::string> StaleSockets(const std::string& dir) {
    // Existence is the only test, and a running service has the same files. The list therefore
    // means "stale" only after the caller has found that no service is there: Ask and Status call
    // it after a failed request, Up after it has taken the pid file's lock.
    std::vector<std::string> stale;
    for (const char* name : {service::kNbdSocketName, service::kControlSocketName, service::kOpsSocketName,
                             service::kBlockSocketName}) {
        if (HostFileExists(Path(dir, name))) stale.push_back(Path(dir, name));
    }
    return stale;
}

// Sends one command; the answer's text, or exits with the matching code.
std::string Ask(const std::string& dir, const std::string& command) {
    RequireMachine(dir);
    wire::OpsResult result;
    std::string answer;
    int connectErrno = 0;
    // A false return means that no answer came, and connectErrno then separates the causes. With a
    // true return the service did answer, and result says how it judged the command.
    if (!wire::AskOps(Path(dir, service::kOpsSocketName), command, &result, &answer, &connectErrno)) {
        // Connecting to a Unix socket without write permission on it gives EACCES, so the caller
        // is refused by the file mode before the service hears of the command. That gets the same
        // exit code as a refusal by the service itself.
        if (connectErrno == EACCES) Fail(kExitRefused, answer + " (machine operations are for its administrators)");
        // Zero means that the connection was made and the exchange failed afterwards, so the
        // machine cannot be called "not up".
        if (connectErrno == 0) Fail(kExitFailed, answer);
        // What remains are connect errors such as ENOENT (no socket file) or ECONNREFUSED (a file
        // with no listener behind it). In the second case the file still exists, so the hint about
        // stale sockets is added.
        Fail(kExitWrongState, "machine " + dir + " is not up" +
                                  (StaleSockets(dir).empty() ? "" : " (stale sockets left by a crash; druvel-machine up cleans them)"));
    }
    if (result == wire::OpsResult::Refused) Fail(kExitRefused, answer);
    if (result != wire::OpsResult::Ok) Fail(kExitFailed, answer);
    return answer;
}

// Polls every 20 ms, because the service is not a child of this process and waitpid cannot wait
// for it. The steady clock keeps the timeout right when the wall clock is set meanwhile.
void WaitForExit(const std::string& dir, pid_t pid, int timeoutSeconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    while (service::ProcessRunning(pid)) {
        if (std::chrono::steady_clock::now() > deadline) {
            Fail(kExitTimeout, "the service (pid " + std::to_string(pid) + ") did not exit within " +
                                   std::to_string(timeoutSeconds) + " s");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Reached only once the process is gone. The result is ignored, so a pid file that has already
    // been removed is no error.
    unlink(Path(dir, service::kPidFileName).c_str());
}

// --- Commands ---------------------------------------------------------------------------------------

struct CreateOptions {
    // Run binds the command line options to these fields and shows the initial values as defaults
    // in the help. It also restricts FileSystem and ShadowType to two words each, which is why
    // Create compares each with one word and takes anything else as the other.
    std::string Dir;
    unsigned Volumes = 2;
    std::string Size = "64M";
    unsigned SectorSize = 512;
    std::string FileSystem = "ntfs";
    unsigned ClusterSize = 4096;
    std::string ShadowType = "virtual";
    std::string AdministratorsGroup;
    // Identities given for reproducible machines, volume 1's first; the others are drawn at random.
    std::vector<std::string> VolumeGuids;
    std::vector<std::string> UniqueIds;
};

// What a raw volume means for tracking, said wherever raw volumes are shown.
std::string RawVolumeNote(const VolumeConfig& volume) {
    return "note: " + HostNarrow(volume.DeviceName()) +
           " is raw (no file system): the driver cannot keep its bitmap file there, so the volume starts "
           "every boot untracked and the first backup after each boot is full";
}

// Two hex digits make one byte, high digit first: "0a1F" gives 0x0A, 0x1F. Anything else ends the
// command with a usage error, so the result always has 1 to 256 bytes.
std::vector<UCHAR> ParseUniqueId(const std::string& text) {
    std::vector<UCHAR> bytes;
    // An odd length would leave half a byte at the end. The upper limit counts digits, so 512 of
    // them are the 256 bytes of the message.
    if (text.empty() || text.size() % 2 || text.size() > 2 * 256) Fail(kExitUsage, "bad unique id (1 to 256 bytes in hex): " + text);
    for (size_t i = 0; i < text.size(); i += 2) {
        // Both digits are checked before stoul sees them, because stoul skips leading blanks,
        // accepts a sign and stops quietly at the first bad character: "1g" would become 1. The
        // casts are needed since isxdigit is undefined for negative char values.
        if (!isxdigit((unsigned char)text[i]) || !isxdigit((unsigned char)text[i + 1])) {
            Fail(kExitUsage, "bad unique id (1 to 256 bytes in hex): " + text);
        }
        bytes.push_back((UCHAR)std::stoul(text.substr(i, 2), nullptr, 16));
    }
    return bytes;
}

// Splits the text where stoull stops reading: "64M" gives value 64, used 2 and unit "M", so the
// shift is 20 and the result 67108864 bytes. A number without a unit is in bytes.
ULONGLONG ParseSize(const std::string& text) {
    size_t used = 0;
    ULONGLONG value = 0;
    try {
        value = std::stoull(text, &used);
    } catch (const std::exception&) {
        // stoull throws when there is no number at the start and when the number does not fit 64
        // bits; both end here.
        Fail(kExitUsage, "bad size: " + text);
    }
    std::string unit = text.substr(used);
    // The unit has to be exactly one upper-case letter. "64m" and "64MB" get -1 and are refused
    // below.
    int shift = unit.empty() ? 0 : unit == "K" ? 10 : unit == "M" ? 20 : unit == "G" ? 30 : -1;
    // The limit is tested before shifting, so the shift cannot overflow: with M the value may be
    // at most 2^40, which makes 2^60 bytes, the largest size for every unit. A size of zero is
    // refused too.
    if (shift < 0 || value == 0 || value > (1ull << (60 - shift))) Fail(kExitUsage, "bad size: " + text);
    return value << shift;
}

// Options are judged, and the whole configuration is built in memory, before Machine::Create is
// called. A usage error therefore leaves no half-made machine behind, and new checks belong above
// that call.
int Create(const CreateOptions& options) {
    if (HostFileExists(Path(options.Dir, Machine::kConfigFileName))) {
        Fail(kExitWrongState, options.Dir + " already holds a machine");
    }
    const ULONGLONG size = ParseSize(options.Size);
    // For example, 6K is 6144 bytes, which is 12 sectors of 512 but one and a half of 4096, so it
    // passes with the first sector size and fails with the second.
    if (size % options.SectorSize) Fail(kExitUsage, "the volume size must be a multiple of the sector size");
    // The test applies to raw volumes as well. The default cluster size of 4096 passes with both
    // sector sizes that Run allows.
    if (options.ClusterSize < options.SectorSize) Fail(kExitUsage, "the cluster size must be at least the sector size");
    if (options.FileSystem == "ntfs" && size < (1ull << 20)) {
        Fail(kExitUsage, "an NTFS volume needs at least 1M (or --file-system none for a raw volume)");
    }
    // Looked up now only to catch a mistyped name early. The settings keep the name and not the
    // id, and Up looks it up again each time.
    if (!options.AdministratorsGroup.empty() && !service::LookUpGroup(options.AdministratorsGroup)) {
        Fail(kExitUsage, "no host group named " + options.AdministratorsGroup);
    }
    // Fewer identities than volumes are fine, as the rest are drawn. Surplus ones would be ignored
    // silently by the loop below, so they are an error.
    if (options.VolumeGuids.size() > options.Volumes || options.UniqueIds.size() > options.Volumes) {
        Fail(kExitUsage, "more volume GUIDs or unique ids than volumes");
    }
    MachineConfig config;
    // Volumes are numbered from 1 while the identity lists start at 0, so volume 1 takes entry 0
    // of each list.
    for (unsigned i = 1; i <= options.Volumes; ++i) {
        VolumeConfig volume = DefaultVolumeConfig(i, size);
        // Both identities are drawn first and then overwritten by those given, so a volume with
        // only a GUID on the command line keeps its random unique id.
        DrawVolumeIdentity(&volume);
        if (i <= options.VolumeGuids.size() && !ParseVolumeGuid(options.VolumeGuids[i - 1], &volume.VolumeGuid)) {
            Fail(kExitUsage, "bad volume GUID: " + options.VolumeGuids[i - 1]);
        }
        if (i <= options.UniqueIds.size()) volume.UniqueId = ParseUniqueId(options.UniqueIds[i - 1]);
        // Compares with the volumes already accepted, which covers each pair once: at most 120
        // pairs for the 16 volumes that Run allows. A match in either the GUID or the unique id is
        // enough to refuse.
        for (const VolumeConfig& other : config.Volumes) {
            if (other.VolumeGuid == volume.VolumeGuid || other.UniqueId == volume.UniqueId) {
                Fail(kExitUsage, "two volumes given the same GUID or unique id");
            }
        }
        volume.SectorSize = options.SectorSize;
        volume.FileSystem = options.FileSystem == "ntfs" ? VolumeFileSystem::Ntfs : VolumeFileSystem::None;
        volume.ClusterSize = options.ClusterSize;
        config.Volumes.push_back(volume);
    }
    if (!Machine::Create(options.Dir, config)) Fail(kExitFailed, options.Dir + ": cannot create a machine here");
    service::ServiceSettings settings;
    settings.AdministratorsGroup = options.AdministratorsGroup;
    settings.GptShadowCopies = options.ShadowType == "gpt";
    if (!service::SaveServiceSettings(options.Dir, settings)) Fail(kExitFailed, options.Dir + ": cannot write settings");
    printf("created machine %s with %u volume(s)\n", options.Dir.c_str(), options.Volumes);
    for (const VolumeConfig& volume : config.Volumes) {
        printf("  %s %s\n", HostNarrow(volume.DeviceName()).c_str(), service::VolumeGuidPath(volume).c_str());
    }
    for (const VolumeConfig& volume : config.Volumes) {
        if (volume.FileSystem == VolumeFileSystem::None) printf("%s\n", RawVolumeNote(volume).c_str());
    }
    return kExitOk;
}

struct UpOptions {
    std::string Dir;
    bool Foreground = false;
    // 0 means no TCP listener; the option itself accepts only 1 to 65535.
    int TcpPort = 0;
    // Up applies this to each of its two waits separately: first for an old serving process to
    // end, then for the new one to answer. It is not kept in the up options file.
    int TimeoutSeconds = 30;
    // Empty means the plugin beside this program. Up uses the emptiness to tell whether the caller
    // chose one, so it must not be filled in earlier.
    std::string Plugin;
};

std::string DefaultPlugin() {
    char self[4096];
    // readlink adds no terminating zero, so the string below is built from the returned length.
    ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (length <= 0) return "nbdkit-druvel-plugin.so";
    std::string path(self, (size_t)length);
    // Keeps everything up to and including the last slash: "/opt/d/druvel-machine" gives
    // "/opt/d/nbdkit-druvel-plugin.so".
    return path.substr(0, path.rfind('/') + 1) + "nbdkit-druvel-plugin.so";
}

// The options that shape a served machine, remembered by up in the state directory so that reboot
// brings the machine back the same way: a header line, then "tcp PORT" and (when one was given)
// "plugin PATH" lines. The file names a plugin that nbdkit loads, so it is trusted only when the
// caller (or root) owns it and nobody else may write it.
const char* const kUpOptionsHeader = "druvel-up 1";

// A default plugin is not written, so a later reboot looks for the one beside the program that
// runs then. With port 10809 and no plugin given, the file holds the two lines "druvel-up 1" and
// "tcp 10809".
void RememberUpOptions(const UpOptions& options, bool pluginGiven) {
    std::string text = std::string(kUpOptionsHeader) + "\n";
    if (options.TcpPort) text += "tcp " + std::to_string(options.TcpPort) + "\n";
    if (pluginGiven) text += "plugin " + options.Plugin + "\n";
    const std::string path = Path(options.Dir, service::kUpOptionsFileName);
    // Mode 0600 clears the write bits for group and others, which a loose umask could leave set
    // and which RememberedUpOptions would refuse at the next reboot.
    if (!HostWriteFileAtomically(path, text) || chmod(path.c_str(), 0600) != 0) Fail(kExitFailed, path + ": cannot be written");
}

// The options of the last up (defaults when it left none); a file that is not trusted or not
// well formed is an error.
UpOptions RememberedUpOptions(const std::string& dir) {
    UpOptions options;
    options.Dir = dir;
    const std::string path = Path(dir, service::kUpOptionsFileName);
    struct stat file;
    // lstat does not follow a symbolic link, so a link is seen as itself and fails the
    // regular-file test below, whatever it points to. An lstat that fails is taken as "no file
    // left".
    if (lstat(path.c_str(), &file) != 0) return options;
    // 022 picks the write bits of group and others: 0664 leaves 020 and is refused, 0644 leaves 0
    // and passes. The owner has to be the effective user or root.
    if (!S_ISREG(file.st_mode) || (file.st_uid != geteuid() && file.st_uid != 0) || (file.st_mode & 022)) {
        Fail(kExitFailed, path + ": not trusted (it must be a file of yours or root's that only its owner may write)");
    }
    std::string error;
    const bool read = service::ReadStateFile(
        path, kUpOptionsHeader, "an up options file",
        [&](const std::string& key, const std::string& value) {
            char* end = nullptr;
            const long port = strtol(value.c_str(), &end, 10);
            // Requiring the end of the text after the digits rejects values like "80x". A number
            // too large for long is clamped by strtol to its maximum, and the range test then
            // refuses it.
            if (key == "tcp" && !value.empty() && *end == 0 && port >= 1 && port <= 65535) {
                options.TcpPort = (int)port;
            } else if (key == "plugin" && !value.empty() && value[0] == '/' && HostFileExists(value)) {
                options.Plugin = value;
            } else {
                // An unknown key and a bad value end up here alike, and the whole file is then
                // rejected: no option is dropped silently.
                return false;
            }
            return true;
        },
        &error);
    if (!read) Fail(kExitFailed, error);
    return options;
}

// Returns a listening socket that the caller owns, or fails with the address and the system's
// reason. Only programs on this host can reach it, as it is bound to the loopback address.
int ListenLoopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    // Lets the port be bound again while connections of the previous service linger in TIME_WAIT,
    // which is likely on a reboot that takes the same port.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons((uint16_t)port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, (sockaddr*)&address, sizeof(address)) != 0 || listen(fd, 16) != 0) {
        // Taken before close, which may overwrite errno.
        std::string reason = strerror(errno);
        if (fd >= 0) close(fd);
        Fail(kExitFailed, "127.0.0.1:" + std::to_string(port) + ": " + reason);
    }
    return fd;
}

// Whether Program is an executable file in a folder of PATH.
bool OnPath(const std::string& program) {
    const char* path = getenv("PATH");
    std::string folders = path ? path : "/usr/bin:/bin";
    // The comparison includes the end of the string so that a trailing colon counts as one more,
    // empty entry: in "/usr/bin:" the second round starts at 9, the size, and looks in the current
    // folder.
    for (size_t start = 0; start <= folders.size();) {
        size_t end = folders.find(':', start);
        if (end == std::string::npos) end = folders.size();
        // An empty entry in PATH means the current folder, as it does for the shell.
        const std::string folder = end > start ? folders.substr(start, end - start) : ".";
        if (access((folder + "/" + program).c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

// A serving process that still holds the machine but does not answer (it is ending, e.g. dumping
// core after a crash): waits for it to end; exits "already up" when it answers after all, and
// "no answer in time" when it neither answers nor ends.
void WaitForDyingService(const UpOptions& options) {
    // Returns at once when no serving process is alive. Each round probes before it looks at the
    // deadline, so a process that recovers is reported as up and not as timed out.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.TimeoutSeconds);
    while (service::ServiceProcessAlive(options.Dir)) {
        if (ServiceAnswers(options.Dir)) Fail(kExitWrongState, "machine " + options.Dir + " is already up");
        if (std::chrono::steady_clock::now() > deadline) {
            std::optional<pid_t> pid = service::RecordedServicePid(options.Dir);
            Fail(kExitTimeout, "machine " + options.Dir + " is held by a serving process (pid " +
                                   (pid ? std::to_string(*pid) : std::string("unknown")) + ") that neither answers nor ends");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The order matters: checks that change nothing, then the pid file's lock, then the changes in the
// directory (options file, stale sockets, new socket), and the fork last. Anything that alters the
// directory has to stay behind the lock, or a second up could disturb a running machine. The
// options are a copy because the paths in them are rewritten.
int Up(UpOptions options) {
    RequireMachine(options.Dir);
    char resolved[PATH_MAX];
    if (!realpath(options.Dir.c_str(), resolved)) Fail(kExitNoMachine, options.Dir + ": " + strerror(errno));
    // With an absolute path, the socket paths and messages below no longer depend on the current
    // folder.
    options.Dir = resolved;
    // Has to be read before the default is filled in, since afterwards a chosen plugin and the
    // default look the same.
    const bool pluginGiven = !options.Plugin.empty();
    if (!pluginGiven) options.Plugin = DefaultPlugin();
    if (!HostFileExists(options.Plugin)) Fail(kExitFailed, "no nbdkit plugin at " + options.Plugin);
    if (!OnPath("nbdkit")) Fail(kExitFailed, "nbdkit is not installed (it serves every NBD connection; Debian package nbdkit)");
    char plugin[PATH_MAX];
    if (realpath(options.Plugin.c_str(), plugin)) options.Plugin = plugin;
    std::string error;
    service::ServiceSettings settings;
    if (!service::LoadServiceSettings(options.Dir, &settings, &error)) Fail(kExitFailed, error);
    // A quick way out for the usual case. It does not reserve anything; the lock below does.
    if (ServiceAnswers(options.Dir)) Fail(kExitWrongState, "machine " + options.Dir + " is already up");
    WaitForDyingService(options);
    // From here on the machine is ours: the pid file's lock passes to the serving process.
    const bool stalePid = service::RecordedServicePid(options.Dir).has_value();
    const int pidFd = service::LockPidFile(options.Dir, &error);
    // Another up may have taken the lock since the probe, so this is reported as a machine that is
    // already up and not as a general failure.
    if (pidFd < 0) Fail(kExitWrongState, error);
    // Removed again when this up fails before the serving process has it.
    struct PidFileGuard {
        // Refers to the options of the enclosing Up, so that string must not change from here on.
        const std::string& Dir;
        int Fd;
        // Set once the lock belongs to the serving code. Until then a Failure thrown anywhere
        // below releases the pid file through the destructor.
        bool Handed = false;
        ~PidFileGuard() {
            if (!Handed) service::ReleasePidFile(Dir, Fd);
        }
    } pidFile{options.Dir, pidFd};
    if (stalePid) fprintf(stderr, "druvel-machine: removing the pid file of a service that is gone\n");
    // Written under the lock, so an up that loses the race cannot replace the options of the
    // machine that is running.
    RememberUpOptions(options, pluginGiven);
    // Binding a Unix socket fails while its path exists, so leftovers have to go first. Holding
    // the lock, with no serving process alive, is what makes it right to call them stale.
    for (const std::string& stale : StaleSockets(options.Dir)) {
        fprintf(stderr, "druvel-machine: removing stale socket left by a crash: %s\n", stale.c_str());
        unlink(stale.c_str());
    }
    std::optional<gid_t> administrators;
    // Without a group, or with one that the host no longer knows, this stays empty and the socket
    // below is open to its owner only (0600 instead of 0660).
    if (!settings.AdministratorsGroup.empty()) administrators = service::LookUpGroup(settings.AdministratorsGroup);
    std::vector<int> listeners;
    int nbd = wire::ListenUnix(Path(options.Dir, service::kNbdSocketName), administrators ? 0660 : 0600,
                               administrators.value_or((gid_t)-1), &error);
    if (nbd < 0) Fail(kExitFailed, error);
    listeners.push_back(nbd);
    // The listeners are opened before the fork, so that a busy port is reported to the caller
    // directly and not only in the service's log.
    if (options.TcpPort) listeners.push_back(ListenLoopback(options.TcpPort));

    if (options.Foreground) {
        // Set before the call because ServeMachine gets the descriptor; the guard must not release
        // it a second time when Up returns.
        pidFile.Handed = true;
        return service::ServeMachine(options.Dir, pidFd, listeners, options.Plugin);
    }
    // The serving process is a grandchild in a session of its own, adopted by the system's reaper
    // (which outlives it) before it starts: no terminal or parent of ours ends it.
    fflush(nullptr);
    // The buffers are flushed beforehand because the child gets a copy of them, and text still
    // pending would come out twice.
    pid_t child = fork();
    if (child < 0) Fail(kExitFailed, std::string("fork: ") + strerror(errno));
    if (child == 0) {
        // Leaves the caller's session and terminal. The second fork makes the serving process a
        // member of the new session and not its leader, so it cannot acquire a controlling
        // terminal by opening one.
        setsid();
        pid_t intermediate = getpid();
        // The intermediate process exits here, also when the fork fails and returns -1. There is
        // then no serving process, and the waiting loop of the original process reports it.
        if (fork() != 0) _exit(0);
        // The parent id changes once the intermediate process is gone and the orphan is adopted.
        // The wait is bounded to 1000 steps of 1 ms, about a second, after which serving starts
        // anyway.
        for (int i = 0; i < 1000 && getppid() == intermediate; ++i) usleep(1000);
        int null = open("/dev/null", O_RDONLY);
        // Appending keeps the log of earlier runs. The descriptor itself closes on exec, but the
        // copies made by dup2 do not, so programs started by the service still write to the log.
        int log = open(Path(options.Dir, service::kLogFileName).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
        if (null >= 0) dup2(null, 0);
        if (log >= 0) {
            dup2(log, 1);
            dup2(log, 2);
        }
        fflush(nullptr);
        // _exit skips destructors and exit handlers. A normal return would go on through Up and
        // Run in this copy of the process, with the code meant for the caller.
        _exit(service::ServeMachine(options.Dir, pidFd, listeners, options.Plugin));
    }
    // The serving process has its own copies, so the sockets stay open there.
    for (int fd : listeners) close(fd);
    pidFile.Handed = true;
    // Has to come before the loop below: while this process held the lock as well, it could not
    // tell from the lock whether the serving process is alive.
    close(pidFd);
    int childStatus = 0;
    // Collects the intermediate process, which exits right after its fork, so the wait is short
    // and says nothing about the service.
    waitpid(child, &childStatus, 0);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.TimeoutSeconds);
    // The serving process is now the only holder of the pid file's lock.
    while (!ServiceAnswers(options.Dir)) {
        // Asked after each failed probe, so a service that dies while booting is reported at once,
        // with a pointer to its log, and not after the whole timeout.
        if (!service::ServiceProcessAlive(options.Dir)) {
            unlink(Path(options.Dir, service::kPidFileName).c_str());
            Fail(kExitFailed, "the service exited before serving; see " + Path(options.Dir, service::kLogFileName));
        }
        if (std::chrono::steady_clock::now() > deadline) {
            // A service that is still starting must not come up after the caller was told that it
            // failed, so it is killed without a request to shut down.
            if (std::optional<pid_t> pid = service::RecordedServicePid(options.Dir)) kill(*pid, SIGKILL);
            Fail(kExitTimeout, "the service did not answer within " + std::to_string(options.TimeoutSeconds) + " s");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::optional<pid_t> served = service::RecordedServicePid(options.Dir);
    printf("machine %s is up (pid %d)\n  nbd: nbd+unix:///?socket=%s\n", options.Dir.c_str(), served ? (int)*served : 0,
           Path(options.Dir, service::kNbdSocketName).c_str());
    if (options.TcpPort) printf("  nbd: nbd://127.0.0.1:%d/\n", options.TcpPort);
    printf("  control: %s\n  machine: %s\n", Path(options.Dir, service::kControlSocketName).c_str(),
           Path(options.Dir, service::kOpsSocketName).c_str());
    return kExitOk;
}

// The notes on the machine's raw volumes, a line each.
void PrintRawVolumeNotes(Machine* machine) {
    // The machine may be null, as when Status could not open it; the condition tests that before
    // each access, and nothing is printed.
    for (size_t i = 0; machine && i < machine->VolumeCount(); ++i) {
        const VolumeConfig& config = machine->VolumeAt(i).Config();
        if (config.FileSystem == VolumeFileSystem::None) printf("%s\n", RawVolumeNote(config).c_str());
    }
}

// The service key of the served driver, as the machine loads it.
std::u16string ServedDriverKey() {
    return u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + service::ServedDriverImage().Name;
}

// The boot-failure guard as the hive file of a stopped machine holds it.
DriverBootGuard StoppedMachineBootGuard(const std::string& dir) {
    RegistryHive hive;
    // A hive that cannot be loaded gives an empty guard and no error, so that Status can still
    // print the rest of its report. RearmDriver, which has to change the hive, fails in that case.
    if (hive.Load(dir) != STATUS_SUCCESS) return {};
    return ReadDriverBootGuard(*hive.Store(), ServedDriverKey());
}

// druvel-machine driver rearm DIR: the guard's count back to 0 in the hive of a stopped machine, as
// an administrator would set it with the registry editor; the driver is active at the next boot.
int RearmDriver(const std::string& dir) {
    RequireMachine(dir);
    if (ServiceAnswers(dir)) Fail(kExitWrongState, dir + ": the machine is up; shut it down first (druvel-machine down)");
    RegistryHive hive;
    std::string error;
    if (hive.Load(dir, &error) != STATUS_SUCCESS) Fail(kExitFailed, error);
    // Read before the reset, because the closing message names the old count.
    const DriverBootGuard before = ReadDriverBootGuard(*hive.Store(), ServedDriverKey());
    // The reset changes the loaded hive, and Flush then writes it out. Both have to succeed, and
    // after a failed reset no flush is tried.
    if (RearmDriverBootGuard(*hive.Store(), ServedDriverKey()) != STATUS_SUCCESS || hive.Flush() != STATUS_SUCCESS) {
        Fail(kExitFailed, dir + ": cannot reset the boot-failure counter in " + hive.FilePath());
    }
    printf("boot-failure counter reset to 0 (was %s): the driver is active at the next boot\n",
           before.HasCount ? std::to_string(before.Count).c_str() : "unset");
    return kExitOk;
}

// Asks the service itself instead of using Ask, because a machine that is not running is something
// to describe here and not an error. The answer of a running service is printed as it came;
// otherwise the report is put together from the state directory.
int Status(const std::string& dir, bool json) {
    RequireMachine(dir);
    wire::OpsResult result;
    std::string answer;
    int connectErrno = 0;
    // Opened for both cases: a running service's text answer is followed by the notes on raw
    // volumes, and a stopped machine's volumes are listed from here.
    std::unique_ptr<Machine> machine = Machine::Open(dir);
    if (wire::AskOps(Path(dir, service::kOpsSocketName), json ? "status-json" : "status", &result, &answer,
                     &connectErrno)) {
        if (result == wire::OpsResult::Refused) Fail(kExitRefused, answer);
        fputs(answer.c_str(), stdout);
        if (!json) PrintRawVolumeNotes(machine.get());
        return result == wire::OpsResult::Ok ? kExitOk : kExitFailed;
    }
    // A caller without permission cannot know whether the machine runs, so the command ends as
    // refused and does not claim "not running".
    if (connectErrno == EACCES) Fail(kExitRefused, answer + " (machine operations are for its administrators)");
    const bool stale = !StaleSockets(dir).empty();
    if (json) {
        // Opens the volumes array. The loop adds its elements, and the printf after the guard is
        // read closes it, so no other output may come between them in JSON mode.
        printf("{\"directory\":\"%s\",\"running\":false,\"stale_sockets\":%s,\"volumes\":[", dir.c_str(),
               stale ? "true" : "false");
    } else {
        printf("machine %s: not running%s\n", dir.c_str(), stale ? " (stale sockets left by a crash)" : "");
    }
    for (size_t i = 0; machine && i < machine->VolumeCount(); ++i) {
        const VolumeConfig& config = machine->VolumeAt(i).Config();
        std::string path = service::VolumeGuidPath(config);
        if (json) {
            std::string escaped;
            for (char c : path) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
            const bool raw = config.FileSystem == VolumeFileSystem::None;
            printf("%s{\"path\":\"%s\",\"size\":%llu,\"file_system\":\"%s\",\"tracked_across_boots\":%s}",
                   i ? "," : "", escaped.c_str(), (unsigned long long)config.SizeBytes, raw ? "none" : "ntfs",
                   raw ? "false" : "true");
        } else {
            printf("volume %s %s size %llu file system %s\n", HostNarrow(config.DeviceName()).c_str(), path.c_str(),
                   (unsigned long long)config.SizeBytes, config.FileSystem == VolumeFileSystem::None ? "none" : "ntfs");
        }
    }
    const DriverBootGuard guard = StoppedMachineBootGuard(dir);
    if (json) {
        printf("],\"boot_guard_count\":%s,\"inactive_by_boot_guard\":%s}\n",
               guard.HasCount ? std::to_string(guard.Count).c_str() : "null", guard.AtLimit ? "true" : "false");
    } else {
        PrintRawVolumeNotes(machine.get());
        if (guard.HasCount) printf("boot guard count %u\n", (unsigned)guard.Count);
        if (guard.AtLimit) {
            printf("the driver disabled itself after %u unclean shutdowns and stays inactive at the next boot "
                   "(re-enable it with: druvel-machine driver rearm %s)\n",
                   (unsigned)kDriverBootGuardLimit, dir.c_str());
        }
    }
    // Returned although the report was printed in full, so that a script can tell a stopped
    // machine from a running one by the exit code alone.
    return kExitWrongState;
}

// down or crash: the service answers, then its process ends.
int Stop(const std::string& dir, const std::string& command, int timeoutSeconds) {
    // Read before the command is sent, since the record may be gone once the service is ending.
    std::optional<pid_t> pid = service::RecordedServicePid(dir);
    Ask(dir, command);
    // Ask does not return when the command is refused or fails, so the wait starts only after the
    // service has accepted. Without a recorded pid there is nothing to wait for.
    if (pid) WaitForExit(dir, *pid, timeoutSeconds);
    printf("machine %s is %s\n", dir.c_str(), command == "down" ? "down" : "crashed");
    return kExitOk;
}

// A missing or unknown command, as one line naming it and the valid ones; empty when the command
// words are known (CLI11 then judges the rest).
std::string CommandError(CLI::App& app, int argc, char** argv) {
    // Walks down the command tree one word at a time, until it reaches a command without
    // subcommands. For "shadow lst" the first word leads to shadow, the second matches nothing
    // there, and the message names 'shadow lst' with create, delete, list and write as the valid
    // commands.
    CLI::App* level = &app;
    std::string said;
    for (int i = 1; !level->get_subcommands({}).empty(); ++i) {
        std::string valid;
        for (const CLI::App* command : level->get_subcommands({})) valid += (valid.empty() ? "" : ", ") + command->get_name();
        const std::string what = said.empty() ? "commands" : said + " commands";
        if (i >= argc) return "missing command (" + what + ": " + valid + ")";
        const std::string word = argv[i];
        // An option where a command is expected, such as --help, is left to CLI11, as is an empty
        // word.
        if (word.empty() || word[0] == '-') return {};
        CLI::App* next = nullptr;
        for (CLI::App* command : level->get_subcommands({})) {
            if (command->get_name() == word) next = command;
        }
        // Extended before the error is built, so that the message shows the whole command as
        // typed.
        said += (said.empty() ? "" : " ") + word;
        if (!next) return "unknown command '" + said + "' (" + what + ": " + valid + ")";
        level = next;
    }
    return {};
}

// Each option writes into a local variable during app.parse, so those variables have to outlive
// it. Several commands share dir, volume, device and others, which works because exactly one
// command runs per call. The chosen command then runs inside the try block that turns a Failure
// into an exit code.
int Run(int argc, char** argv) {
    CLI::App app{"druvel-machine: runs a simulated machine with the change-tracking driver as a service.\n"
                 "Block clients reach its volumes over NBD, the backup agent its control device over a\n"
                 "socket, and operators the machine through this command."};
    app.footer(kExitCodesHelp);
    app.require_subcommand(1);

    CreateOptions create;
    CLI::App* createCommand = app.add_subcommand("create", "Create a machine in a new state directory");
    createCommand->add_option("DIR", create.Dir, "State directory (created when missing)")->required();
    createCommand->add_option("--volumes", create.Volumes, "Number of volumes")->capture_default_str()
        ->check(CLI::Range(1, 16));
    // Only the text is taken here; ParseSize judges it when Create runs.
    createCommand->add_option("--size", create.Size, "Size of each volume (K, M or G suffix)")->capture_default_str();
    createCommand->add_option("--sector-size", create.SectorSize, "Sector size of each volume")
        ->capture_default_str()->check(CLI::IsMember({512, 4096}));
    createCommand->add_option("--file-system", create.FileSystem,
                              "ntfs: each volume is formatted with NTFS and mounted by the machine at boot, and "
                              "its tracking survives reboots; none: raw volumes, which start every boot untracked")
        ->capture_default_str()->check(CLI::IsMember({"none", "ntfs"}));
    createCommand->add_option("--cluster-size", create.ClusterSize, "NTFS cluster size in bytes")
        ->capture_default_str()->check(CLI::IsMember({512, 1024, 2048, 4096, 8192, 16384, 32768, 65536}));
    createCommand->add_option("--shadow-type", create.ShadowType,
                              "How shadow copies present themselves: virtual (device type 36) or gpt (a disk "
                              "with the GPT shadow-copy attribute)")
        ->capture_default_str()->check(CLI::IsMember({"virtual", "gpt"}));
    createCommand->add_option("--volume-guid", create.VolumeGuids,
                              "GUID of a volume's \\\\?\\Volume{GUID} name, once per volume in order (for reproducible "
                              "machines; default: drawn at random, so no two machines share one)");
    createCommand->add_option("--unique-id", create.UniqueIds,
                              "Mount-manager unique id of a volume in hex, once per volume in order (default: drawn at "
                              "random)");
    createCommand->add_option("--admin-group", create.AdministratorsGroup,
                              "Host group whose members are the machine's Administrators (root is always the "
                              "local system account; anyone else is an ordinary user)");

    UpOptions up;
    CLI::App* upCommand = app.add_subcommand(
        "up", "Boot the machine and serve it: NBD on DIR/nbd.sock, the control device on DIR/control.sock, "
              "machine operations on DIR/machine.sock. Returns once the machine serves.");
    upCommand->add_option("DIR", up.Dir, "State directory of the machine")->required();
    upCommand->add_flag("--foreground", up.Foreground, "Serve in this process until the machine goes down");
    upCommand->add_option("--tcp", up.TcpPort, "Also serve NBD on this port of 127.0.0.1")->check(CLI::Range(1, 65535));
    upCommand->add_option("--timeout", up.TimeoutSeconds, "Seconds to wait for the machine to serve")
        ->capture_default_str()->check(CLI::Range(1, 3600));
    upCommand->add_option("--plugin", up.Plugin, "The nbdkit plugin (default: beside this program)");

    std::string dir;
    bool json = false;
    CLI::App* statusCommand =
        app.add_subcommand("status", "Show whether the machine runs, its volumes, shadow copies and drivers");
    statusCommand->add_option("DIR", dir, "State directory of the machine")->required();
    statusCommand->add_flag("--json", json, "Print JSON");

    CLI::App* shadowCommand = app.add_subcommand("shadow", "Create, delete or list shadow copies of a running machine");
    shadowCommand->require_subcommand(1);
    std::string volume, device, owner;
    CLI::App* shadowCreate = shadowCommand->add_subcommand(
        "create", "Take a shadow copy of a volume (copy-on-write, in constant time); prints its device name");
    shadowCreate->add_option("DIR", dir, "State directory of the machine")->required();
    shadowCreate->add_option("VOLUME", volume, "The volume: its \\\\?\\Volume{GUID} path or device name")->required();
    shadowCreate->add_option("--owner", owner,
                             "Who makes it (up to 64 letters, digits and ._-/:), shown by list; the backup agent names "
                             "its own and deletes those of agents that are gone");
    CLI::App* shadowDelete = shadowCommand->add_subcommand("delete", "Delete a shadow copy");
    shadowDelete->add_option("DIR", dir, "State directory of the machine")->required();
    shadowDelete->add_option("DEVICE", device, "The shadow copy's device name")->required();
    CLI::App* shadowList = shadowCommand->add_subcommand("list", "List shadow copies: device name, volume and owner");
    shadowList->add_option("DIR", dir, "State directory of the machine")->required();

    // Workloads driven from outside: what a program on the machine and a snapshot provider write.
    uint64_t offset = 0, seed = 1;
    uint32_t length = 4096;
    std::string filePath;
    CLI::App* shadowWrite = shadowCommand->add_subcommand(
        "write", "Write a pattern on a shadow copy through its stack, as a snapshot provider's recovery does");
    shadowWrite->add_option("DIR", dir, "State directory of the machine")->required();
    shadowWrite->add_option("DEVICE", device, "The shadow copy's device name")->required();
    CLI::App* fileCommand =
        app.add_subcommand("file", "Write or delete a file on a volume's file system, as a program on the machine does");
    fileCommand->require_subcommand(1);
    CLI::App* fileWrite = fileCommand->add_subcommand(
        "write", "Write a pattern into a file (created when missing, grown when written past its end)");
    CLI::App* fileDelete = fileCommand->add_subcommand("delete", "Delete a file");
    for (CLI::App* command : {fileWrite, fileDelete}) {
        command->add_option("DIR", dir, "State directory of the machine")->required();
        command->add_option("VOLUME", volume, "The volume: its \\\\?\\Volume{GUID} path or device name")->required();
        command->add_option("PATH", filePath, "The file's path inside the volume, e.g. \\dir\\name")->required();
    }
    for (CLI::App* command : {shadowWrite, fileWrite}) {
        command->add_option("--offset", offset, "Byte offset of the write")->capture_default_str();
        // At least one byte and at most 16777216 (16 MiB) in one write.
        command->add_option("--length", length, "Bytes to write")->capture_default_str()->check(CLI::Range(1u, 16u << 20));
        command->add_option("--seed", seed, "Seed of the pattern written")->capture_default_str();
    }

    int timeoutSeconds = 60;
    CLI::App* downCommand = app.add_subcommand("down", "Shut the machine down cleanly; the service exits");
    CLI::App* crashCommand = app.add_subcommand(
        "crash", "Crash the machine: nothing is flushed or shut down; completed writes stay; the service exits");
    CLI::App* rebootCommand = app.add_subcommand(
        "reboot", "Shut the machine down cleanly, then bring it up again with the options of its last up (--tcp, "
                  "--plugin)");
    for (CLI::App* command : {downCommand, crashCommand, rebootCommand}) {
        command->add_option("DIR", dir, "State directory of the machine")->required();
        // reboot uses the value twice, for the shutdown and then for the new up, so the whole
        // command can take longer than the number given.
        command->add_option("--timeout", timeoutSeconds,
                            command == rebootCommand ? "Seconds to wait for the service to exit, then to serve again"
                                                     : "Seconds to wait for the service to exit")
            ->capture_default_str()->check(CLI::Range(1, 3600));
    }
    // 0 stands for "not given", which is unambiguous because the range check refuses 0.
    int rebootTcpPort = 0;
    rebootCommand->add_option("--tcp", rebootTcpPort, "Serve NBD on this port of 127.0.0.1 instead of the remembered one")
        ->check(CLI::Range(1, 65535));

    CLI::App* driverCommand = app.add_subcommand("driver", "Administer the machine's filter driver");
    driverCommand->require_subcommand(1);
    CLI::App* driverRearm = driverCommand->add_subcommand(
        "rearm", "Re-enable a driver that its boot-failure guard disabled: reset the counter in the stopped "
                 "machine's registry, as with the registry editor");
    driverRearm->add_option("DIR", dir, "State directory of the machine")->required();

    // Runs before CLI11 parses, so that a wrong or missing command word gives one line with the
    // valid choices.
    if (std::string error = CommandError(app, argc, argv); !error.empty()) {
        fprintf(stderr, "druvel-machine: %s\n", error.c_str());
        return kExitUsage;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // exit prints the help or the error text. Its result is 0 when help was asked for; its
        // various error numbers all become 2, so that they do not collide with the codes of
        // ExitCode.
        int code = app.exit(e);
        return code == 0 ? kExitOk : kExitUsage;
    }
    try {
        // A command object converts to true when its words were given on the command line.
        if (*createCommand) return Create(create);
        if (*upCommand) return Up(up);
        if (*statusCommand) return Status(dir, json);
        if (*driverRearm) return RearmDriver(dir);
        if (*shadowCreate) {
            // Requests are words separated by spaces. The owner comes last and is left out when
            // empty, so that no trailing blank is sent.
            printf("%s\n", Ask(dir, "shadow-create " + volume + (owner.empty() ? "" : " " + owner)).c_str());
            return kExitOk;
        }
        if (*shadowDelete) {
            Ask(dir, "shadow-delete " + device);
            return kExitOk;
        }
        // With the defaults this is " 0 4096 1": offset, length and seed, with a leading blank so
        // that it can be appended to a request directly.
        const std::string range = " " + std::to_string(offset) + " " + std::to_string(length) + " " + std::to_string(seed);
        if (*shadowWrite) {
            Ask(dir, "shadow-write " + device + range);
            return kExitOk;
        }
        if (*fileWrite) {
            Ask(dir, "file-write " + volume + " " + filePath + range);
            return kExitOk;
        }
        if (*fileDelete) {
            Ask(dir, "file-delete " + volume + " " + filePath);
            return kExitOk;
        }
        if (*shadowList) {
            fputs(Ask(dir, "shadow-list").c_str(), stdout);
            return kExitOk;
        }
        if (*downCommand) return Stop(dir, "down", timeoutSeconds);
        if (*crashCommand) return Stop(dir, "crash", timeoutSeconds);
        if (*rebootCommand) {
            RequireMachine(dir);
            // Read before the machine goes down: a bad file must not leave it down.
            UpOptions again = RememberedUpOptions(dir);
            // Applies beyond this reboot: Up remembers the options it is given, so the new port
            // becomes the one later reboots use.
            if (rebootTcpPort) again.TcpPort = rebootTcpPort;
            again.TimeoutSeconds = timeoutSeconds;
            // Throws when the machine is not up, refuses or does not exit in time, and Up is then
            // not reached.
            Stop(dir, "down", timeoutSeconds);
            // Goes through all the checks of a normal up again. A plugin from the remembered file
            // counts as given, so it is written back for the next reboot.
            return Up(again);
        }
    } catch (const Failure& failure) {
        // Commands print their results on stdout, while errors go to stderr with the program's
        // name, so that output captured by a script, such as a device name or JSON, stays free of
        // them.
        fprintf(stderr, "druvel-machine: %s\n", failure.Message.c_str());
        return failure.Code;
    }
    return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) { return Run(argc, argv); }
