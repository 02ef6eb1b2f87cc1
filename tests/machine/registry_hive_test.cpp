// The machine's registry hive: the text format and its parser, save and load across hive objects
// (as across processes), the atomic save, and what a crash keeps under each flush policy.
#include "machine/registry_hive.h"

#include <thread>

#include "platform/host.h"
#include "tests/support/registry_fixture.h"

namespace {

using namespace registry_test;

// SetThroughKernel creates this key and HasValue looks under it, so both helpers have to keep
// using the same path.
const std::u16string kDruvelPath = kServicesPath + u"\\Druvel";

// A failed read marks the test failed but does not stop it. The caller goes on with whatever text
// came back.
std::string ReadText(const std::string& path) {
    std::string text;
    EXPECT_TRUE(HostReadFile(path, &text)) << path;
    return text;
}

// The ASSERT macros return from this helper and not from the calling test, which runs on with the
// failure recorded.
void WriteText(const std::string& path, const std::string& text) {
    HostFile file;
    ASSERT_TRUE(file.Open(path, true));
    // The file is cut to zero length before the write, so a longer earlier content cannot leave
    // its tail behind the new text.
    ASSERT_TRUE(file.Resize(0) && file.WriteAt(0, text.data(), text.size()));
}

// A hive in a fresh state directory, installed as the platform's registry.
class RegistryHiveTest : public DruvelTest {
protected:
    // The order matters: the hive needs the directory, and it is bound and set to write-through
    // before Install makes the kernel operations reach its store. A fatal failure here makes gtest
    // skip the test body, while TearDown still runs.
    void SetUp() override {
        DruvelTest::SetUp();
        dir_ = HostMakeTempDirectory("druvel-hive");
        ASSERT_FALSE(dir_.empty());
        hive_ = std::make_unique<RegistryHive>();
        ASSERT_EQ(hive_->Create(dir_), STATUS_SUCCESS);
        // The format and save tests look at the file after each change; the lazy tests say so.
        hive_->SetFlushPolicy(RegistryFlushPolicy::WriteThrough);
        hive_->Install();
    }
    // The hive goes before its directory, because its lazy writer may still save there. The base
    // fixture, set up first, is torn down last.
    void TearDown() override {
        hive_.reset();
        HostRemoveTree(dir_);
        DruvelTest::TearDown();
    }

    // What a later process would find: a new hive loaded from the same directory.
    RegistryKeySnapshot Reloaded() {
        // This second hive is not installed, so hive_ stays the registry behind the kernel
        // operations. The snapshot is returned by value and outlives the hive it came from.
        RegistryHive later;
        std::string error;
        EXPECT_EQ(later.Load(dir_, &error), STATUS_SUCCESS) << error;
        return later.Store()->Snapshot();
    }

    // Sets a value through the kernel operations, creating the Druvel service key when missing.
    static void SetThroughKernel(const std::u16string& name, ULONG type, const std::vector<UCHAR>& data) {
        // The handle is opened and closed again within the call, so no key stays open between two
        // changes. Under write-through the hive file already holds the value when this returns.
        HANDLE key = nullptr;
        ASSERT_EQ(Create(kDruvelPath, &key), STATUS_SUCCESS);
        EXPECT_EQ(Set(key, name, type, data.data(), (ULONG)data.size()), STATUS_SUCCESS);
        EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
    }

    static bool HasValue(const RegistryKeySnapshot& root, const std::u16string& name) {
        // The snapshot goes into a store of its own so that the store's path lookup finds the key,
        // with no walk through the tree here. The answer is false when the value is missing and
        // also when the Druvel key itself is.
        auto store = RegistryStore::Create();
        EXPECT_EQ(store->Replace(root), STATUS_SUCCESS);
        RegistryKeyRef key;
        RegistryValueData value;
        return store->OpenKey(nullptr, kDruvelPath, &key) == STATUS_SUCCESS &&
               store->QueryValue(key, name, &value) == STATUS_SUCCESS;
    }

    std::string HivePath() const { return dir_ + "/" + RegistryHive::kFileName; }
    // Where the host stages a file it replaces atomically.
    std::string TemporaryPath() const { return HivePath() + ".tmp"; }

