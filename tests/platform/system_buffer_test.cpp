// System buffers of buffered device controls: the input, poison for everything else, and a
// report of any access past the end, without a sanitizer.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/system_buffer.h"
#include "tests/support/druvel_test.h"

namespace {

constexpr ULONG kCode = CTL_CODE(0x8000u, 0x810, METHOD_BUFFERED, FILE_ANY_ACCESS);

using SystemBufferTest = DruvelTest;

TEST_F(SystemBufferTest, Build_InputThenPoisonForTheOutputOnly) {
    const UCHAR input[3] = {1, 2, 3};
    VerifierCapture capture;
    {
        IoSystemBuffer buffer(kCode, input, 3, 40);
        auto* bytes = static_cast<const UCHAR*>(buffer.Data());
        ASSERT_NE(bytes, nullptr);
        EXPECT_EQ((uintptr_t)bytes % 16, 0u);
        EXPECT_EQ(memcmp(bytes, input, 3), 0);
        for (int i = 3; i < 40; ++i) EXPECT_EQ(bytes[i], VERIFIER_POISON_BYTE) << i;
        memset(buffer.Data(), 0, 40);  // the whole buffer is the driver's
    }
    IoSystemBuffer empty(kCode, nullptr, 0, 0);
    EXPECT_EQ(empty.Data(), nullptr);
    EXPECT_EQ(capture.Count(), 0u);
}

struct OverrunCase {
    const char* Name;
    ULONG InputLength;
    ULONG OutputLength;
    bool Write;
    const char* Detail;
};

// A buffer whose length is a multiple of 16 ends at the guard page; others end in poisoned slack.
const OverrunCase kOverrunCases[] = {
    {"ReadPastInputAtGuardPage", 32, 16, false, "(input 32 bytes, output 16 bytes: a system buffer of 32 bytes): the driver touched byte 32"},
    {"WritePastOutputAtGuardPage", 0, 4096, true, "the driver touched byte 4096"},
    {"WritePastOutputIntoSlack", 5, 0, true, "the driver wrote byte 5"},
};

class SystemBufferOverrunTest : public DruvelTest, public ::testing::WithParamInterface<OverrunCase> {};

TEST_P(SystemBufferOverrunTest, AccessPastEnd_ReportedAtRelease) {
    const OverrunCase& c = GetParam();
    std::vector<UCHAR> input(c.InputLength, 7);
    VerifierCapture capture;
    {
        IoSystemBuffer buffer(kCode, input.data(), c.InputLength, c.OutputLength);
        volatile UCHAR* past = static_cast<volatile UCHAR*>(buffer.Data()) + std::max(c.InputLength, c.OutputLength);
        if (c.Write) {
            *past = 0;
        } else {
            EXPECT_EQ(*past, VERIFIER_POISON_BYTE);
        }
    }
    auto violations = capture.Violations();
    ASSERT_EQ(violations.size(), 1u);
    EXPECT_EQ(violations[0].Rule, VERIFIER_RULE_SYSTEM_BUFFER_OVERRUN);
    EXPECT_NE(violations[0].Message.find(c.Detail), std::string::npos) << violations[0].Message;
}

// With the buffer's end at the guard page, a read one byte past any length faults and is reported
// (in the default layout a buffer of 5 bytes ends in slack, where a read shows nothing).
TEST_F(SystemBufferTest, AtGuardPage_ReadOneBytePastAnyLength_Reported) {
    const bool previous = VerifierSetSystemBufferAtGuardPage(true);
    for (ULONG length : {1u, 5u, 17u, 805u, 4096u}) {
        SCOPED_TRACE(length);
        std::vector<UCHAR> input(length, 7);
        VerifierCapture capture;
        {
            IoSystemBuffer buffer(kCode, input.data(), length, 0);
            volatile UCHAR* past = static_cast<volatile UCHAR*>(buffer.Data()) + length;
            EXPECT_EQ(*past, VERIFIER_POISON_BYTE);
        }
        auto violations = capture.Violations();
        ASSERT_EQ(violations.size(), 1u);
        EXPECT_NE(violations[0].Message.find("the driver touched byte " + std::to_string(length)), std::string::npos)
            << violations[0].Message;
    }
    VerifierSetSystemBufferAtGuardPage(previous);
}

INSTANTIATE_TEST_SUITE_P(Cases, SystemBufferOverrunTest, ::testing::ValuesIn(kOverrunCases),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
