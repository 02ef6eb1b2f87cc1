// The NTFS file system inside a backup, read with libntfs-3g straight from the backup's blocks
// (no restore, no mount, no privileges): folder listings and files copied out to the host.
// libntfs-3g's headers clash with the platform's Windows names, so only ntfs_backup.cpp includes
// them. One volume is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agent/block_reader.h"

namespace agent {

// A path inside the volume as its names: "/" or "\" separate them, empty names are skipped.
// Throws AgentError for "." or "..", which would leave the folder they name.
std::vector<std::string> VolumePathNames(const std::string& path);

struct NtfsTimes {
    int64_t Created = 0;  // nanoseconds since 1970-01-01 UTC
    int64_t Modified = 0;
    int64_t Accessed = 0;
};

struct NtfsEntry {
    std::string Name;  // UTF-8; empty for the root
    bool Directory = false;
    uint64_t Size = 0;        // of the unnamed data stream; 0 for a folder
    uint32_t Attributes = 0;  // FILE_ATTRIBUTE_* of the standard information
    NtfsTimes Times;
    std::vector<std::string> Streams;  // names of the alternate data streams
};

// What an extraction did, and what it left out with the reason (by volume path).
struct ExtractReport {
    uint64_t Files = 0;
    uint64_t Folders = 0;
    uint64_t Bytes = 0;
    struct Skipped {
        std::string Path;
        std::string Why;
    };
    std::vector<Skipped> NotCopied;       // files or folders left out
    std::vector<Skipped> StreamsNotCopied;  // alternate data streams of copied files
};

class NtfsBackupVolume {
public:
    // Mounts the NTFS on the device read-only (the device must outlive the volume). Throws
    // AgentError when the device holds no NTFS that libntfs-3g can read.
    explicit NtfsBackupVolume(BlockReader& device, const std::string& name);
    ~NtfsBackupVolume();
    NtfsBackupVolume(const NtfsBackupVolume&) = delete;
    NtfsBackupVolume& operator=(const NtfsBackupVolume&) = delete;

    // The entry at path; throws AgentError when there is none.
    NtfsEntry Stat(const std::string& path);
    // The entries of the folder at path sorted by name, the file system's own files left out; a
    // file's own entry for a file.
    std::vector<NtfsEntry> List(const std::string& path);
    // Copies the file or folder (with everything below it) at path to `to`/path: content, size,
    // holes as holes, modification and access times. Never writes outside `to`: host folders are
    // entered without following links, files are created new (an existing one is left and
    // reported). Names the host cannot hold, reparse points, encrypted files and alternate data
    // streams are reported, not copied. Throws AgentError when path is missing or `to` cannot
    // be written.
    void Extract(const std::string& path, const std::string& to, ExtractReport* report);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace agent