    // The fixture owns this directory. Tests that need further directories make them below it, so
    // removing the tree in TearDown takes them along.
    std::string dir_;
    // Held by pointer so that TearDown can destroy the hive before the directory is removed.
    std::unique_ptr<RegistryHive> hive_;
};

// A tree whose names and values exercise every escape and data form of the format.
RegistryKeySnapshot AwkwardRegistry() {
    // 6224 bytes are 194 full lines of 32 and a last one of 16, so the dump has to end on a
    // partial line. The pattern wraps at 256 (index 19 gives 248, index 20 gives 5) and, 13 being
    // odd, runs through all byte values.
    std::vector<UCHAR> blob(6224);
    for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<UCHAR>(i * 13 + 1);
    RegistryKeySnapshot volume{
        u"00AB7F",
        {
            {u"snapshot_guid", REG_SZ, StringBytes(u"{8379CD58-ACFA-4E7B-B49B-8D5C713DC82D}\0\0")},
            {u"bitmap_block_size", REG_DWORD, {0, 0x10, 0, 0}},
            {u"volume_size_bytes", REG_QWORD, {0, 0, 0, 0, 1, 0, 0, 0}},
            {u"bitmap_file_info", REG_BINARY, blob},
            {u"driver_incarnation_id", REG_QWORD, {3, 0, 0, 0, 0, 0, 0, 0}},
        },
        {}};
    // These values do not fit the readable forms neatly: a string of three bytes is no whole
    // number of UTF-16 units, a REG_DWORD has two bytes instead of four, one string lacks its
    // terminator and one type has no name. Type and exact bytes must survive all the same. The key
    // name holds a percent sign and brackets, which mean something in a header line, besides
    // non-ASCII letters.
    RegistryKeySnapshot odd{u"odd %name [x] \u00e9\u4e2d",
                            {
                                {u"", REG_SZ, StringBytes(u"default")},
                                {u"quote\" back\\slash \u00e9", REG_SZ, StringBytes(u"tab\there \"q\" \\ \u20ac")},
                                {u"digits", REG_SZ, BytesOf(u"12", 4)},
                                {u"odd_length_sz", REG_SZ, {0x41, 0x00, 0x42}},
                                {u"short_dword", REG_DWORD, {1, 2}},
                                {u"empty", REG_BINARY, {}},
                                {u"empty_sz", REG_SZ, {}},
                                {u"exactly_32", REG_BINARY, std::vector<UCHAR>(32, 0xFF)},
                                {u"custom", 0xDEADBEEF, {0xCA, 0xFE}},
                                {u"multi", REG_MULTI_SZ, StringBytes(u"a\0b\0")},
                            },
                            {}};
    RegistryKeySnapshot druvel{u"Druvel",
                               {
                                   {u"BSODTolerenceCounter", REG_SZ, StringBytes(u"0")},
                                   {u"driver_incarnation_id", REG_QWORD, {2, 0, 0, 0, 0, 0, 0, 0}},
                               },
                               {{u"bitmaps", {}, {volume}}}};
    RegistryKeySnapshot services{u"Services", {}, {druvel, odd}};
    RegistryKeySnapshot root{
        u"REGISTRY", {}, {{u"MACHINE", {}, {{u"SYSTEM", {}, {{u"CurrentControlSet", {}, {services}}}}}}}};
    // A store adds the hive roots and orders the subkeys as it keeps them.
    auto store = RegistryStore::Create();
    EXPECT_EQ(store->Replace(root), STATUS_SUCCESS);
    // Tests compare against this snapshot and not the tree built above, because equality would
    // otherwise depend on the hive roots and the subkey order that the store supplies.
    return store->Snapshot();
}

// The values are expected in the order they were set, while keys are sorted. Numbers are stored
// little-endian and printed as one number, so the bytes 2a 00 ... become 0x000000000000002a.
TEST_F(RegistryHiveTest, Format_WellKnownValues_AreReadableLines) {
    SetThroughKernel(u"BSODTolerenceCounter", REG_SZ, StringBytes(u"0"));
    SetThroughKernel(u"disable_incremental_backup_across_reboot", REG_DWORD, {1, 0, 0, 0});
    SetThroughKernel(u"driver_incarnation_id", REG_QWORD, {0x2a, 0, 0, 0, 0, 0, 0, 0});
    // 40 bytes give one full line of 32 and a second line of 8.
    std::vector<UCHAR> blob(40);
    for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<UCHAR>(i);
    SetThroughKernel(u"bitmap_file_info", REG_BINARY, blob);

    std::string text = ReadText(HivePath());
    // One search for the whole block also proves that its lines follow each other with nothing
    // between them. The leading newline ties the header to the start of a line. The string's
    // terminator is part of its data and therefore shows as \0.
    const char* expected =
        "\n[\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Druvel]\n"
        "\"BSODTolerenceCounter\"=sz:\"0\\0\"\n"
        "\"disable_incremental_backup_across_reboot\"=dword:0x00000001\n"
        "\"driver_incarnation_id\"=qword:0x000000000000002a\n"
        "\"bitmap_file_info\"=binary:\n"
        "  00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 11 12 13 14 15 16 17 18 19 1a 1b 1c 1d 1e 1f\n"
        "  20 21 22 23 24 25 26 27\n";
    EXPECT_NE(text.find(expected), std::string::npos) << text;
    // This test creates neither key's parent tree by hand: SOFTWARE comes from the registry that
    // Create starts with. If it were missing, find would return npos, which is less than nothing,
    // and the check would fail too.
    EXPECT_EQ(text.find("\n[\\REGISTRY\\MACHINE\\SOFTWARE]\n") < text.find("\n[\\REGISTRY\\MACHINE\\SYSTEM]\n"), true)
        << "keys are listed sorted, parents first";
}

TEST_F(RegistryHiveTest, Format_SerializeThenParse_GivesTheSameTree) {
    RegistryKeySnapshot tree = AwkwardRegistry();
    std::string text = HiveSerialize(tree);
    // The tab and the non-ASCII letters of the tree must therefore appear as escapes. A byte of
    // 0x80 or more fails whether char is signed (it is negative) or unsigned (it is above 0x7E).
    for (char c : text) ASSERT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7F)) << "the file is printable ASCII";
    RegistryKeySnapshot parsed;
    std::string error;
    ASSERT_EQ(HiveParse(text, &parsed, &error), STATUS_SUCCESS) << error;
    EXPECT_TRUE(parsed == tree);
}

