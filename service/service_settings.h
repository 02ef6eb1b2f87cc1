// What a machine's state directory holds for serving it: the service settings file
// ("service.conf": who administers the machine, how shadow copies present themselves) and the
// names of the sockets, pid file, logs and up options of a running service.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

#include "wire/service_paths.h"

namespace service {

inline constexpr char kSettingsFileName[] = "service.conf";
using wire::kControlSocketName;
using wire::kNbdSocketName;
using wire::kBlockSocketName;
using wire::kOpsSocketName;
inline constexpr char kPidFileName[] = "service.pid";
inline constexpr char kLogFileName[] = "service.log";
// How the machine was last brought up (its NBD TCP port, its plugin), for reboot to repeat.
inline constexpr char kUpOptionsFileName[] = "up.conf";

struct ServiceSettings {
    // Members of this host group are the machine's Administrators; empty: only root (LocalSystem).
    std::string AdministratorsGroup;
    // Shadow copies as disks (type 7) with the GPT shadow-copy attribute instead of type 36.
    bool GptShadowCopies = false;
};

// Reads a state file of a header line and "KEY VALUE" lines (the value is the rest of the line;
// blank lines are skipped), handing each line to Take, which says whether it accepts it. False with
// *error naming the file when it cannot be read, its first line is not Header (it is then not
// "Kind"), or Take refuses a line.
bool ReadStateFile(const std::string& path, const char* header, const char* kind,
                   const std::function<bool(const std::string& key, const std::string& value)>& take,
                   std::string* error);

// Absent file: the defaults. False with *error for a malformed file.
bool LoadServiceSettings(const std::string& stateDir, ServiceSettings* settings, std::string* error);
bool SaveServiceSettings(const std::string& stateDir, const ServiceSettings& settings);

using wire::StatePath;

// The serving process recorded in the pid file, if any. The serving process holds the file
// locked for as long as it lives, so a pid file left by a crash is known for what it is.
std::optional<pid_t> RecordedServicePid(const std::string& stateDir);
// Whether a serving process of stateDir lives (it holds the pid file's lock), even one that no
// longer answers, e.g. while it dumps core.
bool ServiceProcessAlive(const std::string& stateDir);
// Creates or opens the pid file, locks it and empties it: the descriptor (the lock lives as long as
// it, or a copy a forked child inherits, stays open), or -1 with *error when a serving process
// holds it or the file cannot be made.
int LockPidFile(const std::string& stateDir, std::string* error);
// Writes this process's id into the locked pid file.
bool RecordServicePid(int fd);
// Removes the pid file and releases it.
void ReleasePidFile(const std::string& stateDir, int fd);
std::optional<pid_t> RecordedServicePid(const std::string& stateDir);
// Whether a process runs: alive and not a zombie left to a parent that does not reap it.
bool ProcessRunning(pid_t pid);

}  // namespace service
