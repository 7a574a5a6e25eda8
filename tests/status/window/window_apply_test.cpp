// Presenting checks: `apply` as a table, the local clock time, and the refresh cycle with
// a real `tailscale` stand-in.
#include <gtest/gtest.h>

#include <time.h>

#include <filesystem>

#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>
#include <QWidget>

#include "probe/assessment.h"
#include "report_samples.h"
#include "window/window_style.h"
#include "window_fixture.h"

namespace velm::test {
namespace {

// Label text comes back as QString; this converts it to UTF-8 so it compares directly with
// Snapshot strings.
std::string utf8(const QString& text) { return text.toStdString(); }

// timegm reads the fields as UTC whatever TZ says, unlike mktime. Month is 1-based here and tm_mon
// is 0-based, and tm_year counts from 1900. For example, utc(2026, 3, 10, 1, 5, 3) is 01:05:03
// UTC.
std::chrono::system_clock::time_point utc(int year, int month, int day, int hour, int minute, int second) {
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return std::chrono::system_clock::from_time_t(timegm(&t));
}

// useOffscreenApp runs before any widget is built. TAILSCALE_CANDIDATES is process-wide and
// several tests point it at scripts in dir, so it is saved and put back.
class WindowApply : public ::testing::Test {
protected:
    void SetUp() override {
        useOffscreenApp();
        savedCandidates = TAILSCALE_CANDIDATES;
    }
    void TearDown() override { TAILSCALE_CANDIDATES = savedCandidates; }

    // Builds the window right away so that labels and buttons can be looked up by object name.
    std::unique_ptr<AppDelegate> built() {
        auto d = delegateFor(client("Velmora"), dir);
        d->buildWindow();
        return d;
    }

