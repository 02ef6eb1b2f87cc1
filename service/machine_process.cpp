// The serving process's main loop: stop signals are blocked in every thread and taken by this one.
#include "service/machine_process.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "service/machine_service.h"
#include "service/service_settings.h"

namespace service {

int ServeMachine(const std::string& stateDir, int pidFd, std::vector<int> nbdListeners, const std::string& plugin) {
    std::string error;
    if (!RecordServicePid(pidFd)) {
        fprintf(stderr, "druvel-machine: the pid file of %s cannot be written\n", stateDir.c_str());
        for (int fd : nbdListeners) close(fd);
        ReleasePidFile(stateDir, pidFd);
        return 1;
    }
    // Blocked before any thread starts, so every thread inherits the mask and only sigwait below
    // takes them.
    sigset_t stops;
    sigemptyset(&stops);
    for (int stop : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stops, stop);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    // A log or client that went away is an error of the write, never the end of the machine.
    signal(SIGPIPE, SIG_IGN);
    CountVerifierViolations();
    std::unique_ptr<MachineService> service = MachineService::Start(stateDir, &error);
    if (!service) {
        fprintf(stderr, "druvel-machine: %s\n", error.c_str());
        for (int fd : nbdListeners) close(fd);
        // The pid file stays behind (unlocked), so up sees this process end before it served.
        close(pidFd);
        return 1;
    }
    service->SetDownHandler([] { kill(getpid(), SIGTERM); });
    service->ServeNbd(std::move(nbdListeners), plugin);
    fprintf(stderr, "druvel-machine: machine %s serves (pid %d)\n", stateDir.c_str(), (int)getpid());
    int received = 0;
    sigwait(&stops, &received);
    service.reset();
    fprintf(stderr, "druvel-machine: machine %s is down\n", stateDir.c_str());
    ReleasePidFile(stateDir, pidFd);
    return 0;
}

}  // namespace service
