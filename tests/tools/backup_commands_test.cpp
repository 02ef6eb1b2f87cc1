// druvel-agent's commands on what a repository holds, run as a user runs them: a backup served
// over NBD to several clients at once and to the standard block tools, equal to its restore, with
// its zero ranges reported; the stop on a signal; files listed and copied out of an NTFS backup;
// the picture of a chain; prune's decisions; the usage mistakes, each exit code 2.
#include <fcntl.h>
#include <libnbd.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "agent/repository.h"
#include "agent/restore.h"
#include "platform/host.h"
#include "tests/support/child_process.h"
#include "tests/support/druvel_test.h"

// Runs the druvel-agent binary as a child process on small repositories and compares its exit
// codes, output and files with data the test already holds. Store writes those repositories in
// this process through agent::BackupWriter, so a command is tested against backups whose content
// is known block by block. Commands that end by themselves go through RunAgent, while serve, which
// runs until a signal comes, is held by ServeProcess. A serving test must take the URI from
// FirstLine before a client can connect, and calls Stop last.
extern char** environ;

namespace {

// Manifest block size and the unit of the block numbers in these tests: block 150 starts at byte
// 150 * 4096 = 614400.
constexpr uint32_t kBlock = 4096;
constexpr uint64_t kBlocks = 2048;  // an 8 MiB volume
// Store puts its backups under this one name, so they follow each other in one chain, and prune is
// given the same string to pick that chain.
const std::string kVolume = "\\\\?\\Volume{27270001-0000-4000-8000-000000000027}";

std::string Agent() { return std::string(DRUVEL_TOOLS_DIR) + "/druvel-agent"; }

// The arguments are taken by value because the program's path is inserted in front of them as
// argv[0].
ProcessResult RunAgent(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), Agent());
    return RunProcess(arguments, 120);
}

