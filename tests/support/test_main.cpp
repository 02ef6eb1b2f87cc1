// Test runner: verifier violations fail the running test (from any thread) instead of aborting. A
// request left with the driver for DRUVEL_REQUEST_WATCHDOG_MS (30 s unless set) ends the run with
// its report. Machines' registries are saved lazily with the lazy writer off. Force IRQL checking is on in the plain build and off in the sanitizer builds, so the
// suite runs both ways in CI; DRUVEL_VERIFIER_FORCE_IRQL=0 or 1 overrides it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "platform/verifier.h"

namespace {

void FailTest(const VerifierViolation& violation) {
    ADD_FAILURE() << "verifier: " << violation.Rule << " in " << violation.Call << ": " << violation.Message;
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    VerifierSetHandler(FailTest);
    const char* watchdog = getenv("DRUVEL_REQUEST_WATCHDOG_MS");
    VerifierSetRequestWatchdog(watchdog ? strtoull(watchdog, nullptr, 10) : 30000);
#ifdef DRUVEL_TEST_FORCE_IRQL
    bool forceIrql = true;
#else
    bool forceIrql = false;
#endif
    if (const char* setting = getenv("DRUVEL_VERIFIER_FORCE_IRQL")) forceIrql = strcmp(setting, "1") == 0;
    VerifierSetForceIrql(forceIrql);
    // Machines save their registry lazily with the lazy writer held off (DRUVEL_REGISTRY_LAZY_WRITE_MS
    // set beforehand wins): a crash keeps only what was flushed, however slowly a test runs.
    setenv("DRUVEL_REGISTRY_LAZY_WRITE_MS", "off", 0);
    return RUN_ALL_TESTS();
}