TEST_F(RegistryHiveTest, Parse_HandWrittenText_IsAccepted) {
    // The parser takes more than the serializer writes: comments, CRLF endings, blank lines, paths
    // in any case, short numbers, and binary data that goes on in an indented line with spaces or
    // tabs between the bytes.
    const std::string text =
        "; written by hand\r\n"
        "\r\n"
        "[\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Druvel]\r\n"  // parents created
        "\"Counter\"=sz:\"3\"\r\n"
        "@=hex(0):\r\n"
        "\"blob\"=binary:01 02\r\n"
        "   03\t04\r\n"
        "[\\REGISTRY\\MACHINE\\system\\CURRENTCONTROLSET\\services\\druvel\\%0041b]\r\n"
        "\"n\"=dword:0x1\r\n";
    RegistryKeySnapshot parsed;
    std::string error;
    ASSERT_EQ(HiveParse(text, &parsed, &error), STATUS_SUCCESS) << error;
    auto store = RegistryStore::Create();
    ASSERT_EQ(store->Replace(parsed), STATUS_SUCCESS);
    RegistryKeyRef druvel, ab;
    ASSERT_EQ(store->OpenKey(nullptr, kDruvelPath, &druvel), STATUS_SUCCESS);
    // The two headers spell the path in different case, yet must meet in one key: Druvel ends up
    // with its three values and the subkey from the second header.
    RegistryKeySnapshot key = store->Snapshot(druvel);
    ASSERT_EQ(key.Values.size(), 3u);
    // The text has no \0, so the data is the single UTF-16 unit for "3", two bytes, and the parser
    // adds no terminator.
    EXPECT_TRUE(key.Values[0] == (RegistryValueData{u"Counter", REG_SZ, BytesOf(u"3", 2)}));
    // @ stands for the value with the empty name, and hex(0) gives the type by number, here
    // REG_NONE with no data.
    EXPECT_TRUE(key.Values[1] == (RegistryValueData{u"", REG_NONE, {}}));
    EXPECT_TRUE(key.Values[2] == (RegistryValueData{u"blob", REG_BINARY, {1, 2, 3, 4}}));
    ASSERT_EQ(key.Subkeys.size(), 1u);
    // A percent sign takes exactly four hex digits: %0041 is "A" and the "b" after it is an
    // ordinary letter.
    EXPECT_EQ(key.Subkeys[0].Name, u"Ab");
    EXPECT_TRUE(key.Subkeys[0].Values[0] == (RegistryValueData{u"n", REG_DWORD, {1, 0, 0, 0}}));
}