// druvel-agent serve as a background process: its first line of output, then a signal.
class ServeProcess {
public:
    explicit ServeProcess(const std::vector<std::string>& arguments) {
        // With O_CLOEXEC, neither end leaks into this child or into the tools the test starts
        // while serve is running. The copy that dup2 makes as the child's stdout does not carry
        // the flag and so survives the exec.
        if (pipe2(pipe_, O_CLOEXEC) != 0) return;
        std::vector<std::string> all{Agent(), "serve"};
        all.insert(all.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        // argv points into the strings of `all`, so `all` must not change from here until the
        // spawn.
        for (std::string& argument : all) argv.push_back(argument.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Just stdout is redirected, so the server's error messages still appear in the test's own
        // stderr.
        posix_spawn_file_actions_adddup2(&actions, pipe_[1], STDOUT_FILENO);
        std::vector<std::string> variables;
        // The environment is copied so that variables can be added for the child without changing
        // this process or the tools it runs later.
        for (char** variable = environ; *variable; ++variable) variables.push_back(*variable);
#ifdef DRUVEL_SERVICE_PRELOAD
        // A sanitizer build: nbdkit, which serve runs, loads an instrumented plugin.
        variables.push_back("LD_PRELOAD=" DRUVEL_SERVICE_PRELOAD);
        variables.push_back("ASAN_OPTIONS=detect_leaks=0");
#endif
        // Pointers are taken only after the last push_back, since a growing vector moves its
        // strings and would leave earlier pointers dangling.
        std::vector<char*> envp;
        for (std::string& variable : variables) envp.push_back(variable.data());
        envp.push_back(nullptr);
        // posix_spawn returns an error number, not -1, and leaves pid_ undefined on failure. It is
        // reset to -1 so that the destructor has nothing to kill.
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        // The parent must drop its write end: otherwise read would never see the end of the stream
        // when the child dies early, and FirstLine would wait out its full 30 s.
        close(pipe_[1]);
    }
    ~ServeProcess() {
        // pid_ is positive only while the child has not been reaped, for instance when an ASSERT
        // left the test before Stop. The blocking waitpid after SIGKILL leaves no zombie behind.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(pipe_[0]);
    }
    // The first line it prints (without its newline); "" when none comes within 30 s.
    std::string FirstLine() {
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        char c = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            // Polling in steps of 100 ms lets the loop look at the deadline even when the server
            // prints nothing.
            pollfd poller{pipe_[0], POLLIN, 0};
            if (poll(&poller, 1, 100) <= 0) continue;
            // Reading one byte at a time stops exactly at the newline. When the child closes its
            // output first, read gives 0 and the text so far is returned at once.
            if (read(pipe_[0], &c, 1) != 1 || c == '\n') return line;
            line += c;
        }
        return "";
    }
    // Sends the signal and waits (at most 20 s) for the exit code; -1 when it did not end.
    int Stop(int signal) {
        kill(pid_, signal);
        int status = 0;
        // 2000 rounds of 10 ms make the 20 s.
        for (int i = 0; i < 2000; ++i) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                // The process is reaped, so its number may be given to another one. Clearing pid_
                // keeps the destructor from signalling that one.
                pid_ = -1;
                // Death by a signal is told apart from an exit as a shell does it: an unhandled
                // SIGTERM (15) gives 143, so a result of 0 means the process ended itself in an
                // orderly way.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

private:
    int pipe_[2] = {-1, -1};
    pid_t pid_ = -1;
};

// Gives each test its own temporary directory, which holds the repository, restored images and
// extracted files. The base class is set up first and torn down last, so the directory lives
// entirely within its time.
class BackupCommandsTest : public DruvelTest {
protected:
    void SetUp() override {
        DruvelTest::SetUp();
        dir_ = HostMakeTempDirectory("druvel-backup-commands");
        // Just the path is chosen here. Nothing is created at it, and Store copes with a
        // repository that does not exist yet.
        repo_ = dir_ + "/repo";
    }
    void TearDown() override {
        HostRemoveTree(dir_);
        DruvelTest::TearDown();
    }

    // Stores a backup of the volume image (whole blocks): every block for a full one, else the
    // blocks given.
    void Store(const std::string& image, const std::string& created, const std::vector<uint64_t>& changed = {}) {
        // `image` is the whole volume as it stands at this backup, even for an incremental. An
        // empty `changed` means a full backup, so an incremental without changed blocks cannot be
        // made with this helper.
        agent::Repository repository(repo_);
        agent::Manifest header;
        header.VolumeName = kVolume;
        header.VolumeSize = image.size();
        header.BlockSize = kBlock;
        // The count of stored backups makes each GUID different, and adding it to 100000000000
        // keeps the last group at twelve digits: the first backup gets ...100000000000, the third
        // ...100000000002.
        header.SnapshotGuid = "{27270000-0000-4000-8000-" + std::to_string(100000000000 + (repository.Exists() ? repository.Backups().size() : 0)) + "}";
        header.Created = created;
        header.Full = changed.empty();
        if (header.Full) header.FullReason = "first snapshot";
        // The parent is the newest stored backup, so a full one has to be stored before the first
        // incremental.
        if (!header.Full) header.Parent = repository.Backups().back();
        agent::BackupWriter writer(repository, header);
        if (header.Full) {
            writer.AddBlocks(0, image.data(), image.size());
        } else {
            // AddBlocks takes a block number but a length in bytes, so the source pointer is
            // scaled by the block size and one block is added per call.
            for (uint64_t block : changed) writer.AddBlocks(block, image.data() + block * kBlock, kBlock);
        }
        writer.Commit();
    }

    // Restores through the library in this process, which gives a reference image that does not
    // depend on the serve command.
    std::string Restored(uint64_t backup) {
        agent::Repository repository(repo_);
        agent::RestoreBackup(repository, backup, dir_ + "/restored.img");
        std::string image;
        EXPECT_TRUE(HostReadFile(dir_ + "/restored.img", &image));
        return image;
    }

    std::string dir_;
    std::string repo_;
};

// The generator is passed by reference, so later calls continue its sequence and give fresh data,
// while the tests' fixed seeds make each run the same. A random block of 4096 bytes is practically
// never all zero, so the zero blocks are those a test writes itself.
std::string RandomBlocks(std::mt19937_64& random, size_t blocks) {
    std::string data(blocks * kBlock, '\0');
    for (char& byte : data) byte = (char)random();
    return data;
}

// Reads the whole export through libnbd in 64 KiB requests, from `start` on and around.
std::string ReadExport(const std::string& uri, uint64_t start, std::string* error) {
    // Every call has its own handle and so its own connection. Errors go back as text, which lets
    // the test name the client they belong to.
    struct nbd_handle* nbd = nbd_create();
    std::string image;
    if (nbd == nullptr || nbd_connect_uri(nbd, uri.c_str()) != 0) {
        *error = nbd_get_error() ? nbd_get_error() : "nbd_create";
    } else {
        const int64_t size = nbd_get_size(nbd);
        image.assign((size_t)size, '\0');
        constexpr uint64_t kRequest = 64 * 1024;
        // The reads wrap around at the end: with 8 MiB and a start of 6 MiB, 32 requests reach the
        // end and the other 96 begin again at 0. Size and start must be multiples of 64 KiB, or a
        // request would run over the end of the export.
        for (uint64_t done = 0; done < (uint64_t)size; done += kRequest) {
            const uint64_t offset = (start + done) % (uint64_t)size;
            if (nbd_pread(nbd, image.data() + offset, kRequest, offset, 0) != 0) {
                *error = nbd_get_error();
                break;
            }
        }
        if (nbd_is_read_only(nbd) != 1) *error = "the export is writable";
        nbd_shutdown(nbd, 0);
    }
    // The handle exists even when the connection failed, so it is closed on both paths.
    if (nbd) nbd_close(nbd);
    return image;
}

TEST_F(BackupCommandsTest, Serve_FourClientsAndTheBlockTools_ByteEqualToARestoreZeroRangesAsHoles) {
    // A full backup with zero ranges; an incremental that fills one of them and zeroes data.
    std::mt19937_64 random(27);
    std::string image = RandomBlocks(random, kBlocks);
    // Blocks 100-299 and the last 24, 2024-2047, are zero in the full backup.
    std::fill(image.begin() + 100 * kBlock, image.begin() + 300 * kBlock, '\0');
    std::fill(image.end() - 24 * kBlock, image.end(), '\0');
    Store(image, "2027-01-01T10:00:00Z");
    std::vector<uint64_t> changed;
    // The incremental fills blocks 150-159 and zeroes 500-509. Backup 2 must therefore show zeros
    // at 100-149, 160-299, 500-509 and 2024-2047, which takes both backups of the chain to work
    // out.
    for (uint64_t block = 150; block < 160; ++block) changed.push_back(block);
    for (uint64_t block = 500; block < 510; ++block) changed.push_back(block);
    const std::string fresh = RandomBlocks(random, 10);
    std::copy(fresh.begin(), fresh.end(), image.begin() + 150 * kBlock);
    std::fill(image.begin() + 500 * kBlock, image.begin() + 510 * kBlock, '\0');
    Store(image, "2027-01-02T10:00:00Z", changed);
    const std::string restored = Restored(2);
    // The restore is checked against the known image first, since it is the reference for
    // everything served below. Comparing inside ASSERT_TRUE avoids printing 8 MiB of bytes on a
    // mismatch.
    ASSERT_TRUE(restored == image);

    struct Mode {
        const char* Name;
        std::vector<std::string> Arguments;
        const char* UriStart;
        int Signal;
    };
    // Each way of listening is paired with another stop signal, so both are covered in two rounds.
    // The port is given as 0, and the clients use the one in the printed URI.
    const Mode modes[] = {{"unix socket", {}, "nbd+unix:///?socket=", SIGTERM},
                          {"tcp on the loopback", {"--tcp", "0"}, "nbd://127.0.0.1:", SIGINT}};
    for (const Mode& mode : modes) {
        SCOPED_TRACE(mode.Name);
        std::vector<std::string> arguments{"--repo", repo_, "--backup", "2"};
        arguments.insert(arguments.end(), mode.Arguments.begin(), mode.Arguments.end());
        ServeProcess serve(arguments);
        const std::string uri = serve.FirstLine();
        // rfind from position 0 tests for a prefix, and it also fails on the empty line of a
        // server that did not start.
        ASSERT_EQ(uri.rfind(mode.UriStart, 0), 0u) << uri;

        std::vector<std::string> images(4), errors(4);
        std::vector<std::thread> clients;
        // The clients start at 0, 2, 4 and 6 MiB, so they ask for different parts at the same
        // time. Each thread writes only its own element of vectors that are already full size, so
        // no lock is needed; `i` is captured by value because the loop changes it.
        for (size_t i = 0; i < 4; ++i) {
            clients.emplace_back([&, i] { images[i] = ReadExport(uri, i * image.size() / 4, &errors[i]); });
        }
        for (std::thread& client : clients) client.join();
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(errors[i], "") << "client " << i;
            EXPECT_TRUE(images[i] == restored) << "client " << i << " read another image";
        }

        // Block status: exactly the zero blocks are holes that read as zeros.
        ProcessResult map = RunProcess({"nbdinfo", "--map", "--json", uri}, 60);
        ASSERT_EQ(map.ExitCode, 0) << map.Output;
        // One letter per byte of the volume: 'd' for data until an extent marks it 'z'. Type 3
        // joins the NBD flags for a hole (1) and for reading as zeros (2).
        std::string zeros(image.size(), 'd');
        for (const nlohmann::json& extent : nlohmann::json::parse(map.Output)) {
            if (extent["type"].get<int>() == 3) {
                std::fill_n(zeros.begin() + extent["offset"].get<uint64_t>(), extent["length"].get<uint64_t>(), 'z');
            }
        }
        for (uint64_t block = 0; block < kBlocks; ++block) {
            // The search finds the first non-zero byte from the block's start; at or past the next
            // block, the block is zero. For block 120 it runs on to about byte 614400 (block 150),
            // beyond 495616. In the zero tail it gives npos, which is larger than any offset.
            const bool zero = image.find_first_not_of('\0', block * kBlock) >= (block + 1) * kBlock;
            ASSERT_EQ(zeros[block * kBlock] == 'z', zero) << "block " << block;
        }

        for (const std::vector<std::string>& copy :
             {std::vector<std::string>{"nbdcopy", uri, dir_ + "/copy.img"},
              std::vector<std::string>{"qemu-img", "convert", "-f", "raw", "-O", "raw", uri, dir_ + "/copy.img"}}) {
            SCOPED_TRACE(copy[0]);
            // A copy left by the tool or mode before would let a tool that wrote nothing pass.
            // Removing a file that is not there is no error.
            std::filesystem::remove(dir_ + "/copy.img");
            ProcessResult run = RunProcess(copy, 120);
            ASSERT_EQ(run.ExitCode, 0) << run.Output;
            std::string copied;
            ASSERT_TRUE(HostReadFile(dir_ + "/copy.img", &copied));
            EXPECT_TRUE(copied == restored);
        }

        EXPECT_EQ(serve.Stop(mode.Signal), 0);
        // For the socket mode, the rest of the URI is the socket's path. Both the socket and the
        // folder around it must be gone after the stop.
        if (std::string(mode.UriStart).find("unix") != std::string::npos) {
            const std::string socket = uri.substr(std::strlen(mode.UriStart));
            EXPECT_FALSE(HostFileExists(socket));
            EXPECT_FALSE(HostFileExists(socket.substr(0, socket.rfind('/')))) << "its private folder stays";
        }
    }
}

TEST_F(BackupCommandsTest, LsAndExtract_FileOfAnNtfsBackup_ListedAndCopiedWithItsTime) {
    const std::string volume = dir_ + "/volume.img";
    // mkntfs formats this 16 MiB file in place of a device, which is what its -F is for. The size
    // is a whole number of blocks, as Store needs.
    ASSERT_TRUE(HostWriteFileAtomically(volume, std::string(16 << 20, '\0')));
    std::string notes;
    std::mt19937_64 random(5);
    // 70000 bytes are 17 whole blocks of 4096 (69632) and a part of another, so extract has to
    // join many blocks and cut the last one at the file's size.
    for (int i = 0; i < 70000; ++i) notes += (char)('a' + random() % 26);
    ASSERT_TRUE(HostWriteFileAtomically(dir_ + "/notes.txt", notes));
    for (const std::vector<std::string>& step :
         {std::vector<std::string>{"mkntfs", "-F", "-Q", "-q", volume},
          std::vector<std::string>{"ntfscp", "-q", volume, dir_ + "/notes.txt", "/notes.txt"}}) {
        ProcessResult run = RunProcess(step, 60);
        ASSERT_EQ(run.ExitCode, 0) << step[0] << ": " << run.Output;
    }
    std::string image;
    ASSERT_TRUE(HostReadFile(volume, &image));
    Store(image, "2027-01-01T10:00:00Z");

    ProcessResult ls = RunAgent({"ls", "--repo", repo_, "--backup", "1", "--json"});
    ASSERT_EQ(ls.ExitCode, 0) << ls.Output;
    const nlohmann::json listing = nlohmann::json::parse(ls.Output);
    // An NTFS root also holds system files such as $MFT, so a single entry shows that ls leaves
    // them out.
    ASSERT_EQ(listing["entries"].size(), 1u) << ls.Output;
    EXPECT_EQ(listing["entries"][0]["name"], "notes.txt");
    EXPECT_EQ(listing["entries"][0]["size"], notes.size());

    ProcessResult extract = RunAgent({"extract", "--repo", repo_, "--backup", "1", "\\notes.txt", "--to", dir_ + "/out"});
    ASSERT_EQ(extract.ExitCode, 0) << extract.Output;
    std::string copied;
    ASSERT_TRUE(HostReadFile(dir_ + "/out/notes.txt", &copied));
    EXPECT_TRUE(copied == notes);
    struct stat status {};
    ASSERT_EQ(stat((dir_ + "/out/notes.txt").c_str(), &status), 0);
    // The copy's time is compared in nanoseconds with what ls reported, so the two commands must
    // agree exactly. The cast comes before the multiplication to keep it in 64 bits.
    EXPECT_EQ((int64_t)status.st_mtim.tv_sec * 1000000000 + status.st_mtim.tv_nsec,
              listing["entries"][0]["modified_ns"].get<int64_t>());
}

// Five backups over four days: what keep-last and keep-daily choose, shown by prune and by the
// picture of chain.
TEST_F(BackupCommandsTest, PruneAndChainPicture_Policy_DecisionsShown) {
    std::mt19937_64 random(3);
    std::string image = RandomBlocks(random, kBlocks);
    // With keep-last 1 and keep-daily 3, backup 5 is the last one, and the newest of the three
    // latest days are 5 (4 January), 4 (3 January) and 3 (2 January). Backup 2 loses to 3 on the
    // same day and backup 1 lies a day too far back, so 3, 4 and 5 stay.
    const char* times[] = {"2027-01-01T10:00:00Z", "2027-01-02T09:00:00Z", "2027-01-02T18:00:00Z",
                           "2027-01-03T10:00:00Z", "2027-01-04T10:00:00Z"};
    Store(image, times[0]);
    // The image itself does not change: the policy looks at dates, so two named blocks are enough
    // to make each incremental.
    for (int i = 1; i < 5; ++i) Store(image, times[i], {(uint64_t)i * 100, (uint64_t)i * 100 + 1});

    ProcessResult chain =
        RunAgent({"chain", "--repo", repo_, "--png", dir_ + "/chain.png", "--keep-last", "1", "--keep-daily", "3", "--json"});
    ASSERT_EQ(chain.ExitCode, 0) << chain.Output;
    EXPECT_EQ(nlohmann::json::parse(chain.Output)["picture"]["kept"], nlohmann::json({3, 4, 5}));
    std::string png;
    ASSERT_TRUE(HostReadFile(dir_ + "/chain.png", &png));
    // A PNG's height is a big-endian number in bytes 20-23, so the file must be longer than 24
    // bytes before they are read. The casts to uint8_t stop bytes above 127 from being
    // sign-extended.
    ASSERT_GT(png.size(), 24u);
    EXPECT_EQ(png.substr(1, 3), "PNG");
    // Rows a person can see: the picture is much taller than a pixel per backup.
    const uint32_t height = (uint8_t)png[20] << 24 | (uint8_t)png[21] << 16 | (uint8_t)png[22] << 8 | (uint8_t)png[23];
    EXPECT_GE(height, 5u * 40);

    ProcessResult prune = RunAgent({"prune", "--repo", repo_, kVolume, "--keep-last", "1", "--keep-daily", "3",
                                    "--dry-run", "--json"});
    // Tested before the exit code, so that an agent built without prune skips the rest instead of
    // failing.
    if (prune.Output.find("prune is not available") != std::string::npos) GTEST_SKIP() << "this agent cannot prune";
    ASSERT_EQ(prune.ExitCode, 0) << prune.Output;
    const nlohmann::json decided = nlohmann::json::parse(prune.Output);
    EXPECT_EQ(decided["kept"], nlohmann::json({3, 4, 5}));
    EXPECT_EQ(decided["removed"], nlohmann::json({1, 2}));
    EXPECT_EQ(agent::Repository(repo_).Backups().size(), 5u) << "a dry run changed the repository";
}

TEST_F(BackupCommandsTest, CommandLine_UsageMistakes_ExitTwoBeforeAnyWork) {
    std::mt19937_64 random(4);
    // Backup 1 really exists, so the rows that name it can fail only for the mistake they carry.
    Store(RandomBlocks(random, 16), "2027-01-01T10:00:00Z");
    const std::string missing = dir_ + "/missing";
    const std::vector<std::string> mistakes[] = {
        {"prune", "--repo", repo_},                                             // no policy
        {"prune", "--repo", repo_, "--keep-last", "0"},                         // a policy that keeps nothing
        {"prune", "--repo", repo_, "\\\\?\\Volume{00000000-0000-0000-0000-000000000000}", "--keep-last", "1"},
        {"prune", "--repo", missing, "--keep-last", "1"},
        {"serve", "--repo", repo_},                                             // no backup
        {"serve", "--repo", repo_, "--backup", "1", "--tcp", "0", "--socket", dir_ + "/s"},
        {"serve", "--repo", repo_, "--backup", "1", "--tcp", "65536"},
        {"ls", "--repo", repo_, "--backup", "1", "/a/../.."},
        {"extract", "--repo", repo_, "--backup", "1", "--to", dir_ + "/out"},  // no path
        {"extract", "--repo", repo_, "--backup", "1", "docs/../../etc", "--to", dir_ + "/out"},
    };
    for (const std::vector<std::string>& arguments : mistakes) {
        std::string line;
        for (const std::string& argument : arguments) line += argument + " ";
        SCOPED_TRACE(line);
        ProcessResult run = RunAgent(arguments);
        EXPECT_EQ(run.ExitCode, 2) << run.Output;
        // Exactly one newline: a single line of message, without the help text or a second error.
        EXPECT_EQ(std::count(run.Output.begin(), run.Output.end(), '\n'), 1) << run.Output;
    }
    // Neither the target folder nor the missing repository may have been created by a refused
    // command.
    EXPECT_FALSE(HostFileExists(dir_ + "/out"));
    EXPECT_FALSE(HostFileExists(missing));
    // A backup that is not there is a failure, not a usage mistake.
    ProcessResult absent = RunAgent({"serve", "--repo", repo_, "--backup", "7"});
    EXPECT_EQ(absent.ExitCode, 1) << absent.Output;
}

}  // namespace
