// The kernel registry operations: opening and creating keys, value queries with their probe
// statuses and information layouts, value and key changes, names, handles, the PASSIVE_LEVEL rule
// and fault injection.
#include <cstring>
#include <functional>

#include "platform/spin_lock.h"
#include "tests/support/registry_fixture.h"

namespace {

using namespace registry_test;

// Absolute path of the service key that the fixture creates. Tests reach the same key either by
// this path or by a name relative to key_.
const std::u16string kDruvelPath = kServicesPath + u"\\Druvel";

// Gives a test one existing service key, with no values or subkeys, and one open handle to it.
// That handle counts in the tests that count open handles.
class ZwRegistryTest : public RegistryTest {
protected:
    // The base class goes first because Create needs a registry behind it. If the assertion fails,
    // gtest skips the test body but still runs TearDown, which then finds key_ null.
    void SetUp() override {
        RegistryTest::SetUp();
        ASSERT_EQ(Create(kDruvelPath, &key_), STATUS_SUCCESS);
    }
    // The close comes before the base class tears down. A test whose key_ is already closed must
    // set it to null, or the close here fails the test.
    void TearDown() override {
        if (key_) {
            EXPECT_EQ(ZwClose(key_), STATUS_SUCCESS);
        }
        RegistryTest::TearDown();
    }

