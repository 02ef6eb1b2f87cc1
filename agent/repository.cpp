// Repository of backups: manifests, block files, and their durable writing.
#include "agent/repository.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/block_reader.h"

namespace fs = std::filesystem;

namespace agent {

namespace {

constexpr int kFormatVersion = 1;

[[noreturn]] void FailErrno(const std::string& what, const std::string& path) {
    throw AgentError(what + " " + path + ": " + std::strerror(errno));
}

std::string Numbered(uint64_t number) {
    char text[32];
    snprintf(text, sizeof(text), "%06llu", (unsigned long long)number);
    return text;
}

void WriteAll(int fd, const void* data, size_t length, const std::string& path) {
    const char* bytes = static_cast<const char*>(data);
    while (length > 0) {
        ssize_t written = ::write(fd, bytes, length);
        if (written < 0) {
            if (errno == EINTR) continue;
            FailErrno("cannot write", path);
        }
        bytes += written;
        length -= (size_t)written;
    }
}

void SyncPath(const std::string& path, bool wholeFileSystem = false) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) FailErrno("cannot open", path);
    int result = wholeFileSystem ? ::syncfs(fd) : ::fsync(fd);
    int error = errno;
    ::close(fd);
    errno = error;
    if (result != 0) FailErrno("cannot sync", path);
}

std::string UtcNow() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char text[32];
    std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

template <typename T>
T Field(const nlohmann::json& json, const char* name) {
    if (!json.contains(name)) throw AgentError(std::string("manifest lacks \"") + name + "\"");
    try {
        return json.at(name).get<T>();
    } catch (const nlohmann::json::exception&) {
        throw AgentError(std::string("manifest field \"") + name + "\" has the wrong type");
    }
}

// SHA-256 fetched once and a digest context per thread: a one-shot digest looks the algorithm up
// and allocates a context for every block.
class Sha256Context {
public:
    Sha256Context() : algorithm_(EVP_MD_fetch(nullptr, "SHA256", nullptr)), context_(EVP_MD_CTX_new()) {}
    ~Sha256Context() {
        EVP_MD_CTX_free(context_);
        EVP_MD_free(algorithm_);
    }
    Sha256Context(const Sha256Context&) = delete;
    Sha256Context& operator=(const Sha256Context&) = delete;

    bool Digest(const void* data, size_t length, unsigned char* digest, unsigned int* digestLength) {
        return algorithm_ != nullptr && context_ != nullptr && EVP_DigestInit_ex(context_, algorithm_, nullptr) == 1 &&
               EVP_DigestUpdate(context_, data, length) == 1 && EVP_DigestFinal_ex(context_, digest, digestLength) == 1;
    }

private:
    EVP_MD* algorithm_;
    EVP_MD_CTX* context_;
};

}  // namespace

std::string BlockChecksum(const void* data, size_t length) {
    thread_local Sha256Context sha256;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (!sha256.Digest(data, length, digest, &digestLength)) {
        throw AgentError("cannot compute a SHA-256 checksum");
    }
    static const char hex[] = "0123456789abcdef";
    std::string text(2 * digestLength, '0');
    for (unsigned int i = 0; i < digestLength; ++i) {
        text[2 * i] = hex[digest[i] >> 4];
        text[2 * i + 1] = hex[digest[i] & 15];
    }
    return text;
}

uint64_t Manifest::BlockLength(uint64_t index) const {
    uint64_t start = index * BlockSize;
    return start >= VolumeSize ? 0 : std::min<uint64_t>(BlockSize, VolumeSize - start);
}

uint64_t Manifest::BytesCopied() const {
    uint64_t bytes = 0;
    for (const StoredBlock& block : Blocks) bytes += BlockLength(block.Index);
    return bytes;
}

nlohmann::json Manifest::ToJson() const {
    nlohmann::json blocks = nlohmann::json::array();
    for (const StoredBlock& block : Blocks) {
        blocks.push_back({{"index", block.Index}, {"sha256", block.Checksum}, {"file", block.File}});
    }
    return {{"format", kFormatVersion},
            {"backup", Number},
            {"volume", VolumeName},
            {"volume_size", VolumeSize},
            {"block_size", BlockSize},
            {"parent", Parent ? nlohmann::json(*Parent) : nlohmann::json(nullptr)},
            {"snapshot_guid", SnapshotGuid},
            {"full", Full},
            {"full_reason", Full ? nlohmann::json(FullReason) : nlohmann::json(nullptr)},
            {"created", Created},
            {"blocks", blocks}};
}

