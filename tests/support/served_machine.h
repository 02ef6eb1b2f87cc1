// A machine served by a real druvel-machine process, for black-box tests and benchmarks: created
// in a fresh state directory, brought up, and on destruction brought down (or killed, when it does
// not go down in time) and removed. Every command runs with a time bound.
#pragma once

#include <libnbd.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "machine/volume.h"
#include "platform/host.h"
#include "service/machine_service.h"
#include "service/service_settings.h"
#include "tests/support/child_process.h"

class ServedMachine {
public:
    static constexpr int kCommandSeconds = 60;

    // create DIR with CreateArguments, then up DIR; Ok() tells whether both worked. The volumes
    // are given the identities of DefaultVolumeConfig (see VolumePath) and, unless the arguments
    // name a file system, none: the tests write raw patterns on them.
    explicit ServedMachine(const std::vector<std::string>& createArguments) {
        dir_ = HostMakeTempDirectory("druvel-served");
        // Ordinary users must reach the control socket for the control device to judge them.
        chmod(dir_.c_str(), 0755);
        std::vector<std::string> create = {"create", dir_};
        create.insert(create.end(), createArguments.begin(), createArguments.end());
        unsigned volumes = 2;
        bool fileSystemNamed = false;
        for (size_t i = 0; i < createArguments.size(); ++i) {
            if (createArguments[i] == "--volumes" && i + 1 < createArguments.size()) {
                volumes = (unsigned)std::stoul(createArguments[i + 1]);
            }
            fileSystemNamed = fileSystemNamed || createArguments[i] == "--file-system";
        }
        if (!fileSystemNamed) create.insert(create.end(), {"--file-system", "none"});
        for (ULONG number = 1; number <= volumes; ++number) {
            const VolumeConfig identity = DefaultVolumeConfig(number);
            std::string path = service::VolumeGuidPath(identity);  // "\\?\Volume{GUID}"
            std::string uniqueId;
            for (UCHAR byte : identity.UniqueId) {
                char hex[3];
                snprintf(hex, sizeof(hex), "%02x", byte);
                uniqueId += hex;
            }
            create.insert(create.end(), {"--volume-guid", path.substr(path.find('{')), "--unique-id", uniqueId});
        }
        last_ = Cli(create);
        if (last_.ExitCode == 0) last_ = Cli({"up", dir_});
        ok_ = last_.ExitCode == 0;
    }
    ~ServedMachine() {
        if (std::optional<pid_t> pid = Pid(); pid && Alive(*pid)) {
            Cli({"down", dir_, "--timeout", "30"});
            if (Alive(*pid)) kill(*pid, SIGKILL);
            for (int i = 0; i < 500 && Alive(*pid); ++i) usleep(10000);
        }
        HostRemoveTree(dir_);
    }
    ServedMachine(const ServedMachine&) = delete;
    ServedMachine& operator=(const ServedMachine&) = delete;

    bool Ok() const { return ok_; }
    const ProcessResult& LastResult() const { return last_; }
    const std::string& Dir() const { return dir_; }
    std::string Path(const char* name) const { return service::StatePath(dir_, name); }

    ProcessResult Cli(std::vector<std::string> arguments, int timeoutSeconds = kCommandSeconds) {
        arguments.insert(arguments.begin(), DRUVEL_MACHINE_CLI);
        return RunProcess(arguments, timeoutSeconds, [] {
#ifdef DRUVEL_SERVICE_PRELOAD
            // A sanitizer build: nbdkit, which the command runs, loads an instrumented plugin.
            setenv("LD_PRELOAD", DRUVEL_SERVICE_PRELOAD, 1);
            setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
#endif
        });
    }

    std::optional<pid_t> Pid() const { return service::RecordedServicePid(dir_); }
    static bool Alive(pid_t pid) { return service::ProcessRunning(pid); }

    // The GUID path of volume Number (as create numbers them, with the identities given above).
    static std::string VolumePath(ULONG number) { return service::VolumeGuidPath(DefaultVolumeConfig(number)); }

    // An NBD connection to an export of the machine, asking for a meta context (block status)
    // when one is named; NULL (with the error in *error) on failure.
    nbd_handle* Connect(const std::string& exportName, std::string* error, const char* metaContext = nullptr) const {
        nbd_handle* nbd = nbd_create();
        if (nbd && nbd_set_export_name(nbd, exportName.c_str()) == 0 &&
            (!metaContext || nbd_add_meta_context(nbd, metaContext) == 0) &&
            nbd_connect_unix(nbd, Path(service::kNbdSocketName).c_str()) == 0) {
            return nbd;
        }
        *error = nbd_get_error() ? nbd_get_error() : "nbd_create failed";
        if (nbd) nbd_close(nbd);
        return nullptr;
    }

    // "nbd+unix:///EXPORT?socket=..." with the export name percent-encoded.
    std::string Uri(const std::string& exportName) const {
        std::string uri = "nbd+unix:///";
        for (unsigned char c : exportName) {
            if (isalnum(c) || c == '-' || c == '.' || c == '_') {
                uri += (char)c;
            } else {
                char escaped[4];
                snprintf(escaped, sizeof(escaped), "%%%02X", c);
                uri += escaped;
            }
        }
        return uri + "?socket=" + Path(service::kNbdSocketName);
    }

private:
    std::string dir_;
    ProcessResult last_;
    bool ok_ = false;
};