TEST_F(RegistryHiveTest, Parse_MalformedText_IsCorruptWithLine) {
    // The expected line is where the parser has to notice the fault. Among the less obvious rows,
    // 0x123456789 needs more than 32 bits, 12 lacks its 0x, "V" repeats "v" because value names
    // ignore case, a quoted empty name is refused since that value is written as @, and %005C
    // would put a backslash, the path separator, inside a key name.
    const struct {
        const char* Text;
        const char* Line;
    } cases[] = {
        {"[\\REGISTRY\\MACHINE\n", "line 1:"},
        {"\"v\"=dword:0x1\n", "line 1:"},
        {"[\\REGISTRY]\n\"v\"=word:0x1\n", "line 2:"},
        {"[\\REGISTRY]\n\"v\"=dword:0x123456789\n", "line 2:"},
        {"[\\REGISTRY]\n\"v\"=dword:12\n", "line 2:"},
        {"[\\REGISTRY]\n\"v\"=qword:0xg\n", "line 2:"},
        {"[\\REGISTRY]\n\"v\"=sz:\"open\n", "line 2:"},
        {"[\\REGISTRY]\n\"v\"=sz:\"bad \\q escape\"\n", "line 2:"},
        {"[\\REGISTRY]\n\"v\"=sz:\"\\u12\"\n", "line 2:"},
        {"[\\REGISTRY]\n\"v\"=sz:\"x\" trailing\n", "line 2:"},
        {"[\\REGISTRY]\n\"v\"=binary:0 1\n", "line 2:"},
        {"[\\REGISTRY]\n\"v\"=binary:011\n", "line 2:"},
        {"[\\REGISTRY]\n\"v\"=hex(zz):01\n", "line 2:"},
        {"[\\REGISTRY]\n\"v\"=binary:01\n  zz\n", "line 3:"},
        {"[\\REGISTRY]\n  01 02\n", "line 2:"},
        {"[\\REGISTRY]\n\"v\"=dword:0x1\n\"V\"=dword:0x2\n", "line 3:"},
        {"[\\REGISTRY]\n\"\"=dword:0x1\n", "line 2:"},
        {"[\\REGISTRY]\nv=dword:0x1\n", "line 2:"},
        {"[\\Device\\X]\n", "line 1:"},
        {"[REGISTRY]\n", "line 1:"},
        {"[\\REGISTRY\\\\MACHINE]\n", "line 1:"},
        {"[\\REGISTRY\\%005Cx]\n", "line 1:"},
        {"[\\REGISTRY\\%zz12]\n", "line 1:"},
        {"[\\REGISTRY\\\x01]\n", "line 1:"},
    };
    for (const auto& c : cases) {
        RegistryKeySnapshot parsed;
        std::string error;
        EXPECT_EQ(HiveParse(c.Text, &parsed, &error), STATUS_REGISTRY_CORRUPT) << c.Text;
        // rfind with position 0 can match at the start alone, so this is a test for the prefix;
        // the wording after the line number is left open.
        EXPECT_EQ(error.rfind(c.Line, 0), 0u) << c.Text << " -> " << error;
    }
}

TEST_F(RegistryHiveTest, Parse_KeysDeeperThanTheLimit_AreCorrupt) {
    std::string path = "\\REGISTRY";
    // The loop includes the limit itself, so it appends one component more than kRegistryMaxDepth:
    // a limit of 4 would give five keys below \REGISTRY.
    for (size_t depth = 0; depth <= kRegistryMaxDepth; ++depth) path += "\\k";
    RegistryKeySnapshot parsed;
    std::string error;
    EXPECT_EQ(HiveParse("[" + path + "]\n", &parsed, &error), STATUS_REGISTRY_CORRUPT);
}

// Values written through the kernel operations in one "process" are found by the next.
TEST_F(RegistryHiveTest, SaveLoad_AcrossHiveObjects_KeepsEveryKeyAndValue) {
    ASSERT_EQ(hive_->Store()->Replace(AwkwardRegistry()), STATUS_SUCCESS);
    SetThroughKernel(u"late", REG_DWORD, {9, 0, 0, 0});  // write-through saves the whole tree
    EXPECT_EQ(hive_->LastSaveStatus(), STATUS_SUCCESS);
    EXPECT_TRUE(Reloaded() == hive_->Store()->Snapshot());

    // A new machine's hive starts as the bare machine registry.
    std::string newDir = dir_ + "/new";
    ASSERT_TRUE(HostMakeDirectories(newDir));
    RegistryHive created;
    // Create writes the hive file itself: this hive is still on the lazy default and is not
    // flushed, yet the load below finds a complete registry.
    ASSERT_EQ(created.Create(newDir), STATUS_SUCCESS);
    RegistryHive later;
    ASSERT_EQ(later.Load(newDir), STATUS_SUCCESS);
    EXPECT_TRUE(later.Store()->Snapshot() == DefaultRegistry());
}

