// The service's block exports in process: what a block client's request gets from the top of a
// device's stack, as an errno, and which names open which device.
#include <errno.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "service/machine_service.h"
#include "tests/support/druvel_test.h"
#include "wire/block_frame.h"
#include "wire/control_frame.h"
#include "wire/unix_socket.h"

namespace {

// Starts a MachineService in the test's own process over a machine in a temporary directory and
// drives it by direct calls, by block frames over its Unix socket, and by text command lines. An
// export is opened by name, the handle or connection that results carries the reads and writes,
// and closing it gives the export back; a shadow copy can be deleted only after that. Device
// errors are injected below the service, through GetMachine. The frame test needs no service and
// checks only how extents are encoded and decoded.
class MachineServiceTest : public DruvelTest {
protected:
    // The base class is set up first and torn down last, so the service lives wholly within it.
    // The machine that Create returns is only checked for null and dropped; the service opens the
    // directory itself.
    void SetUp() override {
        DruvelTest::SetUp();
        dir_ = HostMakeTempDirectory("druvel-service-unit");
        ASSERT_NE(Machine::Create(dir_, MachineConfig{{DefaultVolumeConfig(1)}}), nullptr);
        std::string error;
        service_ = service::MachineService::Start(dir_, &error);
        ASSERT_NE(service_, nullptr) << error;
    }
    void TearDown() override {
        // The service has to stop before the directory it serves from is removed.
        service_.reset();
        HostRemoveTree(dir_);
        DruvelTest::TearDown();
    }