Manifest Manifest::FromJson(const nlohmann::json& json) {
    if (!json.is_object()) throw AgentError("manifest is not a JSON object");
    if (Field<int>(json, "format") != kFormatVersion) throw AgentError("manifest has an unknown format");
    Manifest manifest;
    manifest.Number = Field<uint64_t>(json, "backup");
    manifest.VolumeName = Field<std::string>(json, "volume");
    manifest.VolumeSize = Field<uint64_t>(json, "volume_size");
    manifest.BlockSize = Field<uint32_t>(json, "block_size");
    if (manifest.BlockSize == 0 || (manifest.BlockSize & (manifest.BlockSize - 1)) != 0) {
        throw AgentError("manifest block size is not a power of two");
    }
    if (!json.contains("parent") || !json.at("parent").is_null()) manifest.Parent = Field<uint64_t>(json, "parent");
    manifest.SnapshotGuid = Field<std::string>(json, "snapshot_guid");
    manifest.Full = Field<bool>(json, "full");
    if (manifest.Full) manifest.FullReason = Field<std::string>(json, "full_reason");
    manifest.Created = Field<std::string>(json, "created");
    const nlohmann::json& blocks = json.contains("blocks") ? json.at("blocks") : nlohmann::json();
    if (!blocks.is_array()) throw AgentError("manifest lacks its block list");
    for (const nlohmann::json& entry : blocks) {
        StoredBlock block{Field<uint64_t>(entry, "index"), Field<std::string>(entry, "sha256"),
                          Field<uint64_t>(entry, "file")};
        if (block.Index >= manifest.VolumeBlocks()) throw AgentError("manifest names a block beyond the volume");
        if (block.File > block.Index) {
            throw AgentError("manifest puts block " + std::to_string(block.Index) + " in the file of block " +
                             std::to_string(block.File));
        }
        manifest.Blocks.push_back(block);
    }
    return manifest;
}

Repository::Repository(std::string directory) : directory_(std::move(directory)) {
    std::error_code error;
    fs::create_directories(directory_ + "/manifests", error);
    if (!error) fs::create_directories(directory_ + "/blocks", error);
    if (error) throw AgentError("cannot create the repository " + directory_ + ": " + error.message());
}

std::string Repository::ManifestPath(uint64_t number) const {
    return directory_ + "/manifests/" + Numbered(number) + ".json";
}
std::string Repository::BlockFolder(uint64_t number) const { return directory_ + "/blocks/" + Numbered(number); }
std::string Repository::BlockPath(uint64_t number, uint64_t file) const {
    return BlockFolder(number) + "/" + std::to_string(file) + ".blk";
}