TEST_F(RegistryHiveTest, SaveLoad_VolatileKeys_AreNotSaved) {
    HANDLE key = nullptr;
    ASSERT_EQ(Create(kServicesPath + u"\\Run", &key, nullptr, nullptr, REG_OPTION_VOLATILE), STATUS_SUCCESS);
    ASSERT_EQ(Set(key, u"pid", REG_DWORD, "\1\0\0\0", 4), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
    // The flush makes sure that a save took place after the value was set, so the missing name is
    // due to the volatile key being left out and not to an outdated file.
    ASSERT_EQ(hive_->Flush(), STATUS_SUCCESS);
    EXPECT_EQ(ReadText(HivePath()).find("Run"), std::string::npos);
}

TEST_F(RegistryHiveTest, Load_CorruptOrMissing_FailsAndKeepsTheRegistry) {
    SetThroughKernel(u"kept", REG_DWORD, {1, 0, 0, 0});
    // The state to compare with after the failed loads: a load that fails must not leave the store
    // half replaced.
    RegistryKeySnapshot before = hive_->Store()->Snapshot();

    std::string otherDir = dir_ + "/other";
    ASSERT_TRUE(HostMakeDirectories(otherDir));
    WriteText(otherDir + "/" + RegistryHive::kFileName, "[\\REGISTRY]\n\"v\"=dword:zz\n");
    std::string error;
    EXPECT_EQ(hive_->Load(otherDir, &error), STATUS_REGISTRY_CORRUPT);
    EXPECT_EQ(error, "line 2: bad number");
    EXPECT_EQ(hive_->Load(dir_ + "/missing", &error), STATUS_OBJECT_PATH_NOT_FOUND);
    // Nothing that merely exists is taken for a machine's registry.
    std::string emptyDir = dir_ + "/empty";
    ASSERT_TRUE(HostMakeDirectories(emptyDir));
    std::string notHiveDir = dir_ + "/text";
    ASSERT_TRUE(HostMakeDirectories(notHiveDir));
    WriteText(notHiveDir + "/" + RegistryHive::kFileName, "root:x:0:0:root:/root:/bin/bash\n");
    // The rows fail at successive stages: the directory exists but holds no hive file, the path
    // names a file where a directory is needed, and the file is there but its first line is not
    // hive text.
    const struct {
        std::string Dir;
        NTSTATUS Status;
        const char* Error;
    } rejected[] = {
        {emptyDir, STATUS_OBJECT_NAME_NOT_FOUND, "no registry hive "},
        {otherDir + "/" + RegistryHive::kFileName, STATUS_OBJECT_PATH_NOT_FOUND, "not a directory: "},
        {notHiveDir, STATUS_REGISTRY_CORRUPT, "line 1: "},
    };
    for (const auto& row : rejected) {
        EXPECT_EQ(hive_->Load(row.Dir, &error), row.Status) << row.Dir;
        EXPECT_EQ(error.rfind(row.Error, 0), 0u) << error;
    }
    EXPECT_TRUE(hive_->Store()->Snapshot() == before);

    // The hive stays bound to its directory.
    SetThroughKernel(u"after", REG_DWORD, {2, 0, 0, 0});
    // Reloaded reads dir_, so this would fail if one of the failed loads had moved the hive to
    // another directory.
    EXPECT_TRUE(HasValue(Reloaded(), u"after"));
}

// A save that fails leaves the previous hive file complete and no temporary file; the registry
// call that caused it still succeeds, and the next save writes everything.
TEST_F(RegistryHiveTest, Save_Failing_LeavesPreviousFileIntact) {
    SetThroughKernel(u"first", REG_DWORD, {1, 0, 0, 0});
    std::string saved = ReadText(HivePath());

    // The next save fails with the injected status, but LastSaveStatus reports it as
    // STATUS_REGISTRY_IO_FAILED. SetThroughKernel itself expects success from the Set that
    // triggered the save.
    FaultSiteFailNth("hive.save", 1, STATUS_DISK_FULL);
    SetThroughKernel(u"second", REG_BINARY, std::vector<UCHAR>(4096, 0xAB));
    EXPECT_EQ(hive_->LastSaveStatus(), STATUS_REGISTRY_IO_FAILED);
    EXPECT_EQ(ReadText(HivePath()), saved);
    EXPECT_FALSE(HostFileExists(TemporaryPath()));

    // The host itself refusing the temporary file.
    ASSERT_TRUE(HostMakeDirectories(TemporaryPath()));
    EXPECT_EQ(hive_->Flush(), STATUS_REGISTRY_IO_FAILED);
    EXPECT_EQ(ReadText(HivePath()), saved);
    HostRemoveTree(TemporaryPath());

    // Nothing was changed since the failures. The value "second" is in memory alone until this
    // flush, so the check after it shows that a failed save loses nothing.
    EXPECT_EQ(hive_->Flush(), STATUS_SUCCESS);
    EXPECT_EQ(hive_->LastSaveStatus(), STATUS_SUCCESS);
    EXPECT_TRUE(HasValue(Reloaded(), u"second"));
}

TEST_F(RegistryHiveTest, Load_LeftOverTemporaryFile_IsIgnoredAndReplaced) {
    SetThroughKernel(u"good", REG_DWORD, {1, 0, 0, 0});
    WriteText(TemporaryPath(), "[\\REGISTRY\n half-written garbage");
    // The load reads the hive file and leaves the temporary one aside, whose broken header would
    // otherwise make it fail.
    EXPECT_TRUE(HasValue(Reloaded(), u"good"));
    SetThroughKernel(u"next", REG_DWORD, {2, 0, 0, 0});
    EXPECT_FALSE(HostFileExists(TemporaryPath()));
    EXPECT_TRUE(HasValue(Reloaded(), u"next"));
}

TEST_F(RegistryHiveTest, Crash_WriteThrough_KeepsEveryCompletedWrite) {
    SetThroughKernel(u"driver_incarnation_id", REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0});
    HANDLE open = nullptr;
    // The handle is left open across the crash, so what survives cannot depend on closing the key.
    ASSERT_EQ(Open(kDruvelPath, &open), STATUS_SUCCESS);
    ASSERT_EQ(Set(open, u"BSODTolerenceCounter", REG_SZ, u"1", 2), STATUS_SUCCESS);

    // The crash drops the registry in memory and the hive takes up what its file holds, which is
    // why the store and a fresh load agree below.
    ASSERT_EQ(hive_->Crash(), STATUS_SUCCESS);
    VerifierDiscardHandles();  // the crashed kernel's handles are gone with it
    EXPECT_TRUE(HasValue(hive_->Store()->Snapshot(), u"BSODTolerenceCounter"));
    EXPECT_TRUE(HasValue(hive_->Store()->Snapshot(), u"driver_incarnation_id"));
    EXPECT_TRUE(Reloaded() == hive_->Store()->Snapshot());
}

