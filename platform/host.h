// The narrow boundary to the host operating system: files (sparse images, atomic replacement),
// directories, text conversion and clocks. Everything above the platform reaches the host's files
// only through here; threads and locks come from the C++ standard library.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/nt_types.h"

// An open host file addressed by offset (no shared position), safe for concurrent use.
class HostFile {
public:
    HostFile() = default;
    ~HostFile();
    HostFile(HostFile&& other) noexcept;
    HostFile& operator=(HostFile&& other) noexcept;
    HostFile(const HostFile&) = delete;
    HostFile& operator=(const HostFile&) = delete;

    // Opens an existing file, or creates it empty when create is true. False on failure.
    bool Open(const std::string& path, bool create);
    void Close();
    bool IsOpen() const { return fd_ >= 0; }

    // Whole transfers: false when the host refuses or transfers less (reads past the end of a
    // file return zeros, as for the holes of a sparse file).
    bool ReadAt(uint64_t offset, void* buffer, size_t length) const;
    bool WriteAt(uint64_t offset, const void* buffer, size_t length) const;
    // Sets the size; growing leaves a hole (sparse) that reads as zeros.
    bool Resize(uint64_t size) const;
    // The stretch of the file that starts at offset: *data false for a hole (or past the end),
    // which reads as zeros; true where the host may hold data (a file system without holes: all
    // of it). *length is its length, at most maxLength. False when the host refuses.
    bool Extent(uint64_t offset, uint64_t maxLength, bool* data, uint64_t* length) const;
    uint64_t Size() const;
    bool Flush() const;

private:
    int fd_ = -1;
};

bool HostFileExists(const std::string& path);
bool HostIsDirectory(const std::string& path);
// TRUE for a directory that holds no entry.
bool HostIsEmptyDirectory(const std::string& path);
bool HostMakeDirectories(const std::string& path);
// Creates a fresh directory below the system's temporary directory ("prefix-XXXXXX").
std::string HostMakeTempDirectory(const std::string& prefix);
// Deletes a directory and everything below it.
void HostRemoveTree(const std::string& path);
bool HostReadFile(const std::string& path, std::string* contents);
// Replaces the file's contents atomically: a temporary file beside it, flushed, then renamed
// over it and the folder synced, so a reader (or a crash, or a power loss once it returned) sees
// either the old or the new contents.
bool HostWriteFileAtomically(const std::string& path, const std::string& contents);

// Runs a program (argv[0] looked up in PATH) with its standard input empty, collecting its standard
// output and error together in *output. Waits at most timeoutMilliseconds; a program still running
// then is killed. True when it ran to its end; *exitCode gets its exit status (-1 when killed).
bool HostRunProcess(const std::vector<std::string>& argv, int timeoutMilliseconds, std::string* output,
                    int* exitCode);

// Monotonic time in nanoseconds.
uint64_t HostNowNanoseconds();

// Sleeps while *word holds expected, for at most timeoutNs (or until a wake; spurious returns
// happen): the primitive under kernel events. A wake of a word nobody waits on does nothing, and
// it reads nothing at that address, so the word may already be gone.
void HostWaitOnWord(const volatile uint32_t* word, uint32_t expected, uint64_t timeoutNs);
void HostWakeWordWaiters(const volatile uint32_t* word);

// UTF-16 <-> UTF-8, for names that cross into host paths, logs and test messages.
std::string HostNarrow(const std::u16string& text);
std::u16string HostWiden(const std::string& text);
