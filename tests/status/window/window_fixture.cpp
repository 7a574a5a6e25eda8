/*
 * Sets up what the window tests share: one QApplication on the offscreen platform, made on the
 * first call and never destroyed; a client record written as JSON into a temporary directory and
 * named by PUBLIC_INFO before an AppDelegate is built, so the delegate reads it as it would at a
 * real start; lookups of window controls by object name that fail the test when a control is
 * missing; and waits that run the event loop. It also gives LeakSanitizer its suppressions for
 * memory that system libraries keep until exit.
 */
#include "window_fixture.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include <nlohmann/json.hpp>

#include "wait.h"

namespace velm::test {

void useOffscreenApp() {
    // A second call returns here, because a process may hold only one QApplication.
    if (QApplication::instance() != nullptr) return;
    // The platform is read when QApplication is constructed, so it has to be set before the `new`
    // below.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // These are static because QApplication keeps referring to argc and argv, so they must stay
    // valid for as long as it lives.
    static int argc = 1;
    static char name[] = "velm_window_tests";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);  // lives as long as the process
}

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    return eventually(
        [&] {
            // Each check first runs pending events for up to 20 ms, so timers, socket signals and
            // click effects are delivered before `done` is asked.
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            return done();
        },
        limit);
}

ClientInfo client(const std::string& product, const std::string& reportUrl, const std::string& jobId) {
    ClientInfo info;
    info.product = product;
    info.reportUrl = reportUrl;
    info.jobId = jobId;
    return info;
}

std::unique_ptr<AppDelegate> delegateFor(const ClientInfo& info, const TempDir& dir) {
    const nlohmann::json record = {{"ProductName", info.product}, {"VendorName", info.vendor},
                                   {"JobId", info.jobId},         {"Account", info.account},
                                   {"ReportUrl", info.reportUrl}};
    // PUBLIC_INFO has to name the file before the delegate is constructed. The layout tests read
    // info() before any buildWindow, so the record is already loaded by then.
    PUBLIC_INFO = dir.write("client-info.json", record.dump());
    return std::make_unique<AppDelegate>();
}

namespace {

template <class Control>
Control* find(const AppDelegate& d, const char* name) {
    // Before buildWindow there is no window, so the lookup yields null and fails the test instead
    // of dereferencing a null window.
    Control* control = d.window() != nullptr ? d.window()->findChild<Control*>(QString::fromLatin1(name)) : nullptr;
    EXPECT_NE(control, nullptr) << "no control " << name << " in the window";
    return control;
}

}  // namespace

QLabel* label(const AppDelegate& d, const char* name) { return find<QLabel>(d, name); }
QPushButton* button(const AppDelegate& d, const char* name) { return find<QPushButton>(d, name); }
std::vector<QLabel*> values(const AppDelegate& d) {
    return {label(d, "ipValue"), label(d, "hostValue"), label(d, "sshValue"), label(d, "checkedValue")};
}
// Finds the first QTimer child of the delegate, which is null until one has been created.
QTimer* refreshTimer(const AppDelegate& d) { return d.findChild<QTimer*>(); }

void startAgain(const std::map<std::string, std::optional<std::string>>& env) {
    Launch second;
    second.argv = {binDir() + "/velm-status"};
    second.env = env;
    second.timeout = std::chrono::seconds(20);
    const Captured r = runCaptured(second);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0) << r.err;
}

std::string colorName(const QColor& color) { return color.name(QColor::HexArgb).toStdString(); }

}  // namespace velm::test

namespace velm::test {
const char* const SYSTEM_LEAKS = "leak:libfontconfig.so\nleak:libdbus-1.so\n";
}  // namespace velm::test

// Fontconfig keeps the patterns it has built until the process ends, and libdbus a buffer of
// Qt's session bus connection; under LeakSanitizer they are the libraries', not ours.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
    return velm::test::SYSTEM_LEAKS;
}
