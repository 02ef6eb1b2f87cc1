// What the command lines of all tools share: CLI11 parsing, --help that lists the exit codes, and
// one line on stderr with exit code 2 for a wrong argument.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>

// Exit code of a wrong command line (an unknown option, a missing or extra argument, a path that
// is not what the tool needs); each tool documents its other codes in its --help.
constexpr int kExitUsage = 2;

// Parses the command line. Returns -1 when the tool goes on, else the code to exit with: 0 after
// --help (printed on stdout), kExitUsage after a wrong argument.
inline int ParseCommandLine(CLI::App& app, int argc, char** argv) {
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& help) {
        return app.exit(help);
    } catch (const CLI::ParseError& error) {
        fprintf(stderr, "%s: %s (see --help)\n", app.get_name().c_str(), error.what());
        return kExitUsage;
    }
    return -1;
}

// Reports a wrong input on one line and gives kExitUsage.
inline int UsageError(const CLI::App& app, const std::string& message) {
    fprintf(stderr, "%s: %s\n", app.get_name().c_str(), message.c_str());
    return kExitUsage;
}
