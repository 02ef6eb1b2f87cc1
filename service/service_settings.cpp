// The service settings file: a header line, then "administrators GROUP" and "shadow-copies
// virtual|gpt" lines; the serving process's pid file, locked while it lives.
#include "service/service_settings.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "platform/host.h"

namespace service {

namespace {
const char* const kHeader = "druvel-service 1";
}

// Take runs as each line is read, so when a later line is refused, whatever it stored for the
// earlier ones stays stored.
bool ReadStateFile(const std::string& path, const char* header, const char* kind,
                   const std::function<bool(const std::string& key, const std::string& value)>& take,
                   std::string* error) {
    std::string text;
    if (!HostReadFile(path, &text)) {
        *error = path + ": cannot be read";
        return false;
    }
    std::istringstream lines(text);
    std::string line;
    // An empty file fails here too, and the first line must equal the header exactly, trailing
    // blanks included.
    if (!std::getline(lines, line) || line != header) {
        *error = path + ": not " + kind;
        return false;
    }
    while (std::getline(lines, line)) {
        if (line.empty()) continue;
        // Only the first space splits: "a b c" gives key "a" and value "b c". Without a space the
        // whole line is the key and the value is empty.
        const size_t space = line.find(' ');
        const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
        if (!take(line.substr(0, space), value)) {
            *error = path + ": bad line: " + line;
            return false;
        }
    }
    return true;
}

bool LoadServiceSettings(const std::string& stateDir, ServiceSettings* settings, std::string* error) {
    *settings = ServiceSettings{};
    const std::string path = StatePath(stateDir, kSettingsFileName);
    if (!HostFileExists(path)) return true;
    return ReadStateFile(
        path, kHeader, "a service settings file",
        [&](const std::string& key, const std::string& value) {
            // An empty group or one containing a blank falls through to the refusal below. If a
            // key repeats, its last line wins.
            if (key == "administrators" && !value.empty() && value.find_first_of(" \t") == std::string::npos) {
                settings->AdministratorsGroup = value;
            } else if (key == "shadow-copies" && (value == "virtual" || value == "gpt")) {
                settings->GptShadowCopies = value == "gpt";
            } else {
                return false;
            }
            return true;
        },
        error);
}

bool SaveServiceSettings(const std::string& stateDir, const ServiceSettings& settings) {
    std::string text = std::string(kHeader) + "\n";
    // An empty group is expressed by leaving the line out, since loading refuses "administrators"
    // without a value.
    if (!settings.AdministratorsGroup.empty()) text += "administrators " + settings.AdministratorsGroup + "\n";
    text += std::string("shadow-copies ") + (settings.GptShadowCopies ? "gpt" : "virtual") + "\n";
    return HostWriteFileAtomically(StatePath(stateDir, kSettingsFileName), text);
}

std::optional<pid_t> RecordedServicePid(const std::string& stateDir) {
    std::string text;
    if (!HostReadFile(StatePath(stateDir, kPidFileName), &text)) return std::nullopt;
    // An empty file, as LockPidFile leaves it until the pid is recorded, parses as 0 and counts as
    // no pid. Negative numbers are refused too, because kill takes them for process groups.
    long pid = strtol(text.c_str(), nullptr, 10);
    if (pid <= 0) return std::nullopt;
    return (pid_t)pid;
}

bool ServiceProcessAlive(const std::string& stateDir) {
    int fd = open(StatePath(stateDir, kPidFileName).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // The shared lock is refused only while another open of the file holds the exclusive one. If
    // it is granted, closing the descriptor drops it again.
    const bool held = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    return held;
}

int LockPidFile(const std::string& stateDir, std::string* error) {
    const std::string path = StatePath(stateDir, kPidFileName);
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = path + ": " + strerror(errno);
        return -1;
    }
    // Emptying waits for the lock; O_TRUNC in the open would erase a running service's pid before
    // the lock could refuse.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 || ftruncate(fd, 0) != 0) {
        *error = errno == EWOULDBLOCK ? "another process serves the machine in " + stateDir + " or brings it up"
                                      : path + ": " + strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

bool RecordServicePid(int fd) {
    // This is the caller's own id, so after a fork the process that will serve has to make this
    // call.
    const std::string text = std::to_string(getpid()) + "\n";
    return ftruncate(fd, 0) == 0 && pwrite(fd, text.data(), text.size(), 0) == (ssize_t)text.size();
}

void ReleasePidFile(const std::string& stateDir, int fd) {
    // Unlinking comes before the lock is dropped; otherwise another process could lock the file in
    // between and lose it.
    unlink(StatePath(stateDir, kPidFileName).c_str());
    close(fd);
}

bool ProcessRunning(pid_t pid) {
    std::string stat;
    // Signal 0 only probes. EPERM still means the process exists, so only ESRCH settles it.
    if (kill(pid, 0) != 0 && errno == ESRCH) return false;
    if (!HostReadFile("/proc/" + std::to_string(pid) + "/stat", &stat)) return false;
    // The state letter stands two past the parenthesis closing the command name. The name may
    // itself contain ")", hence the search from the end: "42 (a) b) Z" yields Z.
    size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

}  // namespace service
