// Base fixture of every test: a fresh platform (verifier, fault injection, sinks) before the test,
// and after it the checks every test must pass: no pool block or kernel handle left, no spin lock
// held, back at PASSIVE_LEVEL.
#pragma once

#include <gtest/gtest.h>

#include "platform/kernel.h"
#include "platform/verifier.h"

class DruvelTest : public ::testing::Test {
protected:
    void SetUp() override { VerifierReset(); }
    void TearDown() override {
        EXPECT_EQ(VerifierSpinLocksHeld(), 0u) << "the test left a spin lock held";
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL) << "the test left the thread above PASSIVE_LEVEL";
        VerifierCheckpointLeaks(::testing::UnitTest::GetInstance()->current_test_info()->name());
        VerifierCheckpointHandles(::testing::UnitTest::GetInstance()->current_test_info()->name());
    }
};