TEST_F(RegistryHiveTest, Crash_Lazy_LosesWritesSinceTheLastFlush) {
    hive_->SetFlushPolicy(RegistryFlushPolicy::Lazy);
    SetThroughKernel(u"flushed", REG_DWORD, {1, 0, 0, 0});
    // The check comes straight after the change, before any flush, so the file is still the one
    // from SetUp and lacks even the Druvel key.
    EXPECT_FALSE(HasValue(Reloaded(), u"flushed")) << "lazy mode writes nothing by itself";
    ASSERT_EQ(hive_->Flush(), STATUS_SUCCESS);
    SetThroughKernel(u"lost", REG_DWORD, {2, 0, 0, 0});
    HANDLE open = nullptr;
    ASSERT_EQ(Open(kDruvelPath, &open), STATUS_SUCCESS);

    ASSERT_EQ(hive_->Crash(), STATUS_SUCCESS);
    RegistryKeySnapshot after = hive_->Store()->Snapshot();
    EXPECT_TRUE(HasValue(after, u"flushed"));
    EXPECT_FALSE(HasValue(after, u"lost"));
    // A key opened before the crash belongs to the lost registry.
    EXPECT_EQ(Set(open, u"x", REG_DWORD, "\0\0\0\0", 4), STATUS_KEY_DELETED);
    VerifierDiscardHandles();
    EXPECT_TRUE(Reloaded() == after);
}

