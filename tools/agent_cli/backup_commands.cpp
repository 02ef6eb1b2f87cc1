// prune, serve, ls and extract, and the picture of chain --png.
#include "tools/agent_cli/backup_commands.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <set>

#include "agent/backup_image.h"
#include "agent/backup_server.h"
#include "agent/block_reader.h"
#include "agent/chain_picture.h"
#include "agent/ntfs_backup.h"
#include "tools/command_line.h"

namespace {

// A wrong command line found once its values are known: CLI11 reports it as a parse error.
[[noreturn]] void Refuse(const std::string& message) { throw CLI::ValidationError(message); }

// Resolves the /proc/self/exe link to find the running program. readlink writes no terminating
// zero, so the string is built from the returned length. The result keeps its trailing slash, so a
// file name can be appended directly: "/usr/bin/tool" gives "/usr/bin/". When the link cannot be
// read the result is empty, and an appended name becomes a relative path.
std::string ProgramFolder() {
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (length <= 0) return "";
    const std::string path(self, (size_t)length);
    return path.substr(0, path.rfind('/') + 1);
}

// Formats nanoseconds since the Unix epoch as UTC with whole seconds, rounding down on both sides
// of zero. Plain division would round -1 up to second 0; here (-1 + 1) / 1000000000 - 1 gives -1,
// which prints as 1969-12-31T23:59:59Z.
std::string UtcText(int64_t nanoseconds) {
    const std::time_t seconds = (std::time_t)(nanoseconds >= 0 ? nanoseconds / 1000000000 : (nanoseconds + 1) / 1000000000 - 1);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char text[32];
    std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

// Names the rules with a nonzero count, in a fixed order: KeepLast 3 and KeepWeekly 4 give "last
// 3, weekly 4". A policy of zeros gives an empty text.
std::string PolicyText(const agent::RetentionPolicy& policy) {
    std::string text;
    auto add = [&text](const char* name, uint32_t count) {
        if (count == 0) return;
        if (!text.empty()) text += ", ";
        text += std::string(name) + " " + std::to_string(count);
    };
    add("last", policy.KeepLast);
    add("daily", policy.KeepDaily);
    add("weekly", policy.KeepWeekly);
    add("monthly", policy.KeepMonthly);
    return text;
}

// Pairs each backup's number with its parsed creation time, the form SelectKept takes. Prune and
// DrawChain both go through here, so they select from the same data.
std::vector<agent::BackupTime> TimesOf(const std::vector<agent::Manifest>& manifests) {
    std::vector<agent::BackupTime> times;
    for (const agent::Manifest& manifest : manifests) {
        times.push_back({manifest.Number, agent::ParseBackupTime(manifest.Created)});
    }
    return times;
}

// Keeps the order of Backups(), which is then the order of the rows and lists that Prune reports.
std::vector<agent::Manifest> LoadAll(const agent::Repository& repository) {
    std::vector<agent::Manifest> manifests;
    for (uint64_t number : repository.Backups()) manifests.push_back(repository.Load(number));
    return manifests;
}

// The three text times drop fractions of a second; modified_ns carries the modification time in
// full for callers that compare exactly.
nlohmann::json EntryJson(const agent::NtfsEntry& entry) {
    return {{"name", entry.Name},
            {"directory", entry.Directory},
            {"size", entry.Size},
            {"attributes", entry.Attributes},
            {"created", UtcText(entry.Times.Created)},
            {"modified", UtcText(entry.Times.Modified)},
            {"accessed", UtcText(entry.Times.Accessed)},
            {"modified_ns", entry.Times.Modified},
            {"streams", entry.Streams}};
}

// Starts from an explicit array so that an empty report becomes [] in the JSON and not null.
nlohmann::json SkippedJson(const std::vector<agent::ExtractReport::Skipped>& skipped) {
    nlohmann::json list = nlohmann::json::array();
    for (const agent::ExtractReport::Skipped& item : skipped) list.push_back({{"path", item.Path}, {"why", item.Why}});
    return list;
}

}  // namespace

// Binds the options to members of this object, and the callbacks capture this, so the object must
// stay at its address until parsing and Run are over. The callbacks run during parsing, where the
// ValidationError from Refuse counts as a ParseError; ParseCommandLine turns that into kExitUsage.
BackupCommands::BackupCommands(CLI::App& app, bool& json) : json_(json) {
    prune_ = app.add_subcommand("prune", "remove the backups a retention policy does not keep");
    serve_ = app.add_subcommand("serve", "serve a backup as a read-only NBD export until a signal stops it");
    ls_ = app.add_subcommand("ls", "list a folder of the NTFS in a backup");
    extract_ = app.add_subcommand("extract", "copy files and folders out of the NTFS in a backup");
    for (CLI::App* command : {prune_, serve_, ls_, extract_}) {
        command->add_option("--repo", repoDir_, "repository directory")->required()->check(CLI::ExistingDirectory);
        command->add_flag("--json", json_, "print one JSON document on stdout");
    }
    // prune is left out because it decides over all backups of the repository, not one.
    for (CLI::App* command : {serve_, ls_, extract_}) {
        command->add_option("--backup", backup_, "backup number")->required();
    }

    // Optional: when it is left empty, Prune skips its check of the volume name.
    prune_->add_option("volume", volume_, "the \\\\?\\Volume{GUID} the repository must hold");
    AddPolicyOptions(prune_);
    prune_->add_flag("--dry-run", dryRun_, "say what would be removed and merged; change nothing");
    // Tests the stored counts, not whether an option was present, so "--keep-last 0" alone is
    // refused as well.
    prune_->callback([this] {
        if (!PolicyGiven()) Refuse("prune needs a policy: --keep-last, --keep-daily, --keep-weekly or --keep-monthly");
    });

    // The option itself is kept because port 0 is a valid request and also the default of
    // tcpPort_; only its count tells Serve whether --tcp was given.
    tcpOption_ = serve_->add_option("--tcp", tcpPort_, "serve on this TCP port of 127.0.0.1 (0: any free port)");
    CLI::Option* socketOption =
        serve_->add_option("--socket", socketPath_, "serve on this Unix socket (default: one in a fresh private folder)");
    socketOption->excludes(tcpOption_);
    serve_->add_option("--plugin", plugin_, "the backup plugin of nbdkit (default: beside this program)")
        ->check(CLI::ExistingFile);

    ls_->add_option("path", path_, "folder or file in the volume (default: the root)");
    extract_->add_option("path", paths_, "files or folders in the volume")->required();
    extract_->add_option("--to", to_, "host folder to copy them into (made when missing)")->required();
    // VolumePathNames is called only for the AgentError it throws on a path it rejects; its result
    // is dropped. Checking during parsing reports such a path as a wrong command line before a
    // repository is opened. The lambda copies the command pointer, since the loop variable is gone
    // by the time it runs.
    for (CLI::App* command : {ls_, extract_}) {
        command->callback([this, command] {
            // ls has one path and extract a list, so the single path is wrapped in a vector to
            // share the loop. Without an argument, ls checks its default "/".
            for (const std::string& path : command == ls_ ? std::vector<std::string>{path_} : paths_) {
                try {
                    agent::VolumePathNames(path);
                } catch (const agent::AgentError& error) {
                    Refuse(error.what());
                }
            }
        });
    }
}

// Every command given these options writes to the same policy_, which Prune and DrawChain read.
void BackupCommands::AddPolicyOptions(CLI::App* command) {
    command->add_option("--keep-last", policy_.KeepLast, "keep the N newest backups");
    command->add_option("--keep-daily", policy_.KeepDaily, "keep the newest backup of each of the last N days with backups");
    command->add_option("--keep-weekly", policy_.KeepWeekly,
                        "keep the newest backup of each of the last N weeks (Monday to Sunday, UTC) with backups");
    command->add_option("--keep-monthly", policy_.KeepMonthly,
                        "keep the newest backup of each of the last N months with backups");
}

bool BackupCommands::PolicyGiven() const {
    return policy_.KeepLast || policy_.KeepDaily || policy_.KeepWeekly || policy_.KeepMonthly;
}

// parsed() holds only after the command line was parsed, so this must be called after that.
std::optional<int> BackupCommands::Run(nlohmann::json& out) {
    if (prune_->parsed()) return Prune(out);
    if (serve_->parsed()) return Serve(out);
    if (ls_->parsed()) return List(out);
    if (extract_->parsed()) return Extract(out);
    return std::nullopt;
}

// Works in a fixed order: load all manifests, check the volume, select, report each decision, and
// only then call PruneRepository. A dry run takes the same path, so its report comes from the same
// selection.
int BackupCommands::Prune(nlohmann::json& out) {
    agent::Repository repository(repoDir_);
    const std::vector<agent::Manifest> manifests = LoadAll(repository);
    for (const agent::Manifest& manifest : manifests) {
        // A single backup of another volume stops the command before anything is changed. The
        // names are compared exactly, including letter case.
        if (!volume_.empty() && manifest.VolumeName != volume_) {
            fprintf(stderr, "druvel-agent: %s holds backups of %s, not of %s\n", repoDir_.c_str(),
                    manifest.VolumeName.c_str(), volume_.c_str());
            return kExitUsage;
        }
    }
    const std::vector<agent::BackupTime> times = TimesOf(manifests);
    const std::set<uint64_t> kept = agent::SelectKept(policy_, times);
    // Which rules keep each backup, for the person deciding.
    const std::pair<const char*, agent::RetentionPolicy> rules[] = {{"last", {policy_.KeepLast, 0, 0, 0}},
                                                                    {"daily", {0, policy_.KeepDaily, 0, 0}},
                                                                    {"weekly", {0, 0, policy_.KeepWeekly, 0}},
                                                                    {"monthly", {0, 0, 0, policy_.KeepMonthly}}};
    std::map<uint64_t, std::vector<std::string>> reasons;
    // Repeats the selection with one count set at a time. With --keep-last 2 and --keep-daily 7
    // the rules are {2, 0, 0, 0} and {0, 7, 0, 0}; a backup chosen by both is shown as "keep
    // (last, daily)". These reasons are only for display: the set kept above decides what stays.
    for (const auto& [name, rule] : rules) {
        for (uint64_t number : agent::SelectKept(rule, times)) reasons[number].push_back(name);
    }
    out = {{"policy", PolicyText(policy_)}, {"dry_run", dryRun_}, {"backups", nlohmann::json::array()}};
    nlohmann::json keptList = nlohmann::json::array(), removedList = nlohmann::json::array();
    if (!json_) printf("%6s  %-20s  %-11s  %s\n", "BACKUP", "CREATED", "KIND", "DECISION");
    for (const agent::Manifest& manifest : manifests) {
        const bool keep = kept.count(manifest.Number) > 0;
        (keep ? keptList : removedList).push_back(manifest.Number);
        // Indexing reasons adds an empty list for a backup that no rule chose, so kept_by is then
        // [].
        out["backups"].push_back({{"backup", manifest.Number},
                                  {"created", manifest.Created},
                                  {"full", manifest.Full},
                                  {"kept", keep},
                                  {"kept_by", reasons[manifest.Number]}});
        if (!json_) {
            std::string why;
            for (const std::string& reason : reasons[manifest.Number]) why += (why.empty() ? "" : ", ") + reason;
            printf("%6llu  %-20s  %-11s  %s\n", (unsigned long long)manifest.Number, manifest.Created.c_str(),
                   manifest.Full ? "full" : "incremental", keep ? ("keep (" + why + ")").c_str() : "remove");
        }
    }
    out["kept"] = keptList;
    out["removed"] = removedList;
    // Output to a pipe or file is buffered, so this puts the decisions out before the repository
    // is touched, even if pruning then fails.
    fflush(stdout);
    const agent::PruneResult result = agent::PruneRepository(repository, kept, dryRun_);
    out["merged_into"] = result.MergedInto;
    out["bytes_freed"] = result.BytesFreed;
    if (!json_) {
        std::string merged;
        for (uint64_t number : result.MergedInto) merged += (merged.empty() ? "" : ", ") + std::to_string(number);
        printf("%s %zu backup(s), kept %zu%s%s; %s %llu bytes\n", dryRun_ ? "would remove" : "removed",
               result.Removed.size(), kept.size(), merged.empty() ? "" : "; merged into ", merged.c_str(),
               dryRun_ ? "would free" : "freed", (unsigned long long)result.BytesFreed);
    }
    return 0;
}

int BackupCommands::Serve(nlohmann::json& out) {
    agent::Repository repository(repoDir_);
    // The backup is checked here, so that a missing or broken one is reported before nbdkit starts.
    const uint64_t size = agent::OpenBackupImage(repository, backup_)->Size();
    agent::ServeOptions options;
    // Made absolute so that it stays right for a process with another working directory.
    options.Repository = std::filesystem::absolute(repoDir_).string();
    options.Backup = backup_;
    options.Plugin = plugin_.empty() ? ProgramFolder() + "nbdkit-druvel-backup-plugin.so" : plugin_;
    // Decided by the option's presence, so "--tcp 0" still asks for TCP. Without it TcpPort keeps
    // its default from ServeOptions.
    if (tcpOption_->count() > 0) options.TcpPort = tcpPort_;
    options.SocketPath = socketPath_;
    agent::BackupServer server(options);
    if (json_) {
        printf("%s\n", nlohmann::json({{"uri", server.Uri()}, {"backup", backup_}, {"size", size}}).dump().c_str());
    } else {
        printf("%s\n", server.Uri().c_str());
    }
    // Serve() blocks until the server is stopped, so a program reading the URI through a pipe
    // would wait for it without this flush.
    fflush(stdout);
    server.Serve();
    out = nullptr;
    return 0;
}

int BackupCommands::List(nlohmann::json& out) {
    agent::Repository repository(repoDir_);
    // The image stays owned here and is declared before the volume built on it, so it is destroyed
    // after it.
    std::unique_ptr<agent::BackupImage> image = agent::OpenBackupImage(repository, backup_);
    agent::NtfsBackupVolume volume(*image, "backup " + std::to_string(backup_));
    const std::vector<agent::NtfsEntry> entries = volume.List(path_);
    out = {{"backup", backup_}, {"path", path_}, {"entries", nlohmann::json::array()}};
    for (const agent::NtfsEntry& entry : entries) {
        out["entries"].push_back(EntryJson(entry));
        if (!json_) {
            const std::string size = entry.Directory ? "-" : std::to_string(entry.Size);
            std::string streams;
            // The table gives only the number of streams, such as "  (+2 stream(s))"; the JSON
            // entry holds the streams themselves.
            if (!entry.Streams.empty()) streams = "  (+" + std::to_string(entry.Streams.size()) + " stream(s))";
            printf("%s %14s  %s  %s%s%s\n", entry.Directory ? "d" : "-", size.c_str(),
                   UtcText(entry.Times.Modified).c_str(), entry.Name.c_str(), entry.Directory ? "/" : "",
                   streams.c_str());
        }
    }
    return 0;
}

int BackupCommands::Extract(nlohmann::json& out) {
    agent::Repository repository(repoDir_);
    std::unique_ptr<agent::BackupImage> image = agent::OpenBackupImage(repository, backup_);
    agent::NtfsBackupVolume volume(*image, "backup " + std::to_string(backup_));
    std::error_code error;
    // Comes after the backup was opened, so a failure there leaves no new folder behind. The
    // error_code form avoids a filesystem exception, and the failure is passed on as an AgentError
    // like the others.
    std::filesystem::create_directories(to_, error);
    if (error) throw agent::AgentError("cannot create " + to_ + ": " + error.message());
    agent::ExtractReport report;
    // All paths share one report, from which the JSON, the summary and the exit code are made.
    for (const std::string& path : paths_) volume.Extract(path, to_, &report);
    out = {{"backup", backup_},
           {"to", to_},
           {"files", report.Files},
           {"folders", report.Folders},
           {"bytes", report.Bytes},
           {"not_copied", SkippedJson(report.NotCopied)},
           {"streams_not_copied", SkippedJson(report.StreamsNotCopied)}};
    if (!json_) {
        for (const auto& item : report.NotCopied) fprintf(stderr, "not copied: %s: %s\n", item.Path.c_str(), item.Why.c_str());
        for (const auto& item : report.StreamsNotCopied) {
            fprintf(stderr, "not copied: %s (%s)\n", item.Path.c_str(), item.Why.c_str());
        }
        printf("backup %llu: %llu file(s) and %llu folder(s), %llu bytes, copied to %s%s\n", (unsigned long long)backup_,
               (unsigned long long)report.Files, (unsigned long long)report.Folders, (unsigned long long)report.Bytes,
               to_.c_str(), report.NotCopied.empty() ? "" : "; some were not copied (above)");
    }
    // Only entries in NotCopied make the exit code 1. If streams alone were left out, they are
    // listed but the code stays 0.
    return report.NotCopied.empty() ? 0 : 1;
}

// Without a policy the rows stay as ChainPictureOf made them and the JSON holds only the path.
// With one, it uses the same selection as Prune but only marks the rows and removes nothing.
nlohmann::json BackupCommands::DrawChain(const agent::Repository& repository,
                                         const std::vector<agent::Manifest>& manifests, const std::string& path) {
    agent::ChainPicture picture = agent::ChainPictureOf(repository, manifests);
    nlohmann::json shown = {{"path", path}};
    if (PolicyGiven()) {
        const std::set<uint64_t> kept = agent::SelectKept(policy_, TimesOf(manifests));
        picture.Policy = PolicyText(policy_);
        // Matched by backup number, so the rows need not be in the order of the manifests.
        for (agent::ChainRow& row : picture.Rows) row.Kept = kept.count(row.Number) > 0;
        shown["policy"] = picture.Policy;
        shown["kept"] = kept;
    }
    agent::DrawChainPicture(picture, path);
    return shown;
}
