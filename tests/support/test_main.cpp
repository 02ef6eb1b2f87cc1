// Test runner: verifier violations fail the running test (from any thread) instead of aborting.
#include <gtest/gtest.h>

#include "platform/verifier.h"

namespace {

void FailTest(const VerifierViolation& violation) {
    ADD_FAILURE() << "verifier: " << violation.Rule << " in " << violation.Call << ": " << violation.Message;
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    VerifierSetHandler(FailTest);
    return RUN_ALL_TESTS();
}