TEST_F(RegistryHiveTest, Crash_LazyNeverFlushed_GivesTheBareRegistry) {
    hive_->SetFlushPolicy(RegistryFlushPolicy::Lazy);
    SetThroughKernel(u"lost", REG_DWORD, {2, 0, 0, 0});
    ASSERT_EQ(hive_->Crash(), STATUS_SUCCESS);
    // The file still holds what Create wrote in SetUp, so a crash falls back to that state and the
    // Druvel key is gone as well.
    EXPECT_TRUE(hive_->Store()->Snapshot() == DefaultRegistry());
}

TEST_F(RegistryHiveTest, Lazy_IsTheDefault) {
    // A new hive is needed because SetUp has already switched hive_ to write-through.
    RegistryHive fresh;
    EXPECT_EQ(fresh.FlushPolicy(), RegistryFlushPolicy::Lazy);
}

// ZwFlushKey saves the hive at once, whichever key it names; a crash keeps what it saved.
TEST_F(RegistryHiveTest, Lazy_ZwFlushKey_SavesAtOnce) {
    hive_->SetFlushPolicy(RegistryFlushPolicy::Lazy);
    // With the background writer off, ZwFlushKey is the one thing here that can clear the unsaved
    // changes, so the result does not depend on timing.
    hive_->SetLazyWriteDelay(RegistryHive::kLazyWriterOff);
    SetThroughKernel(u"counted", REG_DWORD, {1, 0, 0, 0});
    EXPECT_TRUE(hive_->HasUnsavedChanges());
    HANDLE key = nullptr;
    // The flushed key is the parent of the one that changed, and the change below it is saved with
    // it.
    ASSERT_EQ(Open(kServicesPath, &key), STATUS_SUCCESS);
    EXPECT_EQ(ZwFlushKey(key), STATUS_SUCCESS);
    EXPECT_FALSE(hive_->HasUnsavedChanges());
    EXPECT_TRUE(HasValue(Reloaded(), u"counted"));
    SetThroughKernel(u"lost", REG_DWORD, {2, 0, 0, 0});
    ASSERT_EQ(hive_->Crash(), STATUS_SUCCESS);
    VerifierDiscardHandles();
    EXPECT_TRUE(HasValue(hive_->Store()->Snapshot(), u"counted"));
    EXPECT_FALSE(HasValue(hive_->Store()->Snapshot(), u"lost"));
}