std::vector<uint64_t> Repository::Backups() const {
    std::vector<uint64_t> numbers;
    for (const fs::directory_entry& entry : fs::directory_iterator(directory_ + "/manifests")) {
        const std::string name = entry.path().filename().string();
        if (name.size() == 11 && name.ends_with(".json") && name.find_first_not_of("0123456789") == 6) {
            numbers.push_back(std::stoull(name.substr(0, 6)));
        }
    }
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

Manifest Repository::Load(uint64_t number) const {
    const std::string path = ManifestPath(number);
    std::ifstream in(path);
    if (!in) throw AgentError("backup " + std::to_string(number) + ": no manifest " + path);
    try {
        Manifest manifest = Manifest::FromJson(nlohmann::json::parse(in));
        if (manifest.Number != number) throw AgentError("manifest carries the number " + std::to_string(manifest.Number));
        return manifest;
    } catch (const nlohmann::json::exception& error) {
        throw AgentError("backup " + std::to_string(number) + ": manifest is not valid JSON: " + error.what());
    } catch (const AgentError& error) {
        throw AgentError("backup " + std::to_string(number) + ": " + error.what());
    }
}

std::optional<Manifest> Repository::Latest() const {
    std::vector<uint64_t> numbers = Backups();
    if (numbers.empty()) return std::nullopt;
    return Load(numbers.back());
}

std::vector<Manifest> Repository::Chain(uint64_t number) const {
    std::vector<Manifest> chain{Load(number)};
    while (!chain.back().Full) {
        const Manifest& child = chain.back();
        const std::string name = "backup " + std::to_string(child.Number);
        if (!child.Parent || *child.Parent >= child.Number) {
            throw AgentError(name + ": an incremental backup without an earlier parent");
        }
        Manifest parent = Load(*child.Parent);
        if (parent.VolumeName != child.VolumeName || parent.VolumeSize != child.VolumeSize ||
            parent.BlockSize != child.BlockSize) {
            throw AgentError(name + ": parent backup " + std::to_string(parent.Number) +
                             " is of another volume, size or block size");
        }
        chain.push_back(std::move(parent));
    }
    std::reverse(chain.begin(), chain.end());
    return chain;
}

void WriteFileAtomically(const std::string& path, const std::string& contents) {
    const std::string temporary = path + ".tmp";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) FailErrno("cannot create", temporary);
    try {
        WriteAll(fd, contents.data(), contents.size(), temporary);
        if (::fsync(fd) != 0) FailErrno("cannot sync", temporary);
    } catch (...) {
        ::close(fd);
        ::unlink(temporary.c_str());
        throw;
    }
    ::close(fd);
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        int error = errno;
        ::unlink(temporary.c_str());
        errno = error;
        FailErrno("cannot rename into", path);
    }
    SyncPath(fs::path(path).parent_path().string());
}

BackupWriter::BackupWriter(const Repository& repository, Manifest header)
    : repository_(repository), manifest_(std::move(header)) {
    std::vector<uint64_t> numbers = repository_.Backups();
    manifest_.Number = numbers.empty() ? 1 : numbers.back() + 1;
    manifest_.Blocks.clear();
    if (manifest_.Created.empty()) manifest_.Created = UtcNow();
    // Blocks left by an interrupted backup of the same number never had a manifest.
    std::error_code error;
    fs::remove_all(repository_.BlockFolder(manifest_.Number), error);
    fs::create_directories(repository_.BlockFolder(manifest_.Number), error);
    if (error) throw AgentError("cannot create " + repository_.BlockFolder(manifest_.Number) + ": " + error.message());
}

BackupWriter::~BackupWriter() {
    if (!committed_) {
        std::error_code error;
        fs::remove_all(repository_.BlockFolder(manifest_.Number), error);
    }
}

void BackupWriter::AddBlocks(uint64_t first, const void* data, size_t length) {
    const std::string path = repository_.BlockPath(manifest_.Number, first);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) FailErrno("cannot create", path);
    try {
        WriteAll(fd, data, length, path);
    } catch (...) {
        ::close(fd);
        throw;
    }
    if (::close(fd) != 0) FailErrno("cannot close", path);
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    for (size_t at = 0; at < length; at += manifest_.BlockSize) {
        const size_t blockLength = std::min<size_t>(manifest_.BlockSize, length - at);
        manifest_.Blocks.push_back({first + at / manifest_.BlockSize, BlockChecksum(bytes + at, blockLength), first});
    }
}

void BackupWriter::AddZeroBlocks(uint64_t first, uint64_t count) {
    const uint64_t perFile = std::max<uint64_t>(1, (1u << 20) / manifest_.BlockSize);
    const std::vector<uint8_t> zeros(perFile * manifest_.BlockSize, 0);
    for (uint64_t block = first; block < first + count; block += perFile) {
        const uint64_t blocks = std::min(perFile, first + count - block);
        const uint64_t end = std::min(manifest_.VolumeSize, (block + blocks) * manifest_.BlockSize);
        AddBlocks(block, zeros.data(), end - block * manifest_.BlockSize);
    }
}

Manifest BackupWriter::Commit() {
    // One sync of the file system holding the block files, then their folder, then the manifest.
    const std::string folder = repository_.BlockFolder(manifest_.Number);
    SyncPath(folder, true);
    SyncPath(folder);
    SyncPath(fs::path(folder).parent_path().string());
    WriteFileAtomically(repository_.ManifestPath(manifest_.Number), manifest_.ToJson().dump(1) + "\n");
    committed_ = true;
    return manifest_;
}

}  // namespace agent