    HANDLE key_ = nullptr;  // the Druvel service key
};

// The key is created relative to key_ and then again by its absolute path in capitals. The second
// call must find the first key, so the lookup has to ignore case.
TEST_F(ZwRegistryTest, CreateKey_NewThenExisting_ReportsDisposition) {
    ULONG disposition = 0;
    HANDLE bitmaps = nullptr, again = nullptr;
    ASSERT_EQ(Create(u"bitmaps", &bitmaps, &disposition, key_), STATUS_SUCCESS);
    EXPECT_EQ(disposition, (ULONG)REG_CREATED_NEW_KEY);
    ASSERT_EQ(Create(kDruvelPath + u"\\BITMAPS", &again, &disposition), STATUS_SUCCESS);
    EXPECT_EQ(disposition, (ULONG)REG_OPENED_EXISTING_KEY);

    // One key behind both handles, keeping the spelling of its creation.
    ASSERT_EQ(Set(bitmaps, u"v", REG_DWORD, "\1\0\0\0", 4), STATUS_SUCCESS);
    ULONG type = 0;
    std::vector<UCHAR> data;
    // The value written through one handle as "v" is read through the other as "V", so both
    // handles must lead to the same key and value names must ignore case too.
    EXPECT_EQ(QueryData(again, u"V", &type, &data), STATUS_SUCCESS);
    RegistryKeyRef stored;
    ASSERT_EQ(store_->OpenKey(nullptr, kDruvelPath + u"\\bitmaps", &stored), STATUS_SUCCESS);
    // PathOf gives the spelling held by the store: "bitmaps" as first created, not the later
    // "BITMAPS", and \REGISTRY\MACHINE in capitals whatever the caller typed.
    EXPECT_EQ(store_->PathOf(stored), u"\\REGISTRY\\MACHINE\\System\\CurrentControlSet\\Services\\Druvel\\bitmaps");
    EXPECT_EQ(ZwClose(bitmaps), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(again), STATUS_SUCCESS);
}

// Creation adds the last component only. With "a" missing, creating "a\b" fails, and the open
// afterwards checks that "a" was not left behind as a side effect.
TEST_F(ZwRegistryTest, CreateKey_MissingParent_NameNotFoundAndNothingCreated) {
    HANDLE key = nullptr;
    EXPECT_EQ(Create(kDruvelPath + u"\\a\\b", &key), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(Open(kDruvelPath + u"\\a", &key), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(ZwRegistryTest, OpenKey_Paths_GiveTheirStatus) {
    struct Case {
        std::u16string Path;
        // When true, the name is opened with key_ as its root; otherwise there is no root and the
        // name has to be a full path.
        bool RelativeToService;
        NTSTATUS Expected;
    };
    // A full path without a leading backslash is bad syntax, and one outside \Registry is a path
    // not found. An empty component, a trailing backslash or a component of 256 characters makes
    // the name invalid. A missing key gives name not found, even in the middle of the path. With a
    // root, an empty name opens the root itself and a full path is bad syntax.
    const Case cases[] = {
        {kDruvelPath, false, STATUS_SUCCESS},
        {u"\\REGISTRY\\machine\\SYSTEM\\currentcontrolset\\SERVICES\\druvel", false, STATUS_SUCCESS},
        {u"\\Registry", false, STATUS_SUCCESS},
        {kServicesPath + u"\\Missing", false, STATUS_OBJECT_NAME_NOT_FOUND},
        {kServicesPath + u"\\Missing\\Druvel", false, STATUS_OBJECT_NAME_NOT_FOUND},
        {u"Registry\\Machine", false, STATUS_OBJECT_PATH_SYNTAX_BAD},
        {u"\\Device\\HarddiskVolume1", false, STATUS_OBJECT_PATH_NOT_FOUND},
        {u"\\", false, STATUS_OBJECT_PATH_NOT_FOUND},
        {u"\\Registry\\\\Machine", false, STATUS_OBJECT_NAME_INVALID},
        {u"\\Registry\\Machine\\", false, STATUS_OBJECT_NAME_INVALID},
        {u"\\Registry\\Machine\\" + std::u16string(256, u'k'), false, STATUS_OBJECT_NAME_INVALID},
        {u"", true, STATUS_SUCCESS},
        {u"missing", true, STATUS_OBJECT_NAME_NOT_FOUND},
        {kDruvelPath, true, STATUS_OBJECT_PATH_SYNTAX_BAD},
    };
    for (const Case& c : cases) {
        // Starts null for each row, so that a handle left from an earlier row cannot hide what
        // this call did to the output.
        HANDLE key = nullptr;
        NTSTATUS status = Open(c.Path, &key, c.RelativeToService ? key_ : nullptr);
        EXPECT_EQ(status, c.Expected) << std::string(c.Path.begin(), c.Path.end());
        if (status == STATUS_SUCCESS) {
            EXPECT_NE(key, nullptr);
            EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
        } else {
            EXPECT_EQ(key, nullptr);
        }
    }
}

// Each copy of the attributes differs from the good one in a single field, so the status can be
// put down to that field.
TEST_F(ZwRegistryTest, OpenKey_BadArguments_AreRefused) {
    CountedString name(kDruvelPath);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, name.Get(), OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, NULL);
    HANDLE key = nullptr;
    EXPECT_EQ(ZwOpenKey(nullptr, KEY_ALL_ACCESS, &attributes), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ZwOpenKey(&key, KEY_ALL_ACCESS, nullptr), STATUS_INVALID_PARAMETER);

    OBJECT_ATTRIBUTES wrongLength = attributes;
    // On a 64-bit build the structure takes 48 bytes, so 24 does not match the length that
    // InitializeObjectAttributes filled in.
    wrongLength.Length = 24;
    EXPECT_EQ(ZwOpenKey(&key, KEY_ALL_ACCESS, &wrongLength), STATUS_INVALID_PARAMETER);
    OBJECT_ATTRIBUTES unknownFlag = attributes;
    unknownFlag.Attributes |= 0x00010000;
    EXPECT_EQ(ZwOpenKey(&key, KEY_ALL_ACCESS, &unknownFlag), STATUS_INVALID_PARAMETER);
    OBJECT_ATTRIBUTES noName = attributes;
    noName.ObjectName = nullptr;
    EXPECT_EQ(ZwOpenKey(&key, KEY_ALL_ACCESS, &noName), STATUS_OBJECT_NAME_INVALID);
    // The attributes only point to this string, so the change shows through `attributes` and its
    // copies. It must therefore stay behind the checks that need a good name. A character takes
    // two bytes, so 5 bytes would end in the middle of one.
    name.Get()->Length = 5;  // odd byte count
    EXPECT_EQ(ZwOpenKey(&key, KEY_ALL_ACCESS, &attributes), STATUS_OBJECT_NAME_INVALID);
    // The name still has its odd length here, yet the status is the one for a bad parameter: the
    // create options are judged before the name.
    EXPECT_EQ(ZwCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, nullptr, 0x4, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(key, nullptr);
}

// A volatile key accepts volatile children only, and a snapshot of its persistent parent leaves it
// out.
TEST_F(ZwRegistryTest, CreateKey_Volatile_KeptOutOfSnapshotsAndOnlyVolatileBelow) {
    HANDLE run = nullptr, child = nullptr;
    ASSERT_EQ(Create(u"run", &run, nullptr, key_, REG_OPTION_VOLATILE), STATUS_SUCCESS);
    EXPECT_EQ(Create(u"persistent", &child, nullptr, run), STATUS_CHILD_MUST_BE_VOLATILE);
    ASSERT_EQ(Create(u"volatile", &child, nullptr, run, REG_OPTION_VOLATILE), STATUS_SUCCESS);

    RegistryKeyRef druvel;
    ASSERT_EQ(store_->OpenKey(nullptr, kDruvelPath, &druvel), STATUS_SUCCESS);
    // Both volatile keys still exist and are open at this point, so the empty list comes from the
    // snapshot skipping them and not from their removal.
    EXPECT_TRUE(store_->Snapshot(druvel).Subkeys.empty());
    EXPECT_EQ(ZwClose(child), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(run), STATUS_SUCCESS);
}

// Sizes and statuses of ZwQueryValueKey for each information class and buffer length, for the
// value "Name1" (10 bytes of name) holding 6 bytes of data.
TEST_F(ZwRegistryTest, QueryValueKey_ProbeLengths_GiveStatusAndNeededSize) {
    const UCHAR data[6] = {1, 2, 3, 4, 5, 6};
    ASSERT_EQ(Set(key_, u"Name1", REG_BINARY, data, sizeof(data)), STATUS_SUCCESS);
    struct Case {
        KEY_VALUE_INFORMATION_CLASS Class;
        ULONG Length;
        NTSTATUS Expected;
    };
    // The sums are 18, 38 and 22 bytes. Only the full layout needs padding: its name ends at 20 +
    // 10 = 30, so the data moves to 32. The name is counted without a terminator.
    const ULONG partial = 12 + 6;        // header, data
    const ULONG full = 20 + 10 + 2 + 6;  // header, name, padding to 4, data
    const ULONG basic = 12 + 10;         // header, name
    // The lengths sit on both sides of each limit. For the partial class, 0 to 11 bytes cannot
    // hold the header and are too small, 12 to 17 hold the header but not all the data and
    // overflow, and 18 or more succeed.
    const Case cases[] = {
        {KeyValuePartialInformation, 0, STATUS_BUFFER_TOO_SMALL},
        {KeyValuePartialInformation, 11, STATUS_BUFFER_TOO_SMALL},
        {KeyValuePartialInformation, 12, STATUS_BUFFER_OVERFLOW},
        {KeyValuePartialInformation, partial - 1, STATUS_BUFFER_OVERFLOW},
        {KeyValuePartialInformation, partial, STATUS_SUCCESS},
        {KeyValuePartialInformation, partial + 16, STATUS_SUCCESS},
        {KeyValueFullInformation, 0, STATUS_BUFFER_TOO_SMALL},
        {KeyValueFullInformation, 19, STATUS_BUFFER_TOO_SMALL},
        {KeyValueFullInformation, 20, STATUS_BUFFER_OVERFLOW},
        {KeyValueFullInformation, full - 1, STATUS_BUFFER_OVERFLOW},
        {KeyValueFullInformation, full, STATUS_SUCCESS},
        {KeyValueBasicInformation, 11, STATUS_BUFFER_TOO_SMALL},
        {KeyValueBasicInformation, basic - 1, STATUS_BUFFER_OVERFLOW},
        {KeyValueBasicInformation, basic, STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        std::vector<UCHAR> buffer;
        ULONG needed = 0;
        EXPECT_EQ(Query(key_, u"name1", c.Class, c.Length, &buffer, &needed), c.Expected)
            << "class " << c.Class << " length " << c.Length;
        ULONG expectedSize = c.Class == KeyValuePartialInformation ? partial
                             : c.Class == KeyValueFullInformation  ? full
                                                                   : basic;
        // The needed size is checked for each status, since a caller probes with a short buffer
        // and allocates from this number.
        EXPECT_EQ(needed, expectedSize) << "class " << c.Class << " length " << c.Length;
        // Untouched bytes still carry the 0xCC fill. Length 0 is left out because there are no
        // bytes to compare.
        if (c.Expected == STATUS_BUFFER_TOO_SMALL && c.Length != 0) {
            EXPECT_EQ(buffer, std::vector<UCHAR>(c.Length, 0xCC)) << "nothing written when the header does not fit";
        }
        if (c.Expected == STATUS_BUFFER_OVERFLOW) {
            ULONG type = 0;
            // The type lies at offset 4, behind the title index, in all three layouts, so one read
            // serves each class. Copying avoids any demand on the alignment of the byte buffer.
            memcpy(&type, buffer.data() + 4, 4);
            EXPECT_EQ(type, (ULONG)REG_BINARY) << "the fixed part is filled in on overflow";
        }
    }
}

// Reads the results through the structures themselves, to check field offsets as well as sizes.
TEST_F(ZwRegistryTest, QueryValueKey_Layouts_MatchTheStructures) {
    const ULONG64 id = 0x1122334455667788ull;
    ASSERT_EQ(Set(key_, u"driver_incarnation_id", REG_QWORD, &id, sizeof(id)), STATUS_SUCCESS);

    std::vector<UCHAR> buffer;
    ULONG needed = 0;
    ASSERT_EQ(Query(key_, u"DRIVER_INCARNATION_ID", KeyValuePartialInformation, 64, &buffer, &needed), STATUS_SUCCESS);
    auto* partial = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer.data());
    EXPECT_EQ(partial->TitleIndex, 0u);
    EXPECT_EQ(partial->Type, (ULONG)REG_QWORD);
    EXPECT_EQ(partial->DataLength, 8u);
    EXPECT_EQ(memcmp(partial->Data, &id, 8), 0);
    // 12 bytes of header and 8 of data. The size reported is what the value takes, not the 64
    // bytes offered.
    EXPECT_EQ(needed, 20u);

    // This query refills the buffer, so `partial` must not be read from here on.
    ASSERT_EQ(Query(key_, u"DRIVER_INCARNATION_ID", KeyValueFullInformation, 128, &buffer, &needed), STATUS_SUCCESS);
    auto* full = reinterpret_cast<PKEY_VALUE_FULL_INFORMATION>(buffer.data());
    const std::u16string storedName = u"driver_incarnation_id";  // 21 characters, as written
    EXPECT_EQ(full->Type, (ULONG)REG_QWORD);
    // 21 characters of two bytes each. The name has no terminator in this layout, so the next
    // check passes the length explicitly.
    EXPECT_EQ(full->NameLength, 42u);
    EXPECT_EQ(std::u16string(full->Name, 21), storedName);
    EXPECT_EQ(full->DataOffset, 64u);  // 20 + 42, aligned to 4
    EXPECT_EQ(full->DataLength, 8u);
    EXPECT_EQ(memcmp(buffer.data() + full->DataOffset, &id, 8), 0);
    // The data starts at 64 and takes 8 bytes.
    EXPECT_EQ(needed, 72u);
}

TEST_F(ZwRegistryTest, QueryValueKey_MissingValueOrBadArguments_Fail) {
    std::vector<UCHAR> buffer;
    ULONG needed = 0;
    // A length of 0 would be too small for an existing value. The lookup comes first, so a missing
    // value is reported as not found for each class.
    for (auto informationClass : {KeyValueBasicInformation, KeyValueFullInformation, KeyValuePartialInformation}) {
        EXPECT_EQ(Query(key_, u"BSODTolerenceCounter", informationClass, 0, &buffer, &needed),
                  STATUS_OBJECT_NAME_NOT_FOUND);
    }
    // The value has to exist from here on, so that the failures below come from the arguments and
    // not from a missing name.
    ASSERT_EQ(Set(key_, u"v", REG_DWORD, "\0\0\0\0", 4), STATUS_SUCCESS);
    EXPECT_EQ(Query(key_, u"v", (KEY_VALUE_INFORMATION_CLASS)3, 64, &buffer, &needed), STATUS_INVALID_PARAMETER);
    CountedString name(u"v");
    EXPECT_EQ(ZwQueryValueKey(key_, name.Get(), KeyValuePartialInformation, buffer.data(), 64, nullptr),
              STATUS_INVALID_PARAMETER);
    // A null buffer is refused when it comes with a length of 64. A probe, as in HandleOperations,
    // passes null together with length 0.
    EXPECT_EQ(ZwQueryValueKey(key_, name.Get(), KeyValuePartialInformation, nullptr, 64, &needed),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ZwQueryValueKey(key_, nullptr, KeyValuePartialInformation, buffer.data(), 64, &needed),
              STATUS_INVALID_PARAMETER);
}

// Every type keeps its bytes exactly, whatever their size.
TEST_F(ZwRegistryTest, SetValueKey_Types_RoundTripExactly) {
    std::vector<UCHAR> blob(6224);
    // The cast keeps the low byte: index 37 gives 259, stored as 3. As 7 is odd, each run of 256
    // bytes holds every byte value once, so lost or shifted bytes show up.
    for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<UCHAR>(i * 7);
    // Several rows do not fit their type on purpose: a string of 4 bytes without terminator, a
    // one-byte string, a DWORD of 8 bytes, no data, and an empty name with an unknown type number.
    // The type is only a label stored beside the bytes.
    const struct {
        const char16_t* Name;
        ULONG Type;
        std::vector<UCHAR> Data;
    } cases[] = {
        {u"BSODTolerenceCounter", REG_SZ, StringBytes(u"0")},
        {u"digits", REG_SZ, BytesOf(u"12", 4)},
        {u"disable_incremental_backup_across_reboot", REG_DWORD, {1, 0, 0, 0}},
        {u"driver_incarnation_id", REG_QWORD, {8, 7, 6, 5, 4, 3, 2, 1}},
        {u"bitmap_file_info", REG_BINARY, blob},
        {u"empty", REG_BINARY, {}},
        {u"long_dword", REG_DWORD, {1, 2, 3, 4, 5, 6, 7, 8}},
        {u"multi", REG_MULTI_SZ, StringBytes(u"a\0b\0")},
        {u"odd_string", REG_SZ, {0x41}},
        {u"", 0x12345678, {9}},
    };
    // All values are written before the first is read back, so a write that damages a neighbouring
    // value is caught as well.
    for (const auto& c : cases) {
        ASSERT_EQ(Set(key_, c.Name, c.Type, c.Data.data(), (ULONG)c.Data.size()), STATUS_SUCCESS);
    }
    for (const auto& c : cases) {
        ULONG type = 0;
        std::vector<UCHAR> data;
        ASSERT_EQ(QueryData(key_, c.Name, &type, &data), STATUS_SUCCESS);
        EXPECT_EQ(type, c.Type);
        EXPECT_EQ(data, c.Data);
    }
}

TEST_F(ZwRegistryTest, SetValueKey_Overwrite_KeepsPlaceAndFirstSpelling) {
    ASSERT_EQ(Set(key_, u"Alpha", REG_DWORD, "\1\0\0\0", 4), STATUS_SUCCESS);
    ASSERT_EQ(Set(key_, u"beta", REG_DWORD, "\2\0\0\0", 4), STATUS_SUCCESS);
    // One character and its terminator make 4 bytes. The new type and data replace the old ones,
    // while the name stays "Alpha" and the value stays first.
    ASSERT_EQ(Set(key_, u"ALPHA", REG_SZ, u"x", 4), STATUS_SUCCESS);

    RegistryKeyRef druvel;
    ASSERT_EQ(store_->OpenKey(nullptr, kDruvelPath, &druvel), STATUS_SUCCESS);
    // Queries by name cannot show the order of the values, so the test looks at a snapshot.
    RegistryKeySnapshot snapshot = store_->Snapshot(druvel);
    ASSERT_EQ(snapshot.Values.size(), 2u);
    EXPECT_EQ(snapshot.Values[0].Name, u"Alpha");
    EXPECT_EQ(snapshot.Values[0].Type, (ULONG)REG_SZ);
    EXPECT_EQ(snapshot.Values[0].Data, StringBytes(u"x"));
    EXPECT_EQ(snapshot.Values[1].Name, u"beta");
}

TEST_F(ZwRegistryTest, DeleteValueKey_RemovesOnlyThatValue) {
    ASSERT_EQ(Set(key_, u"a", REG_DWORD, "\1\0\0\0", 4), STATUS_SUCCESS);
    ASSERT_EQ(Set(key_, u"b", REG_DWORD, "\2\0\0\0", 4), STATUS_SUCCESS);
    CountedString a(u"A");
    EXPECT_EQ(ZwDeleteValueKey(key_, a.Get()), STATUS_SUCCESS);
    // The second delete fails because the first one, given in the other case, has already removed
    // the value.
    EXPECT_EQ(ZwDeleteValueKey(key_, a.Get()), STATUS_OBJECT_NAME_NOT_FOUND);
    ULONG type = 0;
    std::vector<UCHAR> data;
    EXPECT_EQ(QueryData(key_, u"a", &type, &data), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(QueryData(key_, u"b", &type, &data), STATUS_SUCCESS);
}

// Deletion takes effect at once for the name, but open handles stay valid: they answer that the
// key is deleted until they are closed.
TEST_F(ZwRegistryTest, DeleteKey_LeafOnly_HandleSeesKeyDeletedUntilClosed) {
    HANDLE bitmaps = nullptr, volume = nullptr, other = nullptr;
    ASSERT_EQ(Create(u"bitmaps", &bitmaps, nullptr, key_), STATUS_SUCCESS);
    ASSERT_EQ(Create(u"00AB7F", &volume, nullptr, bitmaps), STATUS_SUCCESS);
    // A second handle to the same key, opened before the deletion, to see that the state belongs
    // to the key and not to the handle used for deleting.
    ASSERT_EQ(Open(u"00ab7f", &other, bitmaps), STATUS_SUCCESS);
    ASSERT_EQ(Set(volume, u"snapshot_guid", REG_SZ, u"{x}", 8), STATUS_SUCCESS);

    // Refused while the key still has a subkey; the same call succeeds further down, after the
    // subkey is gone.
    EXPECT_EQ(ZwDeleteKey(bitmaps), STATUS_CANNOT_DELETE);
    EXPECT_EQ(ZwDeleteKey(volume), STATUS_SUCCESS);
    EXPECT_EQ(ZwDeleteKey(volume), STATUS_KEY_DELETED);

    ULONG type = 0;
    std::vector<UCHAR> data;
    HANDLE below = nullptr;
    EXPECT_EQ(QueryData(other, u"snapshot_guid", &type, &data), STATUS_KEY_DELETED);
    EXPECT_EQ(Set(other, u"x", REG_DWORD, "\0\0\0\0", 4), STATUS_KEY_DELETED);
    EXPECT_EQ(Create(u"below", &below, nullptr, other), STATUS_KEY_DELETED);
    // The parent no longer finds the name, although two handles to the deleted key are still open.
    EXPECT_EQ(Open(u"00AB7F", &below, bitmaps), STATUS_OBJECT_NAME_NOT_FOUND);

    // With its only subkey gone, bitmaps can go too; a new key of the old name starts empty.
    EXPECT_EQ(ZwDeleteKey(bitmaps), STATUS_SUCCESS);
    // Closing a handle to a deleted key is an ordinary close and succeeds.
    EXPECT_EQ(ZwClose(volume), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(other), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(bitmaps), STATUS_SUCCESS);
    ULONG disposition = 0;
    ASSERT_EQ(Create(u"bitmaps", &bitmaps, &disposition, key_), STATUS_SUCCESS);
    EXPECT_EQ(disposition, (ULONG)REG_CREATED_NEW_KEY);
    EXPECT_EQ(ZwClose(bitmaps), STATUS_SUCCESS);
}

TEST_F(ZwRegistryTest, DeleteKey_HiveRoots_CannotBeDeleted) {
    for (const char16_t* path : {u"\\Registry", u"\\Registry\\Machine", u"\\Registry\\User"}) {
        HANDLE root = nullptr;
        ASSERT_EQ(Open(path, &root), STATUS_SUCCESS);
        EXPECT_EQ(ZwDeleteKey(root), STATUS_CANNOT_DELETE);
        EXPECT_EQ(ZwClose(root), STATUS_SUCCESS);
    }
}

TEST_F(ZwRegistryTest, Access_OfTheHandle_LimitsOperations) {
    HANDLE readOnly = nullptr;
    ASSERT_EQ(Open(kDruvelPath, &readOnly, nullptr, KEY_READ), STATUS_SUCCESS);
    ULONG type = 0;
    std::vector<UCHAR> data;
    CountedString name(u"v");
    // The value does not exist, so the denials below also show that the access check of the handle
    // comes before the lookup of the name.
    EXPECT_EQ(Set(readOnly, u"v", REG_DWORD, "\0\0\0\0", 4), STATUS_ACCESS_DENIED);
    EXPECT_EQ(ZwDeleteValueKey(readOnly, name.Get()), STATUS_ACCESS_DENIED);
    EXPECT_EQ(ZwDeleteKey(readOnly), STATUS_ACCESS_DENIED);
    // Reading is allowed, so this query gets as far as the lookup. Not found also proves that the
    // refused write stored nothing.
    EXPECT_EQ(QueryData(readOnly, u"v", &type, &data), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(ZwClose(readOnly), STATUS_SUCCESS);
}

// Each operation that takes a key handle, run on the handle given.
struct HandleOperation {
    // Used for more than messages: the tests pick out their exceptions by comparing this text, so
    // a changed name must be changed there too.
    const char* Name;
    std::function<NTSTATUS(HANDLE)> Run;
};

// Operations shared by the tests for bad handles and for the interrupt level. On a good handle
// they have real effects: ZwDeleteKey can remove the key under the operations listed after it, and
// ZwClose ends the handle, so it stands last.
std::vector<HandleOperation> HandleOperations() {
    return {
        {"ZwQueryValueKey",
         [](HANDLE key) {
             CountedString name(u"v");
             ULONG needed = 0;
             // A pure size probe: with length 0 no buffer is needed.
             return ZwQueryValueKey(key, name.Get(), KeyValuePartialInformation, nullptr, 0, &needed);
         }},
        {"ZwSetValueKey",
         [](HANDLE key) {
             CountedString name(u"v");
             ULONG value = 1;
             return ZwSetValueKey(key, name.Get(), 0, REG_DWORD, &value, sizeof(value));
         }},
        {"ZwDeleteValueKey",
         [](HANDLE key) {
             CountedString name(u"v");
             return ZwDeleteValueKey(key, name.Get());
         }},
        {"ZwDeleteKey", [](HANDLE key) { return ZwDeleteKey(key); }},
        {"ZwCreateKey(relative)",
         [](HANDLE key) {
             CountedString name(u"sub");
             OBJECT_ATTRIBUTES attributes;
             // The handle under test goes in as the root directory, so the name "sub" is relative
             // to it.
             InitializeObjectAttributes(&attributes, name.Get(), OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, key, NULL);
             HANDLE sub = nullptr;
             NTSTATUS status = ZwCreateKey(&sub, KEY_ALL_ACCESS, &attributes, 0, nullptr, 0, nullptr);
             // Only the status matters to the caller, so a key that was really created must not
             // leave an open handle behind.
             if (sub) ZwClose(sub);
             return status;
         }},
        {"ZwClose", [](HANDLE key) { return ZwClose(key); }},
    };
}

TEST_F(ZwRegistryTest, Handles_NullUnknownOrClosed_GiveInvalidHandle) {
    HANDLE closed = nullptr;
    ASSERT_EQ(Open(kDruvelPath, &closed), STATUS_SUCCESS);
    ASSERT_EQ(ZwClose(closed), STATUS_SUCCESS);
    // Three kinds of bad handle: null, one that was valid until its close, and a number that no
    // open call returned.
    const HANDLE badHandles[] = {nullptr, closed, reinterpret_cast<HANDLE>(0x1234)};
    for (const auto& operation : HandleOperations()) {
        for (HANDLE bad : badHandles) {
            NTSTATUS status = operation.Run(bad);
            if (bad == nullptr && std::string(operation.Name) == "ZwCreateKey(relative)") {
                EXPECT_EQ(status, STATUS_OBJECT_PATH_SYNTAX_BAD) << "no root: the name is taken as a full path";
            } else {
                EXPECT_EQ(status, STATUS_INVALID_HANDLE) << operation.Name << " on " << bad;
            }
        }
    }
}

TEST_F(ZwRegistryTest, EveryOperation_AbovePassiveLevel_IsReported) {
    for (const auto& operation : HandleOperations()) {
        if (std::string(operation.Name) == "ZwClose") continue;  // would close key_
        // A new capture for each operation, so that a report cannot come from the one before it.
        VerifierCapture capture;
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        // The status is ignored. The operations share key_, and an earlier one may have deleted
        // the key, but the level must be reported all the same.
        operation.Run(key_);
        KeLowerIrql(old);
        EXPECT_TRUE(capture.Saw(VERIFIER_RULE_IRQL_NOT_PASSIVE)) << operation.Name;
    }
    VerifierCapture capture;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    HANDLE key = nullptr;
    // The statuses are kept in variables and checked after the level is lowered, so no gtest code
    // runs at DISPATCH_LEVEL. Both calls succeed: the rule is reported, but the work is still
    // done.
    NTSTATUS openStatus = Open(u"\\Registry\\Machine", &key);
    NTSTATUS closeStatus = ZwClose(key);
    KeLowerIrql(old);
    EXPECT_EQ(openStatus, STATUS_SUCCESS);
    EXPECT_EQ(closeStatus, STATUS_SUCCESS);
    // One report for each of the two calls, in call order. It has to be an ASSERT because the next
    // lines index into the list.
    ASSERT_EQ(capture.Count(), 2u);
    EXPECT_EQ(capture.Violations()[0].Call, "ZwOpenKey");
    EXPECT_EQ(capture.Violations()[1].Call, "ZwClose");
}

// An injected failure fails exactly the chosen call of the chosen operation, which then changes
// nothing; the next call succeeds.
TEST_F(ZwRegistryTest, FaultInjection_EachOperation_FailsOneCallWithoutEffect) {
    const NTSTATUS injected = STATUS_INSUFFICIENT_RESOURCES;
    HANDLE key = nullptr;
    ULONG value = 7;

    // The count starts when the fault is set: the first open passes and the second fails. This is
    // also why a count of 1 below hits the next ZwCreateKey, although SetUp has already created a
    // key.
    FaultSiteFailNth("ZwOpenKey", 2, injected);
    EXPECT_EQ(Open(kDruvelPath, &key), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
    EXPECT_EQ(Open(kDruvelPath, &key), injected);
    // The variable still held the closed handle of the first open, so null here means that the
    // failed open cleared it.
    EXPECT_EQ(key, nullptr);

    FaultSiteFailNth("ZwCreateKey", 1, injected);
    EXPECT_EQ(Create(u"bitmaps", &key, nullptr, key_), injected);
    EXPECT_EQ(Open(u"bitmaps", &key, key_), STATUS_OBJECT_NAME_NOT_FOUND);
    ASSERT_EQ(Create(u"bitmaps", &key, nullptr, key_), STATUS_SUCCESS);

    FaultSiteFailNth("ZwSetValueKey", 1, injected);
    EXPECT_EQ(Set(key, u"v", REG_DWORD, &value, 4), injected);
    ULONG type = 0;
    std::vector<UCHAR> data;
    EXPECT_EQ(QueryData(key, u"v", &type, &data), STATUS_OBJECT_NAME_NOT_FOUND);
    ASSERT_EQ(Set(key, u"v", REG_DWORD, &value, 4), STATUS_SUCCESS);

    FaultSiteFailNth("ZwQueryValueKey", 1, injected);
    EXPECT_EQ(QueryData(key, u"v", &type, &data), injected);
    EXPECT_EQ(QueryData(key, u"v", &type, &data), STATUS_SUCCESS);

    CountedString name(u"v");
    FaultSiteFailNth("ZwDeleteValueKey", 1, injected);
    EXPECT_EQ(ZwDeleteValueKey(key, name.Get()), injected);
    // The value is still there, so the failed delete left it alone.
    EXPECT_EQ(QueryData(key, u"v", &type, &data), STATUS_SUCCESS);

    FaultSiteFailNth("ZwDeleteKey", 1, injected);
    EXPECT_EQ(ZwDeleteKey(key), injected);
    EXPECT_EQ(ZwDeleteKey(key), STATUS_SUCCESS);

    // A failed close still releases the handle.
    FaultSiteFailNth("ZwClose", 1, injected);
    EXPECT_EQ(ZwClose(key), injected);
    EXPECT_EQ(ZwClose(key), STATUS_INVALID_HANDLE);
    // Both writes are counted, the one that failed by injection and the one that succeeded.
    EXPECT_EQ(FaultSiteCallCount("ZwSetValueKey"), 2u);
}

TEST_F(ZwRegistryTest, HandleCheckpoint_OpenKey_IsReportedAndClosed) {
    HANDLE leaked = nullptr;
    ASSERT_EQ(Create(u"bitmaps", &leaked, nullptr, key_), STATUS_SUCCESS);
    // The handle opened here and key_ from SetUp.
    EXPECT_EQ(VerifierOpenHandleCount(), 2u);
    VerifierCapture capture;
    // Returns the number of handles it found open and closes them, which the count of 0 and the
    // invalid handle below confirm.
    EXPECT_EQ(VerifierCheckpointHandles("test"), 2u);
    ASSERT_TRUE(capture.Saw(VERIFIER_RULE_HANDLE_LEAK));
    EXPECT_NE(capture.Violations()[0].Message.find(
                  "Key \\REGISTRY\\MACHINE\\System\\CurrentControlSet\\Services\\Druvel\\bitmaps"),
              std::string::npos)
        << capture.Violations()[0].Message;
    EXPECT_EQ(VerifierOpenHandleCount(), 0u);
    EXPECT_EQ(ZwClose(leaked), STATUS_INVALID_HANDLE);
    // The checkpoint closed this handle too. Without the reset, TearDown would close it again and
    // fail.
    key_ = nullptr;
}

TEST_F(ZwRegistryTest, NoStoreInstalled_AbsolutePathsAreNotFound) {
    // Removes the store for new absolute lookups only. The open key_ does not go through the
    // installed store again, so it can still be written and is closed normally in TearDown.
    RegistryInstallStore(nullptr);
    HANDLE key = nullptr;
    EXPECT_EQ(Open(kDruvelPath, &key), STATUS_OBJECT_NAME_NOT_FOUND);
    // Keys opened before keep working.
    EXPECT_EQ(Set(key_, u"v", REG_DWORD, "\0\0\0\0", 4), STATUS_SUCCESS);
}

}  // namespace
