// Driver-wide settings in the service key: load counter, persistence switches, the boot-failure
// guard and its reset, and the registry operations under them, against a real registry store.
#include <cstring>
#include <string>
#include <vector>

#include "base/pool.h"
#include "base/registry.h"
#include "driver/contexts.h"
#include "driver/settings.h"
#include "tests/support/registry_fixture.h"

using namespace registry_test;

namespace {

// Runs the driver's settings routines against a registry that holds its service key. The fixture
// creates the key, then a global driver context whose RegistryPath names it, since the calls for
// the load counter, the switches and the guard are given no key. Tests seed values through key_,
// call the routine, and read the stored bytes back through key_ to compare them with what the
// routine reported. Failures are armed by call site or pool allocation just before the call and
// cleared before the registry is read again. The last tests drop the context and call the value
// and string helpers on key_ directly.
const std::u16string kServiceKey = kServicesPath + u"\\Druvel";

// A registry with the driver's service key and a driver context that names it.
class SettingsTest : public RegistryTest {
protected:
    void SetUp() override {
        RegistryTest::SetUp();
        ASSERT_EQ(Create(kServiceKey, &key_), STATUS_SUCCESS);
        // DruvelAllocatePool returns zeroed memory, so fields that the fixture leaves unset start
        // as zero or null.
        g_DriverContext = (PDRIVER_CONTEXT)DruvelAllocatePool(NonPagedPool, sizeof(DRIVER_CONTEXT), DRUVEL_POOL_TAG);
        ASSERT_NE(g_DriverContext, nullptr);
        // Counts the text alone. The allocation below adds one WCHAR, which stays zero and
        // terminates the path. A key of 10 characters gives Length 20 and MaximumLength 22.
        USHORT bytes = (USHORT)(kServiceKey.size() * sizeof(WCHAR));
        g_DriverContext->RegistryPath.Buffer =
            (PWSTR)DruvelAllocatePool(NonPagedPool, bytes + sizeof(WCHAR), DRUVEL_POOL_TAG);
        memcpy(g_DriverContext->RegistryPath.Buffer, kServiceKey.data(), bytes);
        g_DriverContext->RegistryPath.Length = bytes;
        g_DriverContext->RegistryPath.MaximumLength = bytes + sizeof(WCHAR);
    }
    void TearDown() override {
        ZwClose(key_);
        // The path buffer goes first because its only pointer lives in the context freed next.
        DruvelFreePool(g_DriverContext->RegistryPath.Buffer, DRUVEL_POOL_TAG);
        DruvelFreePool(g_DriverContext, DRUVEL_POOL_TAG);
        g_DriverContext = nullptr;
        RegistryTest::TearDown();
    }

    void SetDword(const std::u16string& name, ULONG value) { ASSERT_EQ(Set(key_, name, REG_DWORD, &value, 4), STATUS_SUCCESS); }
    // Stores the bytes exactly as passed, adding no terminator, so a case can choose either stored
    // form.
    void SetCounter(const std::vector<UCHAR>& bytes) {
        ASSERT_EQ(Set(key_, u"BSODTolerenceCounter", REG_SZ, bytes.data(), (ULONG)bytes.size()), STATUS_SUCCESS);
    }
    // Expects the counter to exist: a missing value or a type other than REG_SZ fails the test
    // here.
    std::vector<UCHAR> Counter() {
        ULONG type = 0;
        std::vector<UCHAR> data;
        EXPECT_EQ(QueryData(key_, u"BSODTolerenceCounter", &type, &data), STATUS_SUCCESS);
        EXPECT_EQ(type, (ULONG)REG_SZ);
        return data;
    }
    // Hands the query status back instead of checking it, so a test can expect the value to be
    // missing; *value is then left alone.
    NTSTATUS IncarnationValue(ULONG64* value) {
        ULONG type = 0;
        std::vector<UCHAR> data;
        NTSTATUS status = QueryData(key_, u"driver_incarnation_id", &type, &data);
        if (status == STATUS_SUCCESS) memcpy(value, data.data(), 8);
        return status;
    }

