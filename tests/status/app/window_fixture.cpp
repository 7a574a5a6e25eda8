#include "window_fixture.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>

#include <nlohmann/json.hpp>

namespace velm::test {

void useOffscreenApp() {
    if (QApplication::instance() != nullptr) return;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "velm_window_tests";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);  // lives as long as the process
}

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > limit.count()) return done();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return true;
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
    PUBLIC_INFO = dir.write("client-info.json", record.dump());
    return std::make_unique<AppDelegate>();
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
