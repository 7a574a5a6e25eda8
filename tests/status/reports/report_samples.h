// Sample records, fixed instants and a pinned time zone for the report tests.
#pragma once

#include <chrono>
#include <ctime>
#include <optional>
#include <string>

#include "env.h"
#include "probe/records.h"
#include "reports/client_info.h"

namespace velm::test {

// 2026-12-05T20:34:59Z plus `extra`: already 6 December in Taipei.
inline std::chrono::system_clock::time_point eveningInUTC(std::chrono::milliseconds extra = {}) {
    using namespace std::chrono;
    return sys_days{year{2026} / December / 5} + hours{20} + minutes{34} + seconds{59} + extra;
}

// Sets TZ for the lifetime of the object and restores what was there before.
class PinnedTimeZone {
public:
    explicit PinnedTimeZone(const char* tz) : env_(std::in_place, Env{{"TZ", tz}}) { tzset(); }
    ~PinnedTimeZone() {
        env_.reset();
        tzset();
    }
    PinnedTimeZone(const PinnedTimeZone&) = delete;
    PinnedTimeZone& operator=(const PinnedTimeZone&) = delete;

private:
    std::optional<ScopedEnv> env_;
};

// A check that found everything: service running and online, SSH open.
inline Snapshot sampleSnapshot() {
    Snapshot snap;
    snap.overall = Overall::ok;
    snap.headline = "可以連線";
    snap.detail = "維修連線服務運作正常,技師可以連入。";
    snap.ip = "100.101.102.103";
    snap.fqdn = "shop-mac.tail1234.ts.net";
    snap.computer = "店面電腦";
    snap.sshOpen = true;
    snap.backendState = "Running";
    snap.source = "cli";
    snap.checkedAt = eveningInUTC();
    return snap;
}

inline ClientInfo sampleInfo() { return ClientInfo{"維修通", "Velmora", "J-42", "acct", "https://example.test/r"}; }

}  // namespace velm::test
