// damaged.blobs: a header line, a line "blob PACK OFFSET" per damaged blob and "backup N" per
// backup referring to one, and a last line with the SHA-256 of everything before it.
#include "agent/damaged_blobs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <sstream>

#include "agent/block_reader.h"
#include "agent/content_hash.h"
#include "agent/durable_file.h"

namespace agent {

namespace {

// Keeps the list of damaged blobs and affected backups as a checksummed text file in the
// repository's folder. ReadDamagedBlobs checks header and checksum before it parses a line;
// RecordDamagedBlobs reads the list, merges in what was found and rewrites the whole file. The
// merge runs under an exclusive lock, while plain readers take none and rely on the atomic rename
// to see either the old list or the new one.
constexpr char kHeader[] = "druvel damaged blobs 1\n";
constexpr char kChecksumPrefix[] = "sha256 ";

}  // namespace

std::string DamagedBlobsPath(const Repository& repository) { return repository.Directory() + "/damaged.blobs"; }

DamagedBlobs ReadDamagedBlobs(const Repository& repository) {
    const std::string path = DamagedBlobsPath(repository);
    // Only a missing file counts as an empty list; another failure of access falls through to
    // ReadWholeFile.
    if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT) return {};
    const std::string text = ReadWholeFile(path);
    const size_t last = text.rfind(kChecksumPrefix);
    const std::string body = last == std::string::npos ? std::string() : text.substr(0, last);
    if (last == std::string::npos || text.compare(0, sizeof(kHeader) - 1, kHeader) != 0 ||
        text.substr(last + sizeof(kChecksumPrefix) - 1) != HashOf(body.data(), body.size()).Hex() + "\n") {
        throw AgentError(path + ": damaged (its checksum does not match)");
    }
    DamagedBlobs damaged;
    // The offset is within the body: the header matched and does not contain the checksum prefix,
    // so the prefix was found after it.
    std::istringstream lines(body.substr(sizeof(kHeader) - 1));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string kind;
        BlobPlace place;
        uint64_t backup = 0;
        // eof after the number shows that nothing follows it: "blob p1 4096" passes, while "blob
        // p1 4096 x" drops through to the throw.
        if (fields >> kind && kind == "blob" && fields >> place.first >> place.second && fields.eof()) {
            damaged.Places.insert(place);
        } else if (kind == "backup" && fields >> backup && fields.eof()) {
            damaged.Backups.insert(backup);
        } else {
            throw AgentError(path + ": a line names no blob or backup: " + line);
        }
    }
    return damaged;
}

bool RecordDamagedBlobs(const Repository& repository, const DamagedBlobs& found) {
    // What the file records; nullopt when it is damaged.
    auto recorded = [&]() -> std::optional<DamagedBlobs> {
        try {
            return ReadDamagedBlobs(repository);
        } catch (const AgentError&) {
            return std::nullopt;
        }
    };
    const std::optional<DamagedBlobs> before = recorded();
    // std::includes needs sorted ranges, which std::set provides. An empty find is included in any
    // list, so it writes nothing to a sound or missing file.
    if (before && std::includes(before->Places.begin(), before->Places.end(), found.Places.begin(), found.Places.end()) &&
        std::includes(before->Backups.begin(), before->Backups.end(), found.Backups.begin(), found.Backups.end())) {
        return false;
    }
    // Readers of one repository may verify at once: their additions are made one after another.
    const std::string path = DamagedBlobsPath(repository);
    // The lock has a file of its own because the rename puts a new file in place of damaged.blobs,
    // and a lock on the old one would not hold back whoever opens the new one. Closing the handle
    // on return releases it.
    FileHandle guard(path + ".lock", O_RDWR | O_CREAT, 0600);
    if (::flock(guard.Fd(), LOCK_EX) != 0) FailErrno("cannot lock", guard.Path());
    // Read again under the lock: another recorder may have added entries since the first read, and
    // merging into those older contents would drop them.
    const std::optional<DamagedBlobs> current = recorded();
    const bool listDamaged = !current;
    DamagedBlobs all = current.value_or(DamagedBlobs{});
    all.Places.insert(found.Places.begin(), found.Places.end());
    all.Backups.insert(found.Backups.begin(), found.Backups.end());
    std::string body = kHeader;
    for (const BlobPlace& place : all.Places) body += "blob " + place.first + " " + std::to_string(place.second) + "\n";
    for (uint64_t backup : all.Backups) body += "backup " + std::to_string(backup) + "\n";
    WriteFileAtomically(path, body + kChecksumPrefix + HashOf(body.data(), body.size()).Hex() + "\n");
    return listDamaged;
}

}  // namespace agent
