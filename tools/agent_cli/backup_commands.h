// The agent's commands on what a repository holds, beside the backup and restore commands of
// tools/agent_cli.cpp:
//
//   druvel-agent prune --repo REPO [VOLUME] --keep-last N --keep-daily N --keep-weekly N --keep-monthly N [--dry-run]
//   druvel-agent serve --repo REPO --backup N [--tcp PORT | --socket PATH] [--plugin SO]
//   druvel-agent ls --repo REPO --backup N [PATH]
//   druvel-agent extract --repo REPO --backup N PATH... --to DIR
//
// and the retention options of `chain`, whose picture marks what a prune would keep.
#pragma once

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "agent/repository.h"
#include "agent/retention.h"

class BackupCommands {
public:
    // Adds the commands to app; `json` is the --json flag the whole command line shares.
    BackupCommands(CLI::App& app, bool& json);

    // Adds --keep-last, --keep-daily, --keep-weekly and --keep-monthly to a command.
    void AddPolicyOptions(CLI::App* command);

    // Runs the command that was parsed, if it is one of these: its exit code, with the JSON
    // document in `out` (left null when the command printed its own). nullopt for another command.
    std::optional<int> Run(nlohmann::json& out);

    // The picture of the chain for chain --png, marking the backups the retention options keep
    // when some were given. Returns what the picture shows, for chain's JSON.
    nlohmann::json DrawChain(const agent::Repository& repository, const std::vector<agent::Manifest>& manifests,
                             const std::string& path);

private:
    int Prune(nlohmann::json& out);
    int Serve(nlohmann::json& out);
    int List(nlohmann::json& out);
    int Extract(nlohmann::json& out);
    bool PolicyGiven() const;

    bool& json_;
    CLI::App* prune_ = nullptr;
    CLI::App* serve_ = nullptr;
    CLI::App* ls_ = nullptr;
    CLI::App* extract_ = nullptr;
    std::string repoDir_;
    std::string volume_;
    uint64_t backup_ = 0;
    agent::RetentionPolicy policy_;
    bool dryRun_ = false;
    CLI::Option* tcpOption_ = nullptr;
    uint16_t tcpPort_ = 0;
    std::string socketPath_;
    std::string plugin_;
    std::string path_ = "/";
    std::vector<std::string> paths_;
    std::string to_;
};