TEST_F(RegistryHiveTest, Lazy_ZwFlushKey_FailuresPassedOn) {
    hive_->SetFlushPolicy(RegistryFlushPolicy::Lazy);
    SetThroughKernel(u"v", REG_DWORD, {1, 0, 0, 0});
    HANDLE key = nullptr;
    // A key of its own, since the last step deletes it while the handle stays open.
    ASSERT_EQ(Create(kDruvelPath + u"\\gone", &key), STATUS_SUCCESS);
    FaultSiteFailNth("hive.save", 1, STATUS_DISK_FULL);
    EXPECT_EQ(ZwFlushKey(key), STATUS_REGISTRY_IO_FAILED);
    EXPECT_TRUE(hive_->HasUnsavedChanges()) << "a failed save keeps the changes waiting";
    // A fault on the call itself comes back unchanged, unlike the failed save above, whose
    // STATUS_DISK_FULL arrives as STATUS_REGISTRY_IO_FAILED.
    FaultSiteFailNth("ZwFlushKey", 1, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(ZwFlushKey(key), STATUS_INSUFFICIENT_RESOURCES);
    ASSERT_EQ(ZwDeleteKey(key), STATUS_SUCCESS);
    EXPECT_EQ(ZwFlushKey(key), STATUS_KEY_DELETED);
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
}

// The lazy writer saves a change once it has waited the delay, by itself.
TEST_F(RegistryHiveTest, Lazy_Writer_SavesAfterTheDelay) {
    hive_->SetFlushPolicy(RegistryFlushPolicy::Lazy);
    hive_->SetLazyWriteDelay(std::chrono::milliseconds(20));
    SetThroughKernel(u"later", REG_DWORD, {1, 0, 0, 0});
    // Polling ends as soon as the save is done and gives up after 1000 waits of 5 ms, at least 5
    // seconds, so a slow host does not fail the test against a delay of 20 ms.
    for (int i = 0; i < 1000 && hive_->HasUnsavedChanges(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(hive_->HasUnsavedChanges());
    EXPECT_TRUE(HasValue(Reloaded(), u"later"));
}

// The process's setting gives new hives their delay: a number of milliseconds, or "off" (as the
// test runner sets it).
TEST_F(RegistryHiveTest, Lazy_DelayFromTheEnvironment) {
    const char* previous = getenv("DRUVEL_REGISTRY_LAZY_WRITE_MS");
    // Copied at once, because setenv may invalidate the pointer that getenv returned.
    const std::string kept = previous ? previous : "";
    setenv("DRUVEL_REGISTRY_LAZY_WRITE_MS", "20", 1);
    auto soon = std::make_unique<RegistryHive>();
    // This hive shares dir_ with hive_, which is on write-through and is not changed in this test,
    // so it does not write the file in between.
    ASSERT_EQ(soon->Create(dir_), STATUS_SUCCESS);
    RegistryKeyRef key;
    // The key is created directly in the store, because a kernel operation would reach the
    // installed hive_ instead.
    ASSERT_EQ(soon->Store()->CreateKeyPath(kDruvelPath, &key), STATUS_SUCCESS);
    for (int i = 0; i < 1000 && soon->HasUnsavedChanges(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(soon->HasUnsavedChanges());
    setenv("DRUVEL_REGISTRY_LAZY_WRITE_MS", "off", 1);
    RegistryHive never;
    ASSERT_EQ(never.Load(dir_), STATUS_SUCCESS);
    // Druvel itself came in with the load, so a key below it is created to have something new to
    // save.
    ASSERT_EQ(never.Store()->CreateKeyPath(kDruvelPath + u"\\later", &key), STATUS_SUCCESS);
    // 60 ms is three times the earlier delay of 20 ms, time enough for a save if that setting
    // still applied.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_TRUE(never.HasUnsavedChanges());
    if (previous) {
        setenv("DRUVEL_REGISTRY_LAZY_WRITE_MS", kept.c_str(), 1);
    } else {
        // A variable that was not set before is removed again, since an empty value is not the
        // same as none.
        unsetenv("DRUVEL_REGISTRY_LAZY_WRITE_MS");
    }
}

TEST_F(RegistryHiveTest, Unbound_FlushAndCrash_AreRefused) {
    // Neither Create nor Load was called, so the hive has no directory to save to or reload from.
    // Its store is usable nonetheless and holds the bare registry.
    RegistryHive unbound;
    EXPECT_EQ(unbound.Flush(), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(unbound.Crash(), STATUS_INVALID_DEVICE_STATE);
    EXPECT_TRUE(unbound.Store()->Snapshot() == DefaultRegistry());
}

// Under write-through the threads' changes each bring a save of the whole tree. If an older state
// were written over a newer one at the end, some of the 80 values would be missing from the file.
TEST_F(RegistryHiveTest, Concurrency_WritersOnSeveralThreads_AllSaved) {
    constexpr int kThreads = 4;
    constexpr int kValuesPerThread = 20;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([t] {
            HANDLE key = nullptr;
            // One character is appended per number, which gives writer0 to writer3 here and vA to
            // vT for the values. More than ten threads or 26 values would run past the digits or
            // letters.
            std::u16string name = u"writer" + std::u16string(1, static_cast<char16_t>(u'0' + t));
            ASSERT_EQ(Create(kServicesPath + u"\\" + name, &key), STATUS_SUCCESS);
            for (int i = 0; i < kValuesPerThread; ++i) {
                ULONG value = static_cast<ULONG>(i);
                std::u16string valueName = u"v" + std::u16string(1, static_cast<char16_t>(u'A' + i));
                EXPECT_EQ(Set(key, valueName, REG_DWORD, &value, sizeof(value)), STATUS_SUCCESS);
            }
            EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
        });
    }
    for (auto& writer : writers) writer.join();

    auto store = RegistryStore::Create();
    // The counts are taken from the file, read after the threads have been joined, and not from
    // the store in memory.
    ASSERT_EQ(store->Replace(Reloaded()), STATUS_SUCCESS);
    for (int t = 0; t < kThreads; ++t) {
        RegistryKeyRef key;
        std::u16string name = u"writer" + std::u16string(1, static_cast<char16_t>(u'0' + t));
        ASSERT_EQ(store->OpenKey(nullptr, kServicesPath + u"\\" + name, &key), STATUS_SUCCESS);
        EXPECT_EQ(store->Snapshot(key).Values.size(), (size_t)kValuesPerThread);
    }
}

}  // namespace
