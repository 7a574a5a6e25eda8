// Presenting checks: `apply` as a table, the local clock time, and the refresh cycle with
// a real `tailscale` stand-in.
#include <gtest/gtest.h>

#include <time.h>

#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>
#include <QWidget>

#include "assessment.h"
#include "report_samples.h"
#include "window_fixture.h"
#include "window_style.h"

namespace velm::test {
namespace {

// Converts through toStdString, which yields UTF-8, so expectations compare plain byte strings and
// failure messages print the Chinese texts readably.
std::string utf8(const QString& text) { return text.toStdString(); }

// Reads the fields as UTC through timegm, whatever TZ holds, unlike mktime; tm_year counts from
// 1900 and tm_mon from 0, so utc(2026, 3, 10, ...) stores 126 and 2.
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

class WindowApply : public ::testing::Test {
protected:
    void SetUp() override {
        useOffscreenApp();
        savedCandidates = TAILSCALE_CANDIDATES;
    }
    void TearDown() override { TAILSCALE_CANDIDATES = savedCandidates; }

    // Stops at buildWindow: no timer exists, so a check runs only when a test calls refresh,
    // unlike launch in the last test, which starts the timer and the first check.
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
    const auto at = utc(2026, 3, 10, 1, 5, 3);  // 09:05:03 in Taipei
    // Only the varying fields are parameters; the fixed fqdn lets the host row prove it shows the
    // computer name, and the shared checkedAt makes every case read 09:05:03.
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
    // The second case has no IP (nullopt) and expects a placeholder word, the third an empty IP
    // and expects an empty cell, so absent and empty are told apart; the markup in the second
    // headline must appear verbatim.
    const std::vector<Case> cases = {
        {snapshot(Overall::ok, "可以連線", "維修連線服務運作正常,技師可以連入。", "100.101.102.103", "櫃台電腦", true),
         SYSTEM_GREEN, "100.101.102.103", "已開啟"},
        {snapshot(Overall::warn, "狀態不明(<b>Weird</b>)", "無法確認連線狀態,請把此畫面回報給技師。", std::nullopt, "pc",
                  false),
         SYSTEM_ORANGE, "無", "未開啟"},
        {snapshot(Overall::bad, "無法連線", "", "", "", false), SYSTEM_RED, "", "未開啟"},
    };
    auto d = built();
    // Set once before the loop: every apply in the table must leave this text untouched.
    d->feedbackLabel->setText("kept");
    for (const Case& c : cases) {
        // A fresh spy in each iteration, so a count of 1 means each apply emits applied exactly
        // once.
        QSignalSpy applied(d.get(), &AppDelegate::applied);
        d->apply(c.snap);
        EXPECT_EQ(applied.count(), 1);
        EXPECT_EQ(d->snap.headline, c.snap.headline);
        EXPECT_EQ(d->snap.ip, c.snap.ip);
        EXPECT_EQ(utf8(d->dotLabel->text()), "\u25CF");
        EXPECT_EQ(textColor(d->dotLabel), c.dot) << colorName(textColor(d->dotLabel));
        EXPECT_EQ(utf8(d->headlineLabel->text()), c.snap.headline);
        EXPECT_EQ(utf8(d->detailLabel->text()), c.snap.detail);
        EXPECT_EQ(utf8(d->ipValue->text()), c.ip);
        EXPECT_EQ(utf8(d->hostValue->text()), c.snap.computer) << "the computer's name, never the DNS name";
        EXPECT_EQ(utf8(d->sshValue->text()), c.ssh);
        EXPECT_EQ(utf8(d->checkedValue->text()), "09:05:03");
        EXPECT_EQ(utf8(d->feedbackLabel->text()), "kept") << "apply leaves the feedback line alone";
    }
}

// One delegate serves all zones, so the zone is read at each apply; each instant is 09:05:03
// local: Taipei 01:05 UTC plus 8 hours, New York in July 13:05 UTC minus 4, UTC as is.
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
    for (const auto& c : cases) {
        PinnedTimeZone zone(c.zone);
        Snapshot snap;
        // 999 ms past the second must still show :03, so the time is cut to the second, not
        // rounded.
        snap.checkedAt = c.at + std::chrono::milliseconds(999);
        d->apply(snap);
        EXPECT_EQ(utf8(d->checkedValue->text()), "09:05:03") << c.zone;
    }
}

TEST_F(WindowApply, LongerExplanationGrowsTheWindowInsteadOfBeingCut) {
    auto d = built();
    const int initial = d->window->height();
    Snapshot snap;
    snap.detail = std::string(6, ' ');
    // Six long sentences make the detail far taller than the initial window; the height must grow
    // while the width stays fixed at 460 and the label keeps the full height its 400-pixel wrap
    // needs.
    for (int i = 0; i < 6; ++i) snap.detail += "已取得維修網路位址,但無法向服務確認線上狀態。可先把 IP 回報給技師測試。";
    d->apply(snap);
    EXPECT_GT(d->window->height(), initial);
    EXPECT_GE(d->detailLabel->height(), d->detailLabel->heightForWidth(400));
    EXPECT_EQ(d->window->width(), 460);
}

TEST_F(WindowApply, RefreshPresentsTheCheckOfTheRealProbe) {
    TAILSCALE_CANDIDATES = {binDir() + "/velm-fake-tailscale"};
    auto d = built();
    QSignalSpy applied(d.get(), &AppDelegate::applied);
    d->refresh();
    EXPECT_EQ(utf8(d->headlineLabel->text()), "檢查中…") << "refresh returns before the check is done";
    ASSERT_TRUE(waitFor([&] { return applied.count() == 1; }));
    EXPECT_EQ(d->snap.overall, Overall::ok);
    EXPECT_EQ(utf8(d->headlineLabel->text()), "可以連線");
    EXPECT_EQ(utf8(d->ipValue->text()), "100.101.102.103");
    EXPECT_EQ(textColor(d->dotLabel), SYSTEM_GREEN);
}

TEST_F(WindowApply, OverlappingChecksAreEachPresented) {
    // Each stand-in answers only once all three are running: checks that waited for each
    // other would run into the runner's limit and present no answer at all.
    const std::string script = "#!/bin/sh\n"
                               "touch '" + dir.path() + "/started.'$$\n"
                               "while [ $(ls '" + dir.path() + "' | grep -c '^started') -lt 3 ]; do sleep 0.02; done\n"
                               "exec '" + binDir() + "/velm-fake-tailscale' \"$@\"\n";
    // dir.write returns the script's path with mode 0755; each run marks itself started.<pid> and
    // waits for three such marks, so the three refreshes below only finish if they run at once.
    TAILSCALE_CANDIDATES = {dir.write("tailscale", script, 0755)};
    auto d = built();
    std::vector<Overall> verdicts;
    QObject::connect(d.get(), &AppDelegate::applied, [&] { verdicts.push_back(d->snap.overall); });
    for (int i = 0; i < 3; ++i) d->refresh();
    ASSERT_TRUE(waitFor([&] { return verdicts.size() == 3; }, std::chrono::seconds(20)));
    EXPECT_EQ(verdicts, std::vector<Overall>(3, Overall::ok));
}

// Launch sets a 5000 ms timer and starts the first check at once; the spy waits for that first
// result before the feedback line is filled.
TEST_F(WindowApply, ManualRefreshClearsTheFeedbackAtOnceAndTimerKeepsIt) {
    TAILSCALE_CANDIDATES = {binDir() + "/velm-fake-tailscale"};
    auto d = delegateFor(client(), dir);
    d->launch();
    ASSERT_NE(d->timer, nullptr);
    EXPECT_TRUE(d->timer->isActive());
    EXPECT_EQ(d->timer->interval(), 5000);
    QSignalSpy applied(d.get(), &AppDelegate::applied);
    ASSERT_TRUE(waitFor([&] { return applied.count() == 1; })) << "launch starts the first check";

    d->copyReport();
    ASSERT_FALSE(d->feedbackLabel->text().isEmpty());
    // Shortened so timed checks come quickly; after three results the copy feedback must still
    // stand, then the normal interval is restored.
    d->timer->start(std::chrono::milliseconds(50));  // timed checks leave the outcome line alone
    ASSERT_TRUE(waitFor([&] { return applied.count() >= 3; }));
    d->timer->start(std::chrono::seconds(5));
    EXPECT_FALSE(d->feedbackLabel->text().isEmpty());
    const auto before = applied.count();
    // Only pumps the event loop for 200 ms, so timed checks are in flight when manualRefresh
    // clears the feedback synchronously.
    waitFor([] { return false; }, std::chrono::milliseconds(200));  // checks still under way

    d->manualRefresh();
    EXPECT_TRUE(d->feedbackLabel->text().isEmpty());
    ASSERT_TRUE(waitFor([&] { return applied.count() > before; }));
}

// Each check sleeps 0.3 s, so both are still running when the delegate is destroyed.
TEST_F(WindowApply, ResultOfACheckThatOutlivesTheDelegateIsDropped) {
    const std::string slow = dir.write("tailscale", "#!/bin/sh\nsleep 0.3\nexec '" + binDir() + "/velm-fake-tailscale' \"$@\"\n", 0755);
    TAILSCALE_CANDIDATES = {slow};
    auto d = built();
    d->refresh();
    d->refresh();
    d.reset();  // waits for the checks; their results must find no delegate to touch
    // Pumps events for 100 ms so any late result is delivered; passing means nothing touched the
    // destroyed delegate.
    waitFor([] { return false; }, std::chrono::milliseconds(100));
    SUCCEED();
}

}  // namespace
}  // namespace velm::test
