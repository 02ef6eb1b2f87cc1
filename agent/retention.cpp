// The backups a retention policy keeps: the newest N, and the newest of each of the last N days,
// weeks and months that have backups, each rule on its own; a backup is kept when any rule keeps it.
#include "agent/retention.h"

#include <algorithm>
#include <cstdio>
#include <functional>

#include "agent/block_reader.h"

namespace agent {

namespace {

std::tm Utc(std::time_t time) {
    std::tm tm{};
    gmtime_r(&time, &tm);
    return tm;
}

// The period a backup falls in, as a number that grows with time: a day, an ISO week (from
// Monday), a month.
int64_t DayOf(std::time_t time) {
    return (int64_t)(time >= 0 ? time / 86400 : (time - 86399) / 86400);
}
int64_t WeekOf(std::time_t time) {
    // 1970-01-01 was a Thursday: day 3 of its week counted from Monday.
    const int64_t day = DayOf(time) + 3;
    return day >= 0 ? day / 7 : (day - 6) / 7;
}
int64_t MonthOf(std::time_t time) {
    const std::tm tm = Utc(time);
    return (int64_t)(tm.tm_year + 1900) * 12 + tm.tm_mon;
}

// Walks the backups newest first and keeps the first of each new period until `count` periods
// were seen.
void KeepNewestPerPeriod(const std::vector<BackupTime>& newestFirst, uint32_t count,
                         const std::function<int64_t(std::time_t)>& period, std::set<uint64_t>* kept) {
    uint32_t seen = 0;
    bool any = false;
    int64_t last = 0;
    for (const BackupTime& backup : newestFirst) {
        if (seen == count) break;
        const int64_t current = period(backup.Created);
        if (any && current == last) continue;
        any = true;
        last = current;
        ++seen;
        kept->insert(backup.Number);
    }
}

}  // namespace

std::set<uint64_t> SelectKept(const RetentionPolicy& policy, const std::vector<BackupTime>& backups) {
    std::vector<BackupTime> newestFirst = backups;
    std::sort(newestFirst.begin(), newestFirst.end(), [](const BackupTime& a, const BackupTime& b) {
        return a.Created != b.Created ? a.Created > b.Created : a.Number > b.Number;
    });
    std::set<uint64_t> kept;
    for (size_t i = 0; i < newestFirst.size() && i < policy.KeepLast; ++i) kept.insert(newestFirst[i].Number);
    KeepNewestPerPeriod(newestFirst, policy.KeepDaily, DayOf, &kept);
    KeepNewestPerPeriod(newestFirst, policy.KeepWeekly, WeekOf, &kept);
    KeepNewestPerPeriod(newestFirst, policy.KeepMonthly, MonthOf, &kept);
    return kept;
}

std::time_t ParseBackupTime(const std::string& created) {
    std::tm tm{};
    int consumed = 0;
    if (std::sscanf(created.c_str(), "%4d-%2d-%2dT%2d:%2d:%2dZ%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                    &tm.tm_min, &tm.tm_sec, &consumed) != 6 ||
        consumed != (int)created.size() || tm.tm_mon < 1 || tm.tm_mon > 12 || tm.tm_mday < 1 || tm.tm_mday > 31 ||
        tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60) {
        throw AgentError("not a UTC time (YYYY-MM-DDTHH:MM:SSZ): \"" + created + "\"");
    }
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return timegm(&tm);
}

}  // namespace agent