    HANDLE key_ = nullptr;
};

// UTF-16 bytes of the text, with or without its terminating null.
std::vector<UCHAR> Utf16(const std::u16string& text, bool terminated) {
    // Takes the text as raw bytes, low byte first: "3" becomes {0x33, 0}, and {0x33, 0, 0, 0} when
    // terminated. The guard tests compare these bytes, so they also tell which form was written.
    std::vector<UCHAR> bytes((const UCHAR*)text.data(), (const UCHAR*)(text.data() + text.size()));
    if (terminated) bytes.insert(bytes.end(), {0, 0});
    return bytes;
}

TEST_F(SettingsTest, Incarnation_CountsEveryLoadFromOne) {
    // 99 is no expected result, so the 1 below must come from the call. With no value stored the
    // count begins at 1; the second call reads that 1 and stores 2.
    ULONG64 id = 99;
    EXPECT_EQ(UpdateDriverIncarnationId(&id), STATUS_SUCCESS);
    EXPECT_EQ(id, 1u);
    EXPECT_EQ(UpdateDriverIncarnationId(&id), STATUS_SUCCESS);
    EXPECT_EQ(id, 2u);
    ULONG64 stored = 0;
    ASSERT_EQ(IncarnationValue(&stored), STATUS_SUCCESS);
    EXPECT_EQ(stored, 2u);
}

TEST_F(SettingsTest, Incarnation_UnreadableValue_ZeroAndNotRewritten) {
    // Data longer than a u64 + 4 bytes cannot be read as the counter.
    UCHAR big[16] = {5};
    ASSERT_EQ(Set(key_, u"driver_incarnation_id", REG_BINARY, big, sizeof(big)), STATUS_SUCCESS);
    ULONG64 id = 99;
    EXPECT_EQ(UpdateDriverIncarnationId(&id), STATUS_BUFFER_OVERFLOW);
    // The output is set to 0 even on failure, a number that counting from 1 does not start with.
    EXPECT_EQ(id, 0u);
    ULONG type = 0;
    std::vector<UCHAR> data;
    ASSERT_EQ(QueryData(key_, u"driver_incarnation_id", &type, &data), STATUS_SUCCESS);
    // All 16 bytes are still there; a rewrite as a 64-bit counter would have left 8.
    EXPECT_EQ(data.size(), sizeof(big));
}

TEST_F(SettingsTest, Incarnation_WriteFails_KeepsNewNumberAndReportsFailure) {
    FaultSiteFailNth("ZwSetValueKey", 1, STATUS_ACCESS_DENIED);
    ULONG64 id = 0;
    EXPECT_EQ(UpdateDriverIncarnationId(&id), STATUS_ACCESS_DENIED);
    // The number is worked out before the write, so the caller gets 1 although nothing was stored.
    EXPECT_EQ(id, 1u);
    ULONG64 stored = 0;
    EXPECT_EQ(IncarnationValue(&stored), STATUS_OBJECT_NAME_NOT_FOUND);
}

// The count is saved (ZwFlushKey) before the load goes on; a save that fails is the result, the
// new number returned all the same.
TEST_F(SettingsTest, Incarnation_SavedAtOnce_SaveFailureReported) {
    ULONG64 id = 0;
    EXPECT_EQ(UpdateDriverIncarnationId(&id), STATUS_SUCCESS);
    EXPECT_EQ(FaultSiteCallCount("ZwFlushKey"), 1u);
    // The 1 counts from this point: the flush of the first update has already passed, and the next
    // one fails.
    FaultSiteFailNth("ZwFlushKey", 1, STATUS_DISK_FULL);
    EXPECT_EQ(UpdateDriverIncarnationId(&id), STATUS_DISK_FULL);
    EXPECT_EQ(id, 2u);
}

struct SwitchCase {
    const char* Name;
    std::vector<std::pair<std::u16string, std::vector<UCHAR>>> Values;  // REG_* chosen by size below
    // Applied to each entry of Values. The Missing case stores nothing, so its type has no effect.
    ULONG Type;
    BOOLEAN AcrossReboot;
    BOOLEAN AcrossMultipleReboots;
};

class PersistenceSwitches : public SettingsTest, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(PersistenceSwitches, ReadAsStored) {
    for (const auto& [name, bytes] : GetParam().Values) {
        ASSERT_EQ(Set(key_, name, GetParam().Type, bytes.data(), (ULONG)bytes.size()), STATUS_SUCCESS);
    }
    // 7 is neither TRUE nor FALSE, so a pass shows that both outputs were written, even when no
    // value is stored.
    BOOLEAN across = 7;
    BOOLEAN multiple = 7;
    ReadPersistenceSettings(&across, &multiple);
    EXPECT_EQ(across, GetParam().AcrossReboot);
    EXPECT_EQ(multiple, GetParam().AcrossMultipleReboots);
}

// The stored names say "disable" while the outputs say "persist", so a nonzero value turns its
// output FALSE.
const std::u16string kOne = u"disable_incremental_backup_across_reboot";
const std::u16string kMany = u"disable_incremental_backup_across_multiple_reboots";
const std::vector<UCHAR> kDword0 = {0, 0, 0, 0};
const std::vector<UCHAR> kDword1 = {1, 0, 0, 0};

// Turning off one reboot turns off several as well (1 and 0 give FALSE, FALSE), but not the other
// way round (0 and 1 give TRUE, FALSE). The type is not checked: the string bytes {'1', 0, 0, 0}
// read as 0x31, which is nonzero and switches off. Eight bytes still fit and only the first four
// count; nine do not fit, and the value is then treated like a missing one.
INSTANTIATE_TEST_SUITE_P(
    Settings, PersistenceSwitches,
    ::testing::Values(SwitchCase{"Missing", {}, REG_DWORD, TRUE, TRUE},
                      SwitchCase{"AcrossRebootOff", {{kOne, kDword1}, {kMany, kDword0}}, REG_DWORD, FALSE, FALSE},
                      SwitchCase{"MultipleOff", {{kOne, kDword0}, {kMany, kDword1}}, REG_DWORD, TRUE, FALSE},
                      SwitchCase{"BothZero", {{kOne, kDword0}, {kMany, kDword0}}, REG_DWORD, TRUE, TRUE},
                      SwitchCase{"QwordReadThroughFirstFourBytes", {{kOne, {1, 0, 0, 0, 0, 0, 0, 0}}}, REG_QWORD, FALSE, FALSE},
                      SwitchCase{"StringReadThroughFirstFourBytes", {{kOne, {'1', 0, 0, 0}}}, REG_SZ, FALSE, FALSE},
                      SwitchCase{"DataLongerThanEightBytesUnreadable", {{kOne, std::vector<UCHAR>(9, 1)}}, REG_BINARY, TRUE, TRUE}),
    [](const ::testing::TestParamInfo<SwitchCase>& info) { return std::string(info.param.Name); });

TEST_F(SettingsTest, Switches_KeyMissing_PersistenceOn) {
    FaultSiteFailNth("ZwOpenKey", 1, STATUS_OBJECT_NAME_NOT_FOUND);
    // Both start as FALSE, so the TRUE expected below must be written by the call even though the
    // key could not be opened.
    BOOLEAN across = FALSE;
    BOOLEAN multiple = FALSE;
    ReadPersistenceSettings(&across, &multiple);
    EXPECT_TRUE(across);
    EXPECT_TRUE(multiple);
}

struct GuardCase {
    const char* Name;
    // When false, no value is created and Stored is ignored; this keeps a missing counter apart
    // from an empty one.
    bool Present;
    std::vector<UCHAR> Stored;
    BOOLEAN LimitReached;
    std::vector<UCHAR> After;
};

class BootFailureGuard : public SettingsTest, public ::testing::WithParamInterface<GuardCase> {};

TEST_P(BootFailureGuard, CountsOrRefuses) {
    if (GetParam().Present) SetCounter(GetParam().Stored);
    // One call both checks and counts the load, so it runs once per case and the stored bytes are
    // compared afterwards.
    EXPECT_EQ(IsBootFailureLimitReached(), GetParam().LimitReached);
    EXPECT_EQ(Counter(), GetParam().After);
}

// A load that may go on writes the next number without a terminator, whichever form it read:
// terminated "0" becomes bare "1". A refused load leaves the value byte for byte. Only 3 itself
// stops the count here, as 5 goes on to 6. Bare "9" takes 2 bytes and "10" needs 4, so that load
// is refused too.
INSTANTIATE_TEST_SUITE_P(
    Settings, BootFailureGuard,
    ::testing::Values(GuardCase{"Missing", false, {}, FALSE, Utf16(u"1", false)},
                      GuardCase{"ResetValue", true, Utf16(u"0", true), FALSE, Utf16(u"1", false)},
                      GuardCase{"Two", true, Utf16(u"2", false), FALSE, Utf16(u"3", false)},
                      GuardCase{"Three", true, Utf16(u"3", false), TRUE, Utf16(u"3", false)},
                      GuardCase{"ThreeTerminated", true, Utf16(u"3", true), TRUE, Utf16(u"3", true)},
                      GuardCase{"AboveLimitCountsOn", true, Utf16(u"5", true), FALSE, Utf16(u"6", false)},
                      // "10" does not fit the buffer that held "9" without a terminator.
                      GuardCase{"SuccessorDoesNotFit", true, Utf16(u"9", false), TRUE, Utf16(u"9", false)}),
    [](const ::testing::TestParamInfo<GuardCase>& info) { return std::string(info.param.Name); });

TEST_F(SettingsTest, Guard_ThreeLoadsWithoutShutdown_FourthInactive_ShutdownResets) {
    // The missing counter goes to 1, 2 and 3 over these three calls; the fourth finds 3, refuses
    // and does not write.
    EXPECT_FALSE(IsBootFailureLimitReached());
    EXPECT_FALSE(IsBootFailureLimitReached());
    EXPECT_FALSE(IsBootFailureLimitReached());
    EXPECT_TRUE(IsBootFailureLimitReached());
    EXPECT_EQ(Counter(), Utf16(u"3", false));
    // Called directly with a null device, as the reset works from the registry path in the global
    // context.
    DruvelDriverEvtDeviceShutdownNotification(nullptr);
    EXPECT_EQ(Counter(), Utf16(u"0", true));
    EXPECT_FALSE(IsBootFailureLimitReached());
}

// Every registry step of the guard that fails leaves the filter inactive for the boot.
TEST_F(SettingsTest, Guard_AnyRegistryFailure_Inactive) {
    // Each pair is a call site and which of its calls fails within one run of the guard, so the
    // three query entries stop it at three successive points.
    const std::vector<std::pair<const char*, uint64_t>> failures = {
        {"ZwOpenKey", 1}, {"ZwQueryValueKey", 1}, {"ZwQueryValueKey", 2}, {"ZwQueryValueKey", 3}, {"ZwSetValueKey", 1}};
    for (const auto& [site, nth] : failures) {
        SCOPED_TRACE(std::string(site) + " #" + std::to_string(nth));
        SetCounter(Utf16(u"1", false));
        // Comes after the counter is stored, so that registry calls made by the setup do not use
        // up the nth call.
        FaultInjectReset();
        FaultSiteFailNth(site, nth, STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_TRUE(IsBootFailureLimitReached());
        // Disarms the fault before Counter() queries the registry itself.
        FaultInjectReset();
        EXPECT_EQ(Counter(), Utf16(u"1", false));
    }
    // Creating the missing counter fails.
    CountedString name(u"BSODTolerenceCounter");
    // With the value gone, the guard has to create it, and the write that fails next is that
    // creation.
    ASSERT_EQ(ZwDeleteValueKey(key_, name.Get()), STATUS_SUCCESS);
    FaultSiteFailNth("ZwSetValueKey", 1, STATUS_ACCESS_DENIED);
    EXPECT_TRUE(IsBootFailureLimitReached());
}

// The guard's count is saved at once: a load whose count could not be saved stays inactive.
TEST_F(SettingsTest, Guard_CountNotSaved_Inactive) {
    FaultSiteFailNth("ZwFlushKey", 1, STATUS_DISK_FULL);
    EXPECT_TRUE(IsBootFailureLimitReached());
    // Clears the call counts along with the fault, so the single flush expected below belongs to
    // the second call alone.
    FaultInjectReset();
    EXPECT_FALSE(IsBootFailureLimitReached());
    EXPECT_EQ(FaultSiteCallCount("ZwFlushKey"), 1u);
}

TEST_F(SettingsTest, Guard_PoolFailures_Inactive_NoLeak) {
    // Has no fixed bound: it ends at the first nth beyond the guard's number of allocations. With
    // two allocations, rounds 1 and 2 would fail and round 3 would run clean.
    for (uint64_t nth = 1;; ++nth) {
        SCOPED_TRACE(nth);
        SetCounter(Utf16(u"1", false));
        FaultInjectReset();
        FaultPoolFailNth(nth);
        BOOLEAN reached = IsBootFailureLimitReached();
        // Must be read before the reset, which clears the failure count.
        bool injected = FaultPoolFailureCount() != 0;
        FaultInjectReset();
        if (!injected) {
            EXPECT_FALSE(reached);
            break;
        }
        EXPECT_TRUE(reached);
        EXPECT_EQ(Counter(), Utf16(u"1", false));
    }
}

TEST_F(SettingsTest, Reset_KeyMissing_ReturnsOpenStatus) {
    FaultSiteFailNth("ZwOpenKey", 1, STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(ResetBootFailureCounter(&g_DriverContext->RegistryPath), STATUS_OBJECT_NAME_NOT_FOUND);
    // The fault hits one call only, so the same call now succeeds and creates the counter, which
    // this test never stored.
    EXPECT_EQ(ResetBootFailureCounter(&g_DriverContext->RegistryPath), STATUS_SUCCESS);
    EXPECT_EQ(Counter(), Utf16(u"0", true));
}

TEST_F(SettingsTest, QueryValue_Arguments_Refused) {
    ULONG data = 0;
    REGISTRY_VALUE_DESCRIPTOR value = {u"x", REG_DWORD, &data, 4};
    EXPECT_EQ(QueryRegistryValue(nullptr, &value), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(QueryRegistryValue(key_, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(SetRegistryValue(nullptr, &value), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(DeleteRegistryValue(key_, nullptr), STATUS_INVALID_PARAMETER);
    // 32767 characters are 65534 bytes, and 65536 with a terminator, one more than a USHORT length
    // can hold.
    std::u16string longName(32767, u'a');
    value.ValueName = longName.c_str();
    EXPECT_EQ(QueryRegistryValue(key_, &value), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(SetRegistryValue(key_, &value), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(DeleteRegistryValue(key_, longName.c_str()), STATUS_INVALID_PARAMETER);
    HANDLE sub = nullptr;
    EXPECT_EQ(CreateRegistrySubkey(nullptr, u"x", &sub), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(CreateRegistrySubkey(key_, nullptr, &sub), STATUS_INVALID_PARAMETER);
}

TEST_F(SettingsTest, QueryValue_ShortDataZeroFilled_ExactSizeCopied) {
    UCHAR two[2] = {0xAB, 0xCD};
    ASSERT_EQ(Set(key_, u"v", REG_BINARY, two, 2), STATUS_SUCCESS);
    UCHAR out[8];
    // Fills the output with a nonzero pattern, so the six zero bytes after the two stored ones
    // must be written by the query.
    memset(out, 0xEE, sizeof(out));
    REGISTRY_VALUE_DESCRIPTOR value = {u"v", REG_BINARY, out, sizeof(out)};
    ASSERT_EQ(QueryRegistryValue(key_, &value), STATUS_SUCCESS);
    const UCHAR expected[8] = {0xAB, 0xCD, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(memcmp(out, expected, 8), 0);
    value.ValueName = u"missing";
    EXPECT_EQ(QueryRegistryValue(key_, &value), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(SettingsTest, QueryString_TerminatesAndStopsAtNull) {
    // The last text holds an embedded null, so its length 3 is passed explicitly; the literal is
    // split because "\02" would be read as one octal escape.
    const std::vector<std::pair<std::vector<UCHAR>, std::u16string>> cases = {
        {Utf16(u"42", false), u"42"}, {Utf16(u"42", true), u"42"}, {Utf16(std::u16string(u"4\0" u"2", 3), false), u"4"}};
    for (const auto& [stored, expected] : cases) {
        ASSERT_EQ(Set(key_, u"s", REG_SZ, stored.data(), (ULONG)stored.size()), STATUS_SUCCESS);
        UNICODE_STRING text = {0, 0, nullptr};
        ASSERT_EQ(QueryRegistryString(key_, u"s", &text), STATUS_SUCCESS);
        EXPECT_EQ(std::u16string(text.Buffer, text.Length / 2), expected);
        // MaximumLength follows the stored size, not the text: the six bytes of "4", null, "2"
        // give 8, while Length is only 2.
        EXPECT_EQ(text.MaximumLength, stored.size() + 2);
        EXPECT_EQ(text.Buffer[text.Length / 2], 0);
        // The string's buffer belongs to the caller, who must free it with the driver's tag.
        DruvelFreePool(text.Buffer, DRUVEL_POOL_TAG);
    }
    UNICODE_STRING text = {0, 0, nullptr};
    EXPECT_EQ(QueryRegistryString(key_, u"missing", &text), STATUS_OBJECT_NAME_NOT_FOUND);
    // On failure no buffer is handed out, so there is nothing to free.
    EXPECT_EQ(text.Buffer, nullptr);
}

}  // namespace
