// Soak of the refresh cycle: many checks against a stand-in `tailscale`, driven in process,
// with the process's resident memory, descriptors, threads and children sampled as it goes.
//
//     velm_window_soak [refreshes=1000] [in-flight=4] [linger-seconds=0]
//
// With a linger time it samples once more after it, when idle pool threads have ended.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <QApplication>
#include <QLabel>
#include <QTemporaryDir>
#include <QThread>

#include "probe/assessment.h"
#include "reports/client_info.h"
#include "window/app_delegate.h"

namespace {

// Finds the line that starts with "name:" and reads the decimal number after the colon; strtol
// skips the padding. Gives -1 when no such line exists. VmRSS is given in kB.
long statusField(const std::string& name) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(name + ":", 0) == 0) return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
    }
    return -1;
}

int countEntries(const char* path) {
    int count = 0;
    if (DIR* dir = opendir(path)) {
        while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
        closedir(dir);
    }
    return count;
}

// Processes whose parent is this one.
int children() {
    int count = 0;
    const std::string self = std::to_string(getpid());
    if (DIR* proc = opendir("/proc")) {
        while (dirent* entry = readdir(proc)) {
            if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
            std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
            std::string line;
            std::getline(stat, line);
            // The command name in parentheses may itself contain spaces or ')', so the fields are
            // read after the last ')': first the state, then the parent pid.
            const auto close = line.rfind(')');
            if (close == std::string::npos) continue;
            char state = 0;
            int parent = 0;
            if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) == 2 &&
                std::to_string(parent) == self) {
                ++count;
            }
        }
        closedir(proc);
    }
    return count;
}

void sample(int done) {
    std::printf("%6d  %8ld  %4d  %7ld  %8d\n", done, statusField("VmRSS"), countEntries("/proc/self/fd"),
                statusField("Threads"), children());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const int total = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int inFlight = argc > 2 ? std::atoi(argv[2]) : 4;
    const int linger = argc > 3 ? std::atoi(argv[3]) : 0;
    // Set before QApplication is built, so the window needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    QTemporaryDir dir;
    const QString tailscale = dir.filePath(QStringLiteral("tailscale"));
    {
        // The stream closes at the end of this block, so the script is complete on disk before
        // chmod and before any check runs it.
        std::ofstream script(tailscale.toStdString());
        script << "#!/bin/sh\nprintf '%s' '{\"BackendState\":\"Running\",\"Self\":{\"Online\":true,"
                  "\"DNSName\":\"soak.ts.net.\",\"TailscaleIPs\":[\"100.100.100.100\"]}}'\n";
    }
    chmod(tailscale.toLocal8Bit().constData(), 0755);
    velm::PUBLIC_INFO = dir.filePath(QStringLiteral("client-info.json")).toStdString();
    velm::TAILSCALE_CANDIDATES = {tailscale.toStdString()};

    velm::AppDelegate delegate;
    delegate.buildWindow();

    int started = 0;
    int done = 0;
    // Each finished check starts the next one until total have started, so at most in-flight
    // checks run at once. A sample is printed every 100 finished checks.
    QObject::connect(&delegate, &velm::AppDelegate::checkDone, [&] {
        ++done;
        if (done % 100 == 0) sample(done);
        if (started < total) {
            ++started;
            delegate.refresh();
        } else if (done == total) {
            QApplication::quit();
        }
    });
    std::printf("  done  rss (kB)   fds  threads  children\n");
    sample(0);
    // With 1000 and 4, four checks start here. Each completion starts another until started
    // reaches 1000. The last four completions only count, and the 1000th one quits.
    for (; started < std::min(inFlight, total); ++started) delegate.refresh();
    QApplication::exec();
    // Once the last checks have handed back their results and their threads are idle.
    QThread::msleep(200);
    QCoreApplication::processEvents();
    std::printf("after the last check:\n");
    sample(done);
    if (linger > 0) {
        QThread::sleep(static_cast<unsigned long>(linger));
        QCoreApplication::processEvents();
        std::printf("after %d s more:\n", linger);
        sample(done);
    }
    // The headline label's text after the last refresh, as a sign of what the checks reported.
    std::printf("last headline: %s\n", delegate.window()->findChild<QLabel*>("headlineLabel")->text().toStdString().c_str());
    return done == total ? 0 : 1;
}