    TempDir dir;
    std::vector<std::string> savedCandidates;
};

TEST_F(WindowApply, SnapshotsBecomeTextsAndDotColours) {
    PinnedTimeZone zone("Asia/Taipei");
    struct Case {
        Snapshot snap;
        QColor dot;
        std::string ip, ssh;
    };
    // Eight hours east of UTC, 01:05:03 reads 09:05:03.
    const auto at = utc(2026, 3, 10, 1, 5, 3);  // 09:05:03 in Taipei
    auto snapshot = [&](Overall overall, std::string headline, std::string detail, std::optional<std::string> ip,
                        std::string computer, bool sshOpen) {
        Snapshot snap;
        snap.overall = overall;
        snap.headline = std::move(headline);
        snap.detail = std::move(detail);
        snap.ip = std::move(ip);
        snap.fqdn = "pc.tail.ts.net";
        snap.computer = std::move(computer);
        snap.sshOpen = sshOpen;
        snap.checkedAt = at;
        return snap;
    };
    // Each overall state maps to its own dot colour: ok to green, warn to orange, bad to red. An
    // absent IP shows the placeholder and an empty one shows nothing. An empty detail and an empty
    // computer name show as empty labels.
    const std::vector<Case> cases = {
        {snapshot(Overall::ok, "可以連線", "維修連線服務運作正常,技師可以連入。", "100.101.102.103", "櫃台電腦", true),
         STATUS_GREEN, "100.101.102.103", "已開啟"},
        {snapshot(Overall::warn, "狀態不明(<b>Weird</b>)", "無法確認連線狀態,請把此畫面回報給技師。", std::nullopt, "pc",
                  false),
         STATUS_ORANGE, "無", "未開啟"},
        {snapshot(Overall::bad, "無法連線", "", "", "", false), STATUS_RED, "", "未開啟"},
    };
    auto d = built();
    // Set before any apply, so each pass can check that apply left it untouched.
    label(*d, "feedbackLabel")->setText("kept");
    for (const Case& c : cases) {
        // A new spy each pass, so the count is for this one apply call.
        QSignalSpy applied(d.get(), &AppDelegate::applied);
        d->apply(c.snap);
        EXPECT_EQ(applied.count(), 1);
        EXPECT_EQ(d->snap().headline, c.snap.headline);
        EXPECT_EQ(d->snap().ip, c.snap.ip);
        EXPECT_EQ(utf8(label(*d, "dotLabel")->text()), "\u25CF");
        EXPECT_EQ(textColor(label(*d, "dotLabel")), c.dot) << colorName(textColor(label(*d, "dotLabel")));
        EXPECT_EQ(utf8(label(*d, "headlineLabel")->text()), c.snap.headline);
        EXPECT_EQ(utf8(label(*d, "detailLabel")->text()), c.snap.detail);
        EXPECT_EQ(utf8(label(*d, "ipValue")->text()), c.ip);
        EXPECT_EQ(utf8(label(*d, "hostValue")->text()), c.snap.computer) << "the computer's name, never the DNS name";
        EXPECT_EQ(utf8(label(*d, "sshValue")->text()), c.ssh);
        EXPECT_EQ(utf8(label(*d, "checkedValue")->text()), "09:05:03");
        EXPECT_EQ(utf8(label(*d, "feedbackLabel")->text()), "kept") << "apply leaves the feedback line alone";
    }
}

TEST_F(WindowApply, CheckedTimeIsLocalTimeOfTheCurrentZone) {
    auto d = built();
    const struct {
        const char* zone;
        std::chrono::system_clock::time_point at;
    } cases[] = {
        {"Asia/Taipei", utc(2026, 3, 10, 1, 5, 3)},
        {"America/New_York", utc(2026, 7, 1, 13, 5, 3)},  // daylight saving time
        {"UTC", utc(2026, 12, 31, 9, 5, 3)},
    };
    // One window serves all zones, and each case is chosen so the local clock reads 09:05:03:
    // Taipei is 8 hours ahead of 01:05:03, New York in July is 4 hours behind 13:05:03, and UTC
    // needs no shift. The time is therefore formatted at apply time in the current zone, and the
    // extra 999 ms is dropped rather than rounded.
    for (const auto& c : cases) {
        PinnedTimeZone zone(c.zone);
        Snapshot snap;
        snap.checkedAt = c.at + std::chrono::milliseconds(999);
        d->apply(snap);
        EXPECT_EQ(utf8(label(*d, "checkedValue")->text()), "09:05:03") << c.zone;
    }
}

TEST_F(WindowApply, LongerExplanationGrowsTheWindowInsteadOfBeingCut) {
    auto d = built();
    const int initial = d->window()->height();
    Snapshot snap;
    snap.detail = std::string(6, ' ');
    // Six spaces, then six copies of a long sentence, so the text needs many more lines than the
    // initial layout holds.
    for (int i = 0; i < 6; ++i) snap.detail += "已取得維修網路位址,但無法向服務確認線上狀態。可先把 IP 回報給技師測試。";
    d->apply(snap);
    EXPECT_GT(d->window()->height(), initial);
    // The detail label is at least as tall as its wrapped text needs at 400 px, so no line is cut,
    // while the window width stays fixed at 460.
    EXPECT_GE(label(*d, "detailLabel")->height(), label(*d, "detailLabel")->heightForWidth(400));
    EXPECT_EQ(d->window()->width(), 460);
}

TEST_F(WindowApply, RefreshPresentsTheCheckOfTheRealProbe) {
    // The candidate list holds only the fake tailscale program built beside the tests, so the real
    // probe runs against known output.
    TAILSCALE_CANDIDATES = {binDir() + "/velm-fake-tailscale"};
    auto d = built();
    QSignalSpy applied(d.get(), &AppDelegate::applied);
    d->refresh();
    // Checked straight after refresh returns, before any event processing, so this sees the
    // in-progress headline.
    EXPECT_EQ(utf8(label(*d, "headlineLabel")->text()), "檢查中…") << "refresh returns before the check is done";
    ASSERT_TRUE(waitFor([&] { return applied.count() == 1; }));
    EXPECT_EQ(d->snap().overall, Overall::ok);
    EXPECT_EQ(utf8(label(*d, "headlineLabel")->text()), "可以連線");
    EXPECT_EQ(utf8(label(*d, "ipValue")->text()), "100.101.102.103");
    EXPECT_EQ(textColor(label(*d, "dotLabel")), STATUS_GREEN);
}

TEST_F(WindowApply, OverlappingChecksRunSideBySide) {
    // Each stand-in answers only once all three are running: checks that waited for each
    // other would run into the runner's limit and present no answer at all.
    const std::string script = "#!/bin/sh\n"
                               "touch '" + dir.path() + "/started.'$$\n"
                               "while [ $(ls '" + dir.path() + "' | grep -c '^started') -lt 3 ]; do sleep 0.02; done\n"
                               "exec '" + binDir() + "/velm-fake-tailscale' \"$@\"\n";
    // Each run drops a started.<pid> file and loops until three exist, then execs the fake. The
    // checks therefore finish only if all three run at once.
    TAILSCALE_CANDIDATES = {dir.write("tailscale", script, 0755)};
    auto d = built();
    QSignalSpy done(d.get(), &AppDelegate::checkDone);
    // Three refreshes in a row without waiting, so all three checks overlap.
    for (int i = 0; i < 3; ++i) d->refresh();
    ASSERT_TRUE(waitFor([&] { return done.count() == 3; }, std::chrono::seconds(20)));
    EXPECT_EQ(d->snap().overall, Overall::ok);
    EXPECT_EQ(utf8(label(*d, "headlineLabel")->text()), "可以連線");
}

// The first check to start is held until the test lets it go; the ones after it answer at once.
std::string heldFirstCheck(const TempDir& dir) {
    // mkdir either creates the folder or fails, so exactly one run gets past the if. That run
    // waits for a release file and then reports a stopped backend; every other run execs the fake
    // at once.
    return dir.write("tailscale",
                     "#!/bin/sh\n"
                     "if mkdir '" + dir.path() + "/first' 2>/dev/null; then\n"
                     "  while [ ! -e '" + dir.path() + "/release' ]; do sleep 0.02; done\n"
                     "  printf '%s' '{\"BackendState\":\"Stopped\"}'\n"
                     "  exit 0\n"
                     "fi\n"
                     "exec '" + binDir() + "/velm-fake-tailscale' \"$@\"\n",
                     0755);
}

TEST_F(WindowApply, ResultOfAnOlderCheckNeverReplacesANewerOne) {
    TAILSCALE_CANDIDATES = {heldFirstCheck(dir)};
    auto d = built();
    QSignalSpy applied(d.get(), &AppDelegate::applied);
    QSignalSpy done(d.get(), &AppDelegate::checkDone);
    d->refresh();  // slow
    // Waiting for the first folder makes sure the slow check has claimed it before the second
    // refresh, which otherwise could take the held role itself.
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(dir.path() + "/first"); }));
    d->refresh();  // fast
    ASSERT_TRUE(waitFor([&] { return applied.count() == 1; }));
    EXPECT_EQ(utf8(label(*d, "headlineLabel")->text()), "可以連線");

    dir.write("release", "");
    ASSERT_TRUE(waitFor([&] { return done.count() == 2; }));
    // The slow check finished after the fast one but started before it, so its result is dropped:
    // done reaches 2 while applied stays at 1.
    EXPECT_EQ(applied.count(), 1) << "the slow check's older result was presented";
    EXPECT_EQ(utf8(label(*d, "headlineLabel")->text()), "可以連線");
    EXPECT_EQ(d->snap().overall, Overall::ok);

    // A check that started after the one on screen is presented, taking applied to 2.
    d->refresh();  // started after the one on screen: presented
    ASSERT_TRUE(waitFor([&] { return done.count() == 3; }));
    EXPECT_EQ(applied.count(), 2);
}