    std::string dir_;
    std::unique_ptr<service::MachineService> service_;
};

TEST_F(MachineServiceTest, Exports_NamesOpenTheirDevices) {
    const std::string path = service::VolumeGuidPath(DefaultVolumeConfig(1));
    std::vector<service::ExportInfo> exports = service_->Exports();
    ASSERT_EQ(exports.size(), 1u);
    EXPECT_EQ(exports[0].Name, path);
    EXPECT_EQ(exports[0].Description, "\\Device\\HarddiskVolume1");
    // The GUID path and the device name must both lead to a writable export. Each handle is closed
    // before the next name is tried.
    for (const std::string& name : {path, std::string("\\Device\\HarddiskVolume1")}) {
        service::OpenExport* device = service_->Open(name);
        ASSERT_NE(device, nullptr) << name;
        EXPECT_FALSE(device->ReadOnly);
        service_->Close(device);
    }
    EXPECT_EQ(service_->Open("\\Device\\HarddiskVolume9"), nullptr);
    EXPECT_EQ(service_->Open(""), nullptr);
}

TEST_F(MachineServiceTest, Requests_FailuresAreErrorsNeverSuccess) {
    service::OpenExport* volume = service_->Open("\\Device\\HarddiskVolume1");
    ASSERT_NE(volume, nullptr);
    std::vector<uint8_t> data(4096, 0x42), read(4096);
    EXPECT_EQ(service_->Write(volume, data.data(), 4096, 8192), 0);
    EXPECT_EQ(service_->Read(volume, read.data(), 4096, 8192), 0);
    EXPECT_EQ(read, data);
    EXPECT_EQ(service_->Flush(volume), 0);
    // The range was just read back as 0x42, so the zeros below can come only from the trim and not
    // from a volume that was never written.
    EXPECT_EQ(service_->Trim(volume, 4096, 8192), 0);
    EXPECT_EQ(service_->Read(volume, read.data(), 4096, 8192), 0);
    EXPECT_EQ(read, std::vector<uint8_t>(4096, 0)) << "a trimmed range reads as zeros";
    // Starting 512 bytes before the end, a 4096-byte write would run 3584 bytes past it. It is
    // refused as a whole with EINVAL, not cut to fit.
    EXPECT_EQ(service_->Write(volume, data.data(), 4096, volume->Size - 512), EINVAL);

    Volume& lower = service_->GetMachine().VolumeAt(0);
    // The 1 counts from this call and not from the start of the volume's life, since a write has
    // already succeeded above. Each fault must therefore be set right before the request it is
    // meant for.
    lower.FailNth(VolumeRequestKind::Write, 1, STATUS_IO_DEVICE_ERROR);
    EXPECT_EQ(service_->Write(volume, data.data(), 4096, 0), EIO);
    // The device takes 512 of the 4096 bytes. Write returns only an errno and has no way to report
    // a partial count, so anything short has to come back as EIO.
    lower.ShortenNth(VolumeRequestKind::Write, 1, 512);
    EXPECT_EQ(service_->Write(volume, data.data(), 4096, 0), EIO) << "a short write is not a success";
    lower.FailNth(VolumeRequestKind::Read, 1, STATUS_IO_DEVICE_ERROR);
    EXPECT_EQ(service_->Read(volume, read.data(), 4096, 0), EIO);

    std::string shadow;
    // The same string receives the new copy's device name on success and is printed as the reason
    // on failure.
    ASSERT_TRUE(service_->CreateShadowCopy("\\Device\\HarddiskVolume1", &shadow)) << shadow;
    service::OpenExport* view = service_->Open(shadow);
    ASSERT_NE(view, nullptr);
    EXPECT_TRUE(view->ReadOnly);
    EXPECT_EQ(service_->Write(view, data.data(), 4096, 0), EROFS);
    std::string error;
    // The refused delete must also leave the copy intact: the same call succeeds once the view is
    // closed.
    EXPECT_FALSE(service_->DeleteShadowCopy(shadow, &error)) << "deleted while a client has it open";
    service_->Close(view);
    EXPECT_TRUE(service_->DeleteShadowCopy(shadow, &error)) << error;
    service_->Close(volume);
}

// Block clients write in parallel while shadow copies are taken, read and deleted: every request
// succeeds, and what each client wrote last is on the volume.
TEST_F(MachineServiceTest, Concurrency_ParallelWritersWhileShadowCopiesComeAndGo) {
    // Writer w owns blocks w * 300 to w * 300 + 299, so no two writers touch the same block and
    // the final contents do not depend on how the threads interleave.
    constexpr int kWriters = 4;
    constexpr int kWrites = 300;
    std::atomic<int> errors{0};
    std::vector<std::thread> writers;
    for (int writer = 0; writer < kWriters; ++writer) {
        writers.emplace_back([&, writer] {
            // Each thread opens its own handle on the volume and closes it when done. Failures go
            // into an atomic counter that the main thread checks after joining.
            service::OpenExport* volume = service_->Open("\\Device\\HarddiskVolume1");
            if (!volume) {
                errors.fetch_add(1);
                return;
            }
            for (int i = 0; i < kWrites; ++i) {
                // The fill byte is the write's number cut to eight bits, so it wraps after 255:
                // write 299 fills its block with 43.
                std::vector<uint8_t> data(4096, (uint8_t)i);
                if (service_->Write(volume, data.data(), 4096, (uint64_t)(writer * kWrites + i) * 4096) != 0) errors.fetch_add(1);
            }
            service_->Close(volume);
        });
    }
    for (int round = 0; round < 5; ++round) {
        std::string shadow, error;
        ASSERT_TRUE(service_->CreateShadowCopy("\\Device\\HarddiskVolume1", &shadow)) << shadow;
        service::OpenExport* view = service_->Open(shadow);
        ASSERT_NE(view, nullptr);
        std::vector<uint8_t> read(4096);
        // Only the success of the read is checked, as the writers are still running. The view is
        // closed before the delete, which would be refused otherwise.
        EXPECT_EQ(service_->Read(view, read.data(), 4096, 0), 0);
        service_->Close(view);
        EXPECT_TRUE(service_->DeleteShadowCopy(shadow, &error)) << error;
    }
    // All writers must be finished before the counter is final and the volume can be compared.
    for (std::thread& writer : writers) writer.join();
    EXPECT_EQ(errors.load(), 0);
    service::OpenExport* volume = service_->Open("\\Device\\HarddiskVolume1");
    ASSERT_NE(volume, nullptr);
    std::vector<uint8_t> read(4096);
    for (int writer = 0; writer < kWriters; ++writer) {
        // Reads the last block of each writer's range: for writer 2 that is block 2 * 300 + 299 =
        // 899, expected to start with 43.
        ASSERT_EQ(service_->Read(volume, read.data(), 4096, (uint64_t)(writer * kWrites + kWrites - 1) * 4096), 0);
        EXPECT_EQ(read[0], (uint8_t)(kWrites - 1));
    }
    service_->Close(volume);
}

// A block connection that opened Name (-1 when the service refused it; *reply: its answer).
int OpenBlockConnection(const std::string& socket, const std::string& name, wire::BlockReply* reply) {
    std::string error;
    int fd = wire::ConnectUnix(socket, &error);
    if (fd < 0) return -1;
    // In an open request the length field holds the size of the name, and the name itself follows
    // as the payload.
    const wire::BlockRequest open{wire::BlockOp::Open, 0, (uint32_t)name.size(), 0};
    // Two failures end here: the exchange itself broke, or the service answered with an error,
    // which the caller can still read from the reply. Both close the descriptor; on success it
    // belongs to the caller.
    if (!wire::ExchangeBlockRequest(fd, open, name.data(), reply, nullptr, 0) || reply->Error != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The block socket as the NBD server processes use it: a connection opens an export by name, then
// serves its I/O, in parallel with other connections; the list names every export; an unknown
// name, a write to a shadow copy and a range past the end are errors; a malformed frame closes the
// connection unserved.
TEST_F(MachineServiceTest, Concurrency_BlockConnections_ServeInParallel_RefuseWhatTheyCannot) {
    const std::string socket = service::StatePath(dir_, service::kBlockSocketName);
    const std::string path = service::VolumeGuidPath(DefaultVolumeConfig(1));
    std::string error;
    int lister = wire::ConnectUnix(socket, &error);
    ASSERT_GE(lister, 0) << error;
    // The buffer has room for the longest list allowed. reply.Length tells how much of it was
    // filled, so the comparison below cuts off the rest.
    std::string list(wire::kBlockMaxListBytes, '\0');
    wire::BlockReply reply;
    ASSERT_TRUE(wire::ExchangeBlockRequest(lister, {wire::BlockOp::List, 0, 0, 0}, nullptr, &reply, list.data(),
                                           wire::kBlockMaxListBytes));
    close(lister);
    EXPECT_EQ(list.substr(0, reply.Length), path + "\t\\Device\\HarddiskVolume1\n");
    EXPECT_EQ(OpenBlockConnection(socket, "\\Device\\HarddiskVolume9", &reply), -1);
    EXPECT_EQ(reply.Error, (uint32_t)ENOENT);

    constexpr int kConnections = 4;
    constexpr int kWrites = 32;
    std::atomic<int> failures{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kConnections; ++c) {
        clients.emplace_back([&, c] {
            wire::BlockReply opened;
            int fd = OpenBlockConnection(socket, path, &opened);
            // On an open reply, Value is the size of the export, used further down to aim a read
            // past the end, and Flags tells whether it is read-only. A volume must have a size and
            // be writable.
            if (fd < 0 || opened.Value == 0 || (opened.Flags & wire::kBlockReadOnly)) {
                failures.fetch_add(1);
                if (fd >= 0) close(fd);
                return;
            }
            std::vector<uint8_t> data(4096), read(4096);
            for (int i = 0; i < kWrites; ++i) {
                const uint64_t offset = (uint64_t)(c * kWrites + i) * 4096;
                // With 4 connections of 32 writes the fill values run from 0 to 127, one for each
                // block. An answer that reached the wrong connection, or came from the wrong
                // offset, would not match.
                std::fill(data.begin(), data.end(), (uint8_t)(c * kWrites + i));
                wire::BlockReply answer;
                // The chain stops at the first step that fails, so the read is sent only after its
                // write was acknowledged, and a block adds at most one failure.
                const bool done =
                    wire::ExchangeBlockRequest(fd, {wire::BlockOp::Write, offset, 4096, wire::kBlockFua}, data.data(),
                                               &answer, nullptr, 0) && answer.Error == 0 &&
                    wire::ExchangeBlockRequest(fd, {wire::BlockOp::Read, offset, 4096, 0}, nullptr, &answer,
                                               read.data(), 4096) && answer.Error == 0 && read == data;
                if (!done) failures.fetch_add(1);
            }
            // A read that starts exactly at the size has its first byte past the end. The exchange
            // itself must still succeed: the refusal is an ordinary reply with EINVAL and no data,
            // not a dropped connection.
            wire::BlockReply past;
            if (!wire::ExchangeBlockRequest(fd, {wire::BlockOp::Read, opened.Value, 4096, 0}, nullptr, &past, read.data(),
                                            4096) || past.Error != (uint32_t)EINVAL || past.Length != 0) {
                failures.fetch_add(1);
            }
            close(fd);
        });
    }
    for (std::thread& client : clients) client.join();
    EXPECT_EQ(failures.load(), 0);

    // Block status: the written start is data, the rest a hole; one extent when one is asked;
    // past the end an error.
    int status = OpenBlockConnection(socket, path, &reply);
    ASSERT_GE(status, 0);
    // 4 * 32 * 4096 is 524288 bytes, written without gaps from offset 0. Asking for twice that
    // makes the answer cross from data into the part never written.
    constexpr uint32_t kWritten = kConnections * kWrites * 4096;
    std::vector<uint8_t> answer(wire::kBlockMaxExtents * wire::kBlockExtentBytes);
    std::vector<wire::BlockExtent> extents;
    for (uint32_t flags : {0u, wire::kBlockStatusOne}) {
        ASSERT_TRUE(wire::ExchangeBlockRequest(status, {wire::BlockOp::Status, 0, 2 * kWritten, flags}, nullptr, &reply,
                                               answer.data(), (uint32_t)answer.size()));
        ASSERT_EQ(reply.Error, 0u);
        ASSERT_TRUE(wire::DecodeBlockExtents(answer.data(), reply.Length, 2 * kWritten, &extents));
        ASSERT_EQ(extents.size(), flags ? 1u : 2u);
        EXPECT_EQ(extents[0].Length, kWritten);
        EXPECT_EQ(extents[0].Flags, 0u);
        // With kBlockStatusOne the answer stops after the first extent, so there is no second one
        // to look at.
        if (!flags) {
            EXPECT_EQ(extents[1].Flags, wire::kBlockExtentHole);
        }
    }
    // The range begins 512 bytes before the end of the 64 MiB volume and runs 512 bytes beyond it.
    ASSERT_TRUE(wire::ExchangeBlockRequest(status, {wire::BlockOp::Status, (64ull << 20) - 512, 1024, 0}, nullptr, &reply,
                                           answer.data(), (uint32_t)answer.size()));
    EXPECT_EQ(reply.Error, (uint32_t)EINVAL);
    EXPECT_EQ(reply.Length, 0u);
    close(status);

    std::string shadow;
    ASSERT_TRUE(service_->CreateShadowCopy(path, &shadow)) << shadow;
    int view = OpenBlockConnection(socket, shadow, &reply);
    ASSERT_GE(view, 0);
    EXPECT_TRUE(reply.Flags & wire::kBlockReadOnly);
    std::vector<uint8_t> data(4096, 0x11);
    // The exchange succeeds although the write is refused: the error travels in the reply, and the
    // connection stays usable.
    ASSERT_TRUE(wire::ExchangeBlockRequest(view, {wire::BlockOp::Write, 0, 4096, 0}, data.data(), &reply, nullptr, 0));
    EXPECT_EQ(reply.Error, (uint32_t)EROFS);
    close(view);
    ASSERT_TRUE(service_->DeleteShadowCopy(shadow, &error)) << error << ": the closed connection released it";

    // These are the header fields a case can set. The first three cases each break one of them;
    // the last is a well-formed open, wrong only because the connection already has its export.
    struct Malformed {
        const char* What;
        uint32_t Magic;
        uint32_t Op;
        uint32_t Length;
    };
    for (const Malformed& bad : {Malformed{"wrong magic", 0x12345678, (uint32_t)wire::BlockOp::Read, 4096},
                                 Malformed{"unknown op", wire::kBlockRequestMagic, 99, 0},
                                 Malformed{"read past the bound", wire::kBlockRequestMagic, (uint32_t)wire::BlockOp::Read,
                                           wire::kBlockMaxDataBytes + 1},
                                 Malformed{"open again", wire::kBlockRequestMagic, (uint32_t)wire::BlockOp::Open, 1}}) {
        int fd = OpenBlockConnection(socket, path, &reply);
        ASSERT_GE(fd, 0) << bad.What;
        // The header is put together by hand so that it can carry a wrong magic or op: magic at
        // byte 0, op at 4, length at 16, all little endian, with everything else left zero.
        uint8_t header[wire::kBlockHeaderBytes] = {};
        wire::PutLe32(header, bad.Magic);
        wire::PutLe32(header + 4, bad.Op);
        wire::PutLe32(header + 16, bad.Length);
        ASSERT_TRUE(wire::WriteAll(fd, header, sizeof(header)));
        // The open announces a name of one byte, so that byte has to be sent. Otherwise the
        // service could simply be waiting for it, and the test would not show a refusal.
        if (bad.Op == (uint32_t)wire::BlockOp::Open) {
            ASSERT_TRUE(wire::WriteAll(fd, "x", 1));
        }
        const timeval timeout{10, 0};
        // Without a timeout, a service that kept the connection open would block the read for
        // good. With it the read fails after 10 seconds with another errno, and the check below
        // reports it.
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        uint8_t byte;
        const ssize_t got = read(fd, &byte, 1);
        // A read of 0 is an orderly close. ECONNRESET can come instead when the service closes
        // while bytes it was sent are still unread.
        EXPECT_TRUE(got == 0 || (got < 0 && errno == ECONNRESET)) << bad.What << ": the service closes the connection";
        close(fd);
    }
}

// A block status answer that is not whole extents covering a prefix of the range is malformed.
TEST(BlockFrames, StatusAnswers_MalformedExtentsRefused) {
    struct Case {
        const char* What;
        std::vector<wire::BlockExtent> Extents;
        uint32_t Requested;
        bool Valid;
    };
    // Each invalid case breaks one rule. 4096 + 4097 is a single byte over the 8192 asked for,
    // while 4096 + 512 is allowed to stop short. The case past the bound asks for UINT32_MAX bytes
    // so that its one-byte extents fit the range and only their number is wrong.
    const Case cases[] = {
        {"a prefix", {{4096, 0}, {512, wire::kBlockExtentHole}}, 8192, true},
        {"the whole range", {{8192, wire::kBlockExtentHole}}, 8192, true},
        {"none", {}, 8192, false},
        {"an empty extent", {{4096, 0}, {0, 0}}, 8192, false},
        {"an unknown flag", {{4096, 2}}, 8192, false},
        {"longer than asked", {{4096, 0}, {4097, 0}}, 8192, false},
        {"past the bound", std::vector<wire::BlockExtent>(wire::kBlockMaxExtents + 1, {1, 0}), UINT32_MAX, false},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes = wire::EncodeBlockExtents(c.Extents);
        std::vector<wire::BlockExtent> decoded;
        EXPECT_EQ(wire::DecodeBlockExtents(bytes.data(), (uint32_t)bytes.size(), c.Requested, &decoded), c.Valid) << c.What;
        if (c.Valid) {
            EXPECT_EQ(decoded.size(), c.Extents.size()) << c.What;
        }
    }
    // Seven bytes cannot be divided into whole extents, so the decoder has to refuse them by
    // length, whatever they contain.
    const uint8_t partial[7] = {};
    std::vector<wire::BlockExtent> decoded;
    EXPECT_FALSE(wire::DecodeBlockExtents(partial, sizeof(partial), 8192, &decoded)) << "not whole extents";
}

}  // namespace

// The machine operations that drive a workload from outside, as command lines: files written,
// grown and deleted on the volume's file system, patterns written on a shadow copy; bad paths,
// sizes and names are refused with the reason, malformed lines are bad commands.
class MachineServiceWorkload : public DruvelTest {};

TEST_F(MachineServiceWorkload, CommandLines_DoWhatTheySayOrRefuse) {
    const std::string dir = HostMakeTempDirectory("druvel-service-workload");
    // Volume 1 gets a file system for the file commands; volume 2 stays raw so that they can be
    // refused there. Both are 8 MiB, the size the offsets below are chosen for.
    VolumeConfig config = DefaultVolumeConfig(1, 8ull << 20);
    config.FileSystem = VolumeFileSystem::Ntfs;
    ASSERT_NE(Machine::Create(dir, MachineConfig{{config, DefaultVolumeConfig(2, 8ull << 20)}}), nullptr);
    std::string error;
    std::unique_ptr<service::MachineService> served = service::MachineService::Start(dir, &error);
    ASSERT_NE(served, nullptr) << error;
    std::string shadow;
    // The copy is taken before any command runs, so it does not contain the files written below.
    ASSERT_TRUE(served->CreateShadowCopy("\\Device\\HarddiskVolume1", &shadow)) << shadow;
    const std::string volume = service::VolumeGuidPath(config);
    using wire::OpsResult;
    struct Case {
        std::string Command;
        OpsResult Result;
        std::string Says;
    };
    // The cases run in order on one machine and build on each other: gone.bin must be written
    // before it is deleted, and only the second delete finds nothing. Failed means a well-formed
    // command that could not be carried out, BadCommand a line that does not parse. 16777217 is
    // one byte over 16 MiB, and a write of 4096 at 8386560 ends 2048 bytes past the 8 MiB copy.
    const Case cases[] = {
        {"file-write " + volume + " \\grown.bin 0 4096 1", OpsResult::Ok, ""},
        {"file-write \\Device\\HarddiskVolume1 \\grown.bin 8192 4096 2", OpsResult::Ok, ""},
        {"file-write " + volume + " \\gone.bin 0 100 3", OpsResult::Ok, ""},
        {"file-delete " + volume + " \\gone.bin", OpsResult::Ok, ""},
        {"file-delete " + volume + " \\gone.bin", OpsResult::Failed, "deleting \\gone.bin on " + volume +
                                                                         " failed: there is no such file (status 0xC0000034)"},
        {"file-write " + volume + " \\no\\such\\x.bin 0 1 1", OpsResult::Failed, "the folder \\no\\such does not exist"},
        {"file-write \\Device\\HarddiskVolume2 \\x.bin 0 1 1", OpsResult::Failed,
         "\\Device\\HarddiskVolume2 is a raw volume without a file system"},
        {"file-write " + volume + " \\..\\x.bin 0 1 1", OpsResult::Failed, "not a file path"},
        {"file-write " + volume + " x.bin 0 1 1", OpsResult::Failed, "not a file path"},
        {"file-write " + volume + " \\dir\\\\x.bin 0 1 1", OpsResult::Failed, "not a file path"},
        {"file-write " + volume + " \\x.bin 0 0 1", OpsResult::Failed, "write between"},
        {"file-write " + volume + " \\x.bin 0 16777217 1", OpsResult::Failed, "write between"},
        {"file-write \\Device\\HarddiskVolume9 \\x.bin 0 1 1", OpsResult::Failed, "no volume"},
        {"file-write " + volume + " \\x.bin 0 4096", OpsResult::BadCommand, "usage"},
        {"file-write " + volume + " \\x.bin zero 4096 1", OpsResult::BadCommand, "usage"},
        {"file-delete " + volume + " \\x.bin extra", OpsResult::BadCommand, "usage"},
        {"shadow-write " + shadow + " 4096 4096 5", OpsResult::Ok, ""},
        {"shadow-write " + shadow + " 8386560 4096 5", OpsResult::Failed, "does not fit"},
        {"shadow-write \\Device\\HarddiskVolume1 0 4096 5", OpsResult::Failed, "no shadow copy"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Command);
        std::string answer;
        // WorkloadOperation reports the outcome in its result and the wording in answer. Says
        // needs to be only a part of that wording.
        EXPECT_EQ(served->WorkloadOperation(c.Command, &answer), c.Result);
        EXPECT_NE(answer.find(c.Says), std::string::npos) << answer;
    }
    // Written past its end, the file grew to 12 KiB.
    UserFileHandle handle = 0;
    ASSERT_EQ(served->GetMachine().Files().Open(u"\\Device\\HarddiskVolume1\\grown.bin", UserFileOpen{}, &handle),
              STATUS_SUCCESS);
    // The second write ended at 8192 + 4096 = 12288. The buffer is larger than the file, so the
    // number of bytes transferred shows where the file ends.
    std::vector<uint8_t> data(16384);
    ULONG transferred = 0;
    served->GetMachine().Files().Read(handle, 0, data.data(), (ULONG)data.size(), &transferred);
    EXPECT_EQ(transferred, 12288u);
    EXPECT_EQ(served->GetMachine().Files().Close(handle), STATUS_SUCCESS);
    // The shadow copy holds the pattern; the volume does not.
    std::vector<uint8_t> onShadow(4096), onVolume(4096);
    // Both reads go to offset 4096, where the shadow-write command put its pattern. Equal blocks
    // would mean that the write went through to the volume, or never reached the copy.
    ASSERT_EQ(served->GetMachine().StackOf(HostWiden(shadow))->Read(4096, onShadow.data(), 4096), STATUS_SUCCESS);
    ASSERT_EQ(served->GetMachine().StackAt(0).Read(4096, onVolume.data(), 4096), STATUS_SUCCESS);
    EXPECT_NE(onShadow, onVolume);
    // This test holds its own service in a local variable, so it has to stop it here before
    // removing the directory.
    served.reset();
    HostRemoveTree(dir);
}
