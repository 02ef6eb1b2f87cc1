// The service-key values the driver reads at load: driver_incarnation_id,
// disable_incremental_backup_across_reboot, disable_incremental_backup_across_multiple_reboots and
// BSODTolerenceCounter, each absent or of any type, length and contents. Each input stores them
// in the running machine's hive and runs the driver's settings operations over them, as a load and
// an orderly shutdown would; afterwards no key handle and no pool block may be left.
#include "driver/settings.h"
#include "fuzz/fuzz_machine.h"
#include "platform/registry.h"
#include "platform/verifier.h"

namespace {

const std::u16string kServiceKey = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Druvel";
const std::u16string kValues[] = {DRIVER_INCARNATION_ID_VALUE, DISABLE_ACROSS_REBOOT_VALUE,
                                  DISABLE_ACROSS_MULTIPLE_REBOOTS_VALUE, BOOT_FAILURE_COUNTER_VALUE};
constexpr ULONG kTypes[] = {REG_SZ, REG_DWORD, REG_QWORD, REG_BINARY, REG_NONE, REG_EXPAND_SZ, REG_MULTI_SZ, 12};
constexpr size_t kMaxData = 96;

}  // namespace

using fuzz::Fail;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::FuzzMachine& machine = fuzz::FuzzMachine::Get();
    // The hive is saved on Flush only, not on every change: the file is not what is fuzzed.
    machine.Host().Hive().SetFlushPolicy(RegistryFlushPolicy::Lazy);
    fuzz::InputReader reader(data, size);
    RegistryStore& store = *machine.Host().Hive().Store();
    RegistryKeyRef key;
    if (store.CreateKeyPath(kServiceKey, &key) != STATUS_SUCCESS) Fail("no service key");
    for (const std::u16string& name : kValues) {
        const uint8_t form = reader.Byte();
        if (form & 0x80) {
            (void)store.DeleteValue(key, name);
            continue;
        }
        std::vector<uint8_t> bytes = reader.Bytes(reader.Byte() % (kMaxData + 1));
        (void)store.SetValue(key, name, kTypes[form & 7], bytes.data(), bytes.size());
    }
    const size_t handles = VerifierOpenHandleCount();
    const size_t blocks = VerifierOutstandingPoolBlocks();

    ULONG64 incarnation = 0;
    (void)UpdateDriverIncarnationId(&incarnation);
    BOOLEAN acrossReboot = FALSE;
    BOOLEAN acrossMultipleReboots = FALSE;
    ReadPersistenceSettings(&acrossReboot, &acrossMultipleReboots);
    if (acrossMultipleReboots && !acrossReboot) Fail("multiple-reboot persistence without reboot persistence");
    (void)IsBootFailureLimitReached();
    (void)IsBootFailureLimitReached();
    UNICODE_STRING path;
    RtlInitUnicodeString(&path, kServiceKey.c_str());
    (void)ResetBootFailureCounter(&path);
    if (IsBootFailureLimitReached()) Fail("the guard trips right after the counter was reset");

    if (VerifierOpenHandleCount() != handles) Fail("a key handle was left open");
    if (VerifierOutstandingPoolBlocks() != blocks) Fail("pool blocks leaked");
    TraceLogClear();
    DebugLogClear();
    return 0;
}