TEST_F(WindowApply, TimerStartsNoCheckWhileOneRunsButTheRefreshButtonDoes) {
    TAILSCALE_CANDIDATES = {heldFirstCheck(dir)};
    auto d = delegateFor(client(), dir);
    QSignalSpy started(d.get(), &AppDelegate::checkStarted);
    d->launch();
    // launch starts exactly one check, which heldFirstCheck keeps running until release.
    ASSERT_EQ(started.count(), 1);
    QTimer* timer = refreshTimer(*d);
    ASSERT_NE(timer, nullptr);
    QSignalSpy fired(timer, &QTimer::timeout);
    // A 20 ms interval gives many timeouts while the first check is held; five or more without a
    // second start shows the timer skips while a check is running.
    timer->start(std::chrono::milliseconds(20));
    ASSERT_TRUE(waitFor([&] { return fired.count() >= 5; }));
    EXPECT_EQ(started.count(), 1) << "the timer started checks beside the one still running";

    button(*d, "refreshButton")->click();
    // The button starts a check synchronously even with one still running.
    EXPECT_EQ(started.count(), 2);

    // The long interval comes back before the release, so the timer starts no more checks while
    // the test waits for both to finish.
    timer->start(std::chrono::seconds(5));
    QSignalSpy done(d.get(), &AppDelegate::checkDone);
    dir.write("release", "");
    ASSERT_TRUE(waitFor([&] { return done.count() == 2; }));
}

