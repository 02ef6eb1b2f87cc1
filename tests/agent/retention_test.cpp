// Which backups a retention policy keeps: the newest N, and the newest backup of each of the last
// N days, weeks (Monday to Sunday) and months that have backups, by UTC times.
#include <gtest/gtest.h>

#include "agent/block_reader.h"
#include "agent/retention.h"

namespace {

struct Case {
    const char* Name;
    agent::RetentionPolicy Policy;
    std::vector<const char*> Times;  // backup i + 1 created at Times[i]
    std::set<uint64_t> Kept;
};

agent::RetentionPolicy Last(uint32_t n) { return {n, 0, 0, 0}; }
agent::RetentionPolicy Daily(uint32_t n) { return {0, n, 0, 0}; }
agent::RetentionPolicy Weekly(uint32_t n) { return {0, 0, n, 0}; }
agent::RetentionPolicy Monthly(uint32_t n) { return {0, 0, 0, n}; }

TEST(SelectKept, Policies_KeepTheNewestOfEachPeriod) {
    // Sunday 2027-01-03 and Monday 2027-01-04 lie in two weeks.
    const std::vector<const char*> week = {"2027-01-01T08:00:00Z", "2027-01-03T08:00:00Z", "2027-01-03T20:00:00Z",
                                           "2027-01-04T00:00:00Z", "2027-01-04T23:59:59Z"};
    const Case cases[] = {
        {"nothing asked keeps nothing", {}, week, {}},
        {"last 2", Last(2), week, {4, 5}},
        {"last more than there are", Last(9), week, {1, 2, 3, 4, 5}},
        {"daily 2: newest of each of the last two days", Daily(2), week, {3, 5}},
        {"daily 3: days without backups do not count", Daily(3), week, {1, 3, 5}},
        {"weekly 1: the week from Monday", Weekly(1), week, {5}},
        {"weekly 2: Sunday closes the week before", Weekly(2), week, {3, 5}},
        {"monthly 2 over a year boundary", Monthly(2),
         {"2026-11-30T10:00:00Z", "2026-12-01T00:00:00Z", "2026-12-31T23:59:59Z", "2027-01-01T00:00:00Z"}, {3, 4}},
        {"monthly 3: months without backups do not count", Monthly(3),
         {"2026-03-15T10:00:00Z", "2026-07-02T10:00:00Z", "2026-07-20T10:00:00Z", "2026-12-24T10:00:00Z"}, {1, 3, 4}},
        {"rules add up", {1, 2, 0, 1}, week, {3, 5}},
        {"rules add up, monthly reaching back", {1, 0, 0, 2},
         {"2026-12-10T10:00:00Z", "2026-12-20T10:00:00Z", "2027-01-02T10:00:00Z", "2027-01-03T10:00:00Z"}, {2, 4}},
        {"same time: the higher number is the newer", Daily(1),
         {"2027-01-04T10:00:00Z", "2027-01-04T10:00:00Z"}, {2}},
        {"input out of order", Last(1), {"2027-01-04T10:00:00Z", "2027-01-01T10:00:00Z"}, {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<agent::BackupTime> backups;
        for (size_t i = 0; i < c.Times.size(); ++i) {
            backups.push_back({i + 1, agent::ParseBackupTime(c.Times[i])});
        }
        EXPECT_EQ(agent::SelectKept(c.Policy, backups), c.Kept);
    }
}

TEST(ParseBackupTime, ManifestTimes_ParsedAsUtcOthersRefused) {
    EXPECT_EQ(agent::ParseBackupTime("1970-01-01T00:00:00Z"), 0);
    EXPECT_EQ(agent::ParseBackupTime("2027-01-04T21:26:07Z"), 1799097967);
    for (const char* bad : {"", "2027-01-04", "2027-01-04T21:26:07", "2027-13-04T21:26:07Z", "2027-01-04T21:26:07Z+",
                            "2027-01-04T24:00:00Z"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(agent::ParseBackupTime(bad), agent::AgentError);
    }
}

}  // namespace
