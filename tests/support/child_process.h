// Runs another program for a test or benchmark: in its own process group, with its output
// captured, and killed (the whole group) when it outlives its time bound.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

struct ProcessResult {
    int ExitCode = -1;  // -1: killed or did not run
    std::string Output;  // standard output and error
    bool TimedOut = false;
};

// InChild runs in the child before the program starts (e.g. to change its credentials).
inline ProcessResult RunProcess(const std::vector<std::string>& argv, int timeoutSeconds,
                                const std::function<void()>& inChild = {}) {
    ProcessResult result;
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return result;
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        if (inChild) inChild();
        dup2(pipeFds[1], 1);
        dup2(pipeFds[1], 2);
        std::vector<char*> args;
        for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(pipeFds[1]);
    if (pid < 0) {
        close(pipeFds[0]);
        return result;
    }
    setpgid(pid, pid);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    char buffer[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.TimedOut = true;
            break;
        }
        pollfd fd{pipeFds[0], POLLIN, 0};
        if (poll(&fd, 1, (int)left.count()) <= 0) continue;
        ssize_t got = read(pipeFds[0], buffer, sizeof(buffer));
        if (got <= 0) break;
        result.Output.append(buffer, (size_t)got);
    }
    close(pipeFds[0]);
    if (result.TimedOut) kill(-pid, SIGKILL);
    int status = 0;
    // The output closed: the program ends now (or was killed); bounded anyway.
    for (int i = 0; i < 1000 && waitpid(pid, &status, WNOHANG) == 0; ++i) usleep(10000);
    if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(-pid, SIGKILL);
        waitpid(pid, &status, 0);
        result.TimedOut = true;
    }
    if (!result.TimedOut && WIFEXITED(status)) result.ExitCode = WEXITSTATUS(status);
    return result;
}