TEST_F(WindowApply, ManualRefreshClearsTheFeedbackAtOnceAndTimerKeepsIt) {
    TAILSCALE_CANDIDATES = {binDir() + "/velm-fake-tailscale"};
    auto d = delegateFor(client(), dir);
    d->launch();
    QTimer* timer = refreshTimer(*d);
    ASSERT_NE(timer, nullptr);
    EXPECT_TRUE(timer->isActive());
    // launch leaves the timer running at 5000 ms and starts the first check itself.
    EXPECT_EQ(timer->interval(), 5000);
    QSignalSpy applied(d.get(), &AppDelegate::applied);
    ASSERT_TRUE(waitFor([&] { return applied.count() == 1; })) << "launch starts the first check";

    // copyReport fills the feedback line, which the timed checks below must not clear.
    d->copyReport();
    ASSERT_FALSE(label(*d, "feedbackLabel")->text().isEmpty());
    timer->start(std::chrono::milliseconds(50));  // timed checks leave the outcome line alone
    ASSERT_TRUE(waitFor([&] { return applied.count() >= 3; }));
    timer->start(std::chrono::seconds(5));
    EXPECT_FALSE(label(*d, "feedbackLabel")->text().isEmpty());
    const auto before = applied.count();
    // The predicate is always false, so this is a 200 ms pause that leaves checks from the fast
    // timer in flight when manualRefresh runs.
    waitFor([] { return false; }, std::chrono::milliseconds(200));  // checks still under way

    d->manualRefresh();
    // manualRefresh clears the feedback line before its check finishes, unlike the timed checks.
    EXPECT_TRUE(label(*d, "feedbackLabel")->text().isEmpty());
    ASSERT_TRUE(waitFor([&] { return applied.count() > before; }));
}

TEST_F(WindowApply, ShutdownWaitsForRunningChecksAndDropsTheirResults) {
    // Each run sleeps 0.3 s, then marks itself done with done.<pid> before producing output, so a
    // done file shows that a check ran to its end.
    const std::string slow = dir.write(
        "tailscale",
        "#!/bin/sh\nsleep 0.3\ntouch '" + dir.path() + "/done.'$$\nexec '" + binDir() + "/velm-fake-tailscale' \"$@\"\n",
        0755);
    TAILSCALE_CANDIDATES = {slow};
    auto d = built();
    QSignalSpy applied(d.get(), &AppDelegate::applied);
    d->refresh();
    d->refresh();
    // shutdown is called while both checks are still in their sleep.
    d->shutdown();
    int finished = 0;
    // Counts the done.* files; the script itself is named tailscale and is not counted.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        finished += entry.path().filename().string().starts_with("done.") ? 1 : 0;
    }
    EXPECT_EQ(finished, 2) << "shutdown returned while checks were still running";
    waitFor([] { return false; }, std::chrono::milliseconds(100));  // their results reach the loop
    // Both checks ended, yet nothing is presented after shutdown.
    EXPECT_EQ(applied.count(), 0);
    d->refresh();
    EXPECT_EQ(applied.count(), 0) << "no check starts after shutdown";
}

}  // namespace
}  // namespace velm::test
