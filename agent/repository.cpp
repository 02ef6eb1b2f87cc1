// The repository: manifests with their checksums, chains, leftovers of interrupted writers.
#include "agent/repository.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include <nlohmann/json.hpp>

#include "agent/backup_index.h"
#include "agent/block_reader.h"
#include "agent/content_hash.h"

namespace fs = std::filesystem;

namespace agent {

namespace {

// Turns backup manifests into checksummed text and back, and finds, loads and links them in a
// repository folder. Nothing read is cached: calls go back to the disk. Load passes a manifest
// file through Manifest::Parse and adds the backup number and path to its errors; Chain follows
// parents through Load, and CheckedChain and ForEachRecordedRun then open the index files the
// manifests name. A writer enters by LockForWriting, which creates the folder if needed, takes the
// lock and only then clears leftovers.
constexpr int kFormatVersion = 2;
constexpr char kFormatText[] = "druvel backup repository\nformat 2\n";
constexpr char kChecksumPrefix[] = "sha256 ";

// Pads to six digits, so 7 gives "000007", the width NumberOf expects when it reads the name back.
// The buffer has room for the 20 digits of the largest uint64_t.
std::string Numbered(uint64_t number) {
    char text[32];
    snprintf(text, sizeof(text), "%06llu", (unsigned long long)number);
    return text;
}

// Reads one required field. An absent name and a value of the wrong JSON type both become
// AgentError, so callers of Parse need not know the JSON library's exceptions.
template <typename T>
T Field(const nlohmann::json& json, const char* name) {
    if (!json.contains(name)) throw AgentError(std::string("manifest lacks \"") + name + "\"");
    try {
        return json.at(name).get<T>();
    } catch (const nlohmann::json::exception&) {
        throw AgentError(std::string("manifest field \"") + name + "\" has the wrong type");
    }
}

// "NNNNNN.index" or "NNNNNN.gG.index" of backup `number`.
bool IsIndexFileName(const std::string& name, uint64_t number) {
    const std::string base = Numbered(number);
    if (name == base + ".index") return true;
    const std::string prefix = base + ".g";
    // The size test demands at least one character between ".g" and ".index". For backup 7,
    // "000007.g2.index" has 15 characters against 8 + 6, which leaves the generation "2";
    // "000007.g.index" has just 14 and is refused.
    if (!name.starts_with(prefix) || !name.ends_with(".index") || name.size() <= prefix.size() + 6) return false;
    const std::string generation = name.substr(prefix.size(), name.size() - prefix.size() - 6);
    return generation.find_first_not_of("0123456789") == std::string::npos;
}

// The number of a file "NNNNNN.<suffix>" in backups/, or nullopt.
std::optional<uint64_t> NumberOf(const std::string& name, const std::string& suffix) {
    // The first non-digit must stand at position 6, so exactly six digits come before the suffix.
    // With ".manifest", "000012.manifest" gives 12, while "00012.manifest" fails on its length.
    // This also means stoull below sees digits only.
    if (name.size() != 6 + suffix.size() || !name.ends_with(suffix) || name.find_first_not_of("0123456789") != 6) {
        return std::nullopt;
    }
    return std::stoull(name.substr(0, 6));
}

}  // namespace

// An empty machine is spelled out, since this text explains why two volumes differ; an empty
// unique id is just left out.
std::string VolumeIdentity::Describe() const {
    std::string text = Volume + " of " + std::to_string(Size) + " bytes";
    if (!UniqueId.empty()) text += ", unique id " + UniqueId;
    text += Machine.empty() ? ", machine not identified" : ", machine " + Machine;
    return text;
}

// FullReason is written as null for an incremental, and Parse reads it back for full backups only.
// A missing Parent is also written as null rather than dropped, because Parse insists that the key
// be there.
std::string Manifest::Serialize() const {
    const nlohmann::json json = {
        {"format", kFormatVersion},
        {"backup", Number},
        {"volume", VolumeName},
        {"volume_size", VolumeSize},
        {"block_size", BlockSize},
        {"machine", MachineId},
        {"volume_unique_id", VolumeUniqueId},
        {"parent", Parent ? nlohmann::json(*Parent) : nlohmann::json(nullptr)},
        {"snapshot_guid", SnapshotGuid},
        {"full", Full},
        {"full_reason", Full ? nlohmann::json(FullReason) : nlohmann::json(nullptr)},
        {"created", Created},
        {"blocks_copied", BlocksCopied},
        {"bytes_copied", CopiedBytes},
        {"zero_blocks", ZeroBlocks},
        {"duplicate_blocks", DuplicateBlocks},
        {"stored_bytes", StoredBytes},
        {"index", {{"file", IndexFile}, {"bytes", IndexBytes}, {"sha256", IndexChecksum}}},
        {"packs", Packs},
    };
    // The hash covers the JSON together with its closing newline. Parse hashes the same bytes from
    // the file, so it never depends on the JSON being written out again identically.
    const std::string body = json.dump(1) + "\n";
    return body + kChecksumPrefix + HashOf(body.data(), body.size()).Hex() + "\n";
}

Manifest Manifest::Parse(const std::string& text) {
    // Searching from size - 2 skips the newline that ends the text, so this finds the one before
    // the last line. The checksum line then starts at line + 1, and the body keeps its own
    // newline.
    const size_t line = text.rfind('\n', text.size() >= 2 ? text.size() - 2 : 0);
    if (line == std::string::npos || !text.ends_with("\n") ||
        text.compare(line + 1, sizeof(kChecksumPrefix) - 1, kChecksumPrefix) != 0) {
        throw AgentError("manifest has no checksum line (damaged or cut short)");
    }
    const std::string body = text.substr(0, line + 1);
    const std::string recorded = text.substr(line + 1 + sizeof(kChecksumPrefix) - 1);
    // The newline is part of the comparison, so anything extra after the hex digits fails too. The
    // check comes before the JSON is parsed, so a damaged file is reported as damaged and not as
    // bad JSON.
    if (HashOf(body.data(), body.size()).Hex() + "\n" != recorded) {
        throw AgentError("manifest is damaged: its checksum does not match");
    }
    nlohmann::json json;
    try {
        json = nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception& error) {
        throw AgentError(std::string("manifest is not valid JSON: ") + error.what());
    }
    if (!json.is_object()) throw AgentError("manifest is not a JSON object");
    if (Field<int>(json, "format") != kFormatVersion) throw AgentError("manifest has an unknown format");
    Manifest manifest;
    manifest.Number = Field<uint64_t>(json, "backup");
    manifest.VolumeName = Field<std::string>(json, "volume");
    manifest.VolumeSize = Field<uint64_t>(json, "volume_size");
    manifest.BlockSize = Field<uint32_t>(json, "block_size");
    // A power of two shares no bit with the number below it: 4096 & 4095 is 0, but 768 & 767 is
    // 512 and is refused. The lower limit also rules out 0, which would pass the bit test.
    if (manifest.BlockSize < 512 || (manifest.BlockSize & (manifest.BlockSize - 1)) != 0) {
        throw AgentError("manifest block size is not a power of two of at least 512");
    }
    manifest.MachineId = Field<std::string>(json, "machine");
    manifest.VolumeUniqueId = Field<std::string>(json, "volume_unique_id");
    // Null means no parent and leaves the optional empty. An absent key goes to Field on purpose,
    // which throws, so a lost parent is not mistaken for a backup that has none.
    if (!json.contains("parent") || !json.at("parent").is_null()) manifest.Parent = Field<uint64_t>(json, "parent");
    manifest.SnapshotGuid = Field<std::string>(json, "snapshot_guid");
    manifest.Full = Field<bool>(json, "full");
    if (manifest.Full) manifest.FullReason = Field<std::string>(json, "full_reason");
    manifest.Created = Field<std::string>(json, "created");
    manifest.BlocksCopied = Field<uint64_t>(json, "blocks_copied");
    manifest.CopiedBytes = Field<uint64_t>(json, "bytes_copied");
    manifest.ZeroBlocks = Field<uint64_t>(json, "zero_blocks");
    manifest.DuplicateBlocks = Field<uint64_t>(json, "duplicate_blocks");
    manifest.StoredBytes = Field<uint64_t>(json, "stored_bytes");
    // A missing record becomes a null value, which the object test below rejects along with a
    // record of any other type.
    const nlohmann::json index = json.contains("index") ? json.at("index") : nlohmann::json();
    if (!index.is_object()) throw AgentError("manifest lacks its index record");
    manifest.IndexFile = Field<std::string>(index, "file");
    // The name is later joined to the backups folder by IndexPath, so it must be the plain file
    // name of this backup's own index. RemoveLeftovers relies on this as well when it matches
    // index files to manifests by number.
    if (!IsIndexFileName(manifest.IndexFile, manifest.Number)) throw AgentError("manifest names an index that is not its own");
    manifest.IndexBytes = Field<uint64_t>(index, "bytes");
    manifest.IndexChecksum = Field<std::string>(index, "sha256");
    manifest.Packs = Field<std::vector<std::string>>(json, "packs");
    for (const std::string& pack : manifest.Packs) {
        // Only lowercase hex digits are accepted, so a name that PackPath turns into a path can
        // hold no separator or dot.
        if (pack.empty() || pack.size() > 64 || pack.find_first_not_of("0123456789abcdef") != std::string::npos) {
            throw AgentError("manifest names a pack that is not a pack name");
        }
    }
    // VolumeBlocks rounds up: 10000 bytes in blocks of 4096 make 3 blocks, so a count of 4 is
    // refused.
    if (manifest.BlocksCopied > manifest.VolumeBlocks()) throw AgentError("manifest records more blocks than the volume has");
    return manifest;
}

Repository::Repository(std::string directory) : directory_(std::move(directory)) {}

std::string Repository::ManifestPath(uint64_t number) const {
    return directory_ + "/backups/" + Numbered(number) + ".manifest";
}
std::string Repository::IndexPath(uint64_t number) const { return directory_ + "/backups/" + Numbered(number) + ".index"; }

bool Repository::Exists() const {
    std::error_code error;
    return fs::exists(directory_ + "/format", error);
}

void Repository::RequireExists() const {
    std::error_code error;
    if (!fs::is_directory(directory_, error)) throw AgentError("no repository at " + directory_ + ": no such folder");
    if (!fs::exists(directory_ + "/format", error)) {
        // A folder without a format file but with manifests/ gets its own message, which
        // LockForWriting also uses to refuse such a folder instead of making a new repository in
        // it.
        if (fs::exists(directory_ + "/manifests", error)) {
            throw AgentError(directory_ + " is a repository of the older format (JSON block lists), which this agent "
                             "does not read");
        }
        throw AgentError(directory_ + " is not a backup repository (it has no format file)");
    }
    std::string format;
    try {
        format = ReadWholeFile(directory_ + "/format");
    } catch (const AgentError& failure) {
        throw AgentError(std::string("cannot read the repository's format file: ") + failure.what());
    }
    // The whole text is compared, version line included, so a repository of another format version
    // is refused as well.
    if (format != kFormatText) throw AgentError(directory_ + "/format: not a repository of the format this agent reads");
}

std::vector<uint64_t> Repository::Backups() const {
    RequireExists();
    std::vector<uint64_t> numbers;
    for (const fs::directory_entry& entry : fs::directory_iterator(directory_ + "/backups")) {
        if (std::optional<uint64_t> number = NumberOf(entry.path().filename().string(), ".manifest")) {
            numbers.push_back(*number);
        }
    }
    // Directory iteration gives no particular order; Latest takes the last element as the newest
    // backup.
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

Manifest Repository::Load(uint64_t number) const {
    const std::string name = "backup " + std::to_string(number);
    const std::string path = ManifestPath(number);
    std::error_code error;
    if (!fs::exists(path, error)) throw AgentError(name + ": no manifest " + path);
    try {
        Manifest manifest = Manifest::Parse(ReadWholeFile(path));
        // A manifest copied or renamed to another number still has a valid checksum, so the number
        // inside it is compared with the one in the file name.
        if (manifest.Number != number) throw AgentError("manifest carries the number " + std::to_string(manifest.Number));
        return manifest;
    } catch (const AgentError& failure) {
        throw AgentError(name + ": " + failure.what() + " (" + path + ")");
    }
}

std::optional<Manifest> Repository::Latest() const {
    std::vector<uint64_t> numbers = Backups();
    if (numbers.empty()) return std::nullopt;
    // A damaged newest manifest throws here; there is no falling back to an older backup.
    return Load(numbers.back());
}

std::vector<Manifest> Repository::Chain(uint64_t number) const {
    std::vector<Manifest> chain{Load(number)};
    while (!chain.back().Full) {
        const Manifest& child = chain.back();
        const std::string name = "backup " + std::to_string(child.Number);
        // Each parent must have a smaller number than its child, so the walk cannot go round in a
        // circle and must end.
        if (!child.Parent || *child.Parent >= child.Number) {
            throw AgentError(name + ": an incremental backup without an earlier parent");
        }
        Manifest parent;
        try {
            parent = Load(*child.Parent);
        } catch (const AgentError& failure) {
            throw AgentError(name + " is built on backup " + std::to_string(*child.Parent) + ", which cannot be read: " +
                             failure.what());
        }
        // Comparing each link is enough for the whole chain, as equality carries on from child to
        // parent.
        if (!(parent.Identity() == child.Identity()) || parent.BlockSize != child.BlockSize) {
            throw AgentError(name + ": parent backup " + std::to_string(parent.Number) + " is of another volume (" +
                             parent.Identity().Describe() + ") or block size");
        }
        // This may move the vector's elements, so `child` must not be used after it; the next
        // round binds it anew.
        chain.push_back(std::move(parent));
    }
    // The walk collects the newest first: 5, 4, 2 for a full backup 2 becomes 2, 4, 5.
    std::reverse(chain.begin(), chain.end());
    return chain;
}

std::vector<Manifest> Repository::CheckedChain(uint64_t number) const {
    std::vector<Manifest> chain = Chain(number);
    for (const Manifest& manifest : chain) {
        try {
            BackupIndex index(IndexPath(manifest), manifest.Number, manifest.VolumeSize, manifest.BlockSize,
                              manifest.IndexChecksum);
            // The pages' contents are dropped; they are read for the checks made on the way.
            for (uint64_t page : index.Pages()) index.ReadPage(page);
        } catch (const AgentError& failure) {
            throw AgentError("backup " + std::to_string(manifest.Number) + ": " + failure.what());
        }
    }
    return chain;
}

// Covers this backup's own index only. Blocks that an incremental inherits from its parents are
// not reported.
void Repository::ForEachRecordedRun(uint64_t number,
                                    const std::function<void(uint64_t first, uint64_t count, bool zero)>& run) const {
    const Manifest manifest = Load(number);
    BackupIndex index(IndexPath(manifest), number, manifest.VolumeSize, manifest.BlockSize, manifest.IndexChecksum);
    for (uint64_t page : index.Pages()) {
        for (const IndexRun& entry : index.ReadPage(page).Runs) run(entry.First, entry.Count, entry.Zero);
    }
}

std::unique_ptr<RepositoryLock> Repository::LockForReading(const std::string& purpose) const {
    // Checked before locking because RepositoryLock creates its lock files, which must not appear
    // in a folder that is no repository.
    RequireExists();
    return std::make_unique<RepositoryLock>(directory_, LockMode::Read, lockWait_, purpose);
}

std::unique_ptr<RepositoryLock> Repository::LockForWriting(const std::string& purpose, LockMode mode) const {
    std::error_code error;
    if (!fs::exists(directory_ + "/format", error)) {
        if (fs::exists(directory_ + "/manifests", error)) RequireExists();  // says it is of the older format
        // A missing or empty folder may become a repository; one with other content is left
        // untouched.
        if (fs::is_directory(directory_, error) && !fs::is_empty(directory_, error)) {
            throw AgentError(directory_ + " is not empty and not a backup repository: it is not made one");
        }
        fs::create_directories(directory_ + "/backups", error);
        if (!error) fs::create_directories(directory_ + "/packs", error);
        if (error) throw AgentError("cannot create the repository " + directory_ + ": " + error.message());
        SyncDirectory(directory_);
        // The format file comes last, so its presence means that both subfolders were created.
        WriteFileAtomically(directory_ + "/format", kFormatText);
    }
    RequireExists();
    auto lock = std::make_unique<RepositoryLock>(directory_, mode, lockWait_, purpose);
    // Must follow the lock: a temporary file or an unreferenced pack could otherwise belong to a
    // writer still at work, whose manifest is not in place yet.
    RemoveLeftovers(*lock);
    return lock;
}

std::vector<std::string> Repository::RemoveLeftovers(const RepositoryLock& lock) const {
    if (lock.Mode() == LockMode::Read) throw AgentError("removing leftovers needs a writer's lock");
    std::vector<std::string> removed;
    auto remove = [&](const fs::path& path) {
        std::error_code error;
        // A file that cannot be removed raises no error; it is left out of the result and stays
        // for a later run.
        if (fs::remove(path, error)) removed.push_back(path.string());
    };
    std::set<uint64_t> manifests, readable;
    std::set<std::string> referenced, indexes;
    for (uint64_t number : Backups()) {
        // Recorded before loading, so a damaged manifest still counts as present and protects the
        // indexes of its number.
        manifests.insert(number);
        try {
            const Manifest manifest = Load(number);
            referenced.insert(manifest.Packs.begin(), manifest.Packs.end());
            indexes.insert(manifest.IndexFile);
            readable.insert(number);
        } catch (const AgentError&) {
            // Its packs and index are unknown: every pack and its indexes are kept.
        }
    }
    // `readable` is a subset of `manifests`, so equal sizes mean that every manifest was loaded
    // and `referenced` is complete.
    const bool allReadable = readable.size() == manifests.size();
    for (const fs::directory_entry& entry : fs::directory_iterator(directory_ + "/backups")) {
        const std::string name = entry.path().filename().string();
        // The first seven characters are enough for the number, so "000007.index" and
        // "000007.g2.index" both give 7. The length test comes first to keep name[6] within the
        // string.
        const std::optional<uint64_t> number =
            name.size() > 7 && name[6] == '.' && name.ends_with(".index") ? NumberOf(name.substr(0, 7), ".")
                                                                          : std::nullopt;
        if (name.ends_with(".tmp")) {
            remove(entry.path());
        } else if (number && (!manifests.count(*number) || (readable.count(*number) && !indexes.count(name)))) {
            remove(entry.path());  // of an interrupted backup, or replaced by a prune's merge
        }
    }
    for (const fs::directory_entry& entry : fs::directory_iterator(PackDirectory())) {
        const std::string name = entry.path().filename().string();
        if (name.ends_with(".partial") || name.ends_with(".tmp")) {
            remove(entry.path());
        } else if (allReadable && name.ends_with(".pack") && !referenced.count(name.substr(0, name.size() - 5))) {
            remove(entry.path());
        }
    }
    // The removals are synced before the pending list goes, so after a crash the list is not
    // missing while files it names are back.
    if (!removed.empty()) {
        SyncDirectory(directory_ + "/backups");
        SyncDirectory(PackDirectory());
    }
    // What an interrupted prune was about to remove is gone now.
    if (allReadable && fs::exists(PendingPath())) {
        remove(PendingPath());
        SyncDirectory(directory_);
    }
    return removed;
}

}  // namespace agent
