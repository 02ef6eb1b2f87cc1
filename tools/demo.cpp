// A first look at the platform the driver runs on: pool, spin locks, bounded formatting, the
// CityHash64 checksum and the verifier. The full demonstration grows here with the machine.
#include <cstdio>
#include <string>

#include "driver/pool.h"
#include "persist/cityhash.h"
#include "platform/kernel.h"
#include "platform/verifier.h"

namespace {

std::string Narrow(PCWSTR text) {
    std::string narrow;
    for (; *text; ++text) narrow += (*text < 0x80) ? (char)*text : '?';
    return narrow;
}

}  // namespace

int main() {
    printf("Druvel platform demo\n\n");

    auto* block = static_cast<UCHAR*>(DruvelAllocatePool(NonPagedPool, 0x180000, DRUVEL_POOL_TAG));
    if (block == NULL) {
        printf("pool: allocation of 1.5 MiB failed\n");
        return 1;
    }
    printf("pool: 1.5 MiB zero-filled block tagged TVRX, %zu block(s) outstanding\n",
           VerifierOutstandingPoolBlocks());

    EX_SPIN_LOCK lock = 0;
    KIRQL oldIrql = ExAcquireSpinLockExclusive(&lock);
    printf("spin lock: held exclusive at IRQL %u (was %u)\n", KeGetCurrentIrql(), oldIrql);
    for (ULONG i = 0; i < 4096; ++i) block[i * 64] = (UCHAR)i;
    ExReleaseSpinLockExclusive(&lock, oldIrql);
    printf("spin lock: released, back at IRQL %u\n", KeGetCurrentIrql());

    WCHAR text[32];
    NTSTATUS status = RtlStringCchPrintfW(text, ARRAYSIZE(text), u"volume %u of %u: %ws", 1u, 2u, u"C:");
    printf("format: \"%s\" (%s)\n", Narrow(text).c_str(), NtStatusName(status));
    status = RtlStringCchPrintfW(text, 8, u"%ws", u"\\Device\\HarddiskVolume1");
    printf("format into 8 characters: \"%s\" (%s)\n", Narrow(text).c_str(), NtStatusName(status));

    printf("CityHash64 of the block: 0x%016llx\n", (unsigned long long)CityHash64(block, 0x180000));
    printf("CityHash64 of \"abc\":     0x%016llx\n", (unsigned long long)CityHash64("abc", 3));

    {
        VerifierCapture capture;
        oldIrql = ExAcquireSpinLockShared(&lock);
        VerifierRequirePassive("ZwWriteFile");  // a PASSIVE_LEVEL-only call under a spin lock
        ExReleaseSpinLockShared(&lock, oldIrql);
        for (const VerifierViolation& v : capture.Violations()) {
            printf("verifier caught: %s in %s: %s\n", v.Rule.c_str(), v.Call.c_str(), v.Message.c_str());
        }
    }

    DruvelFreePool(block, DRUVEL_POOL_TAG);
    size_t leaked = VerifierCheckpointLeaks("demo end");
    printf("leak checkpoint: %zu block(s) leaked\n", leaked);
    return leaked == 0 ? 0 : 1;
}
