// Entry of the window module: checks that a window can be shown, keeps to one window per
// user, and runs the application.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <QApplication>

#include "common/result.h"
#include "probe/assessment.h"
#include "reports/client_info.h"
#include "window/activation_token.h"
#include "window/app_delegate.h"
#include "window/display.h"
#include "window/single_instance.h"
#include "window_module.h"

extern "C" __attribute__((visibility("default"))) int velm_window_main(int argc, char** argv, const char* publicInfo,
                                                                       const char* const* candidates, size_t count) {
    using namespace velm;
    PUBLIC_INFO = publicInfo;
    TAILSCALE_CANDIDATES.assign(candidates, candidates + count);

    // Qt aborts when it cannot reach a display; say so plainly instead.
    std::optional<std::string> platform = reachablePlatform();
    if (!platform) {
        std::fputs("velm-status: no display to show the status window on (is DISPLAY set?); "
                   "velm-status --check reports the status without one\n",
                   stderr);
        return exit_code::noWindow;
    }

    // A window already running spends the token this start was given; else ours does.
    const std::string startToken = takeStartToken();
    SingleInstance instance;
    if (instance.signalRunning(startToken)) return 0;
    if (!startToken.empty()) setenv("XDG_ACTIVATION_TOKEN", startToken.c_str(), 1);

    std::string platformOption = "-platform";
    std::vector<char*> arguments(argv, argv + argc);
    arguments.push_back(platformOption.data());
    arguments.push_back(platform->data());
    int argumentCount = static_cast<int>(arguments.size());
    arguments.push_back(nullptr);

    QApplication app(argumentCount, arguments.data());
    QApplication::setApplicationName(QStringLiteral("velm-status"));
    QGuiApplication::setDesktopFileName(QStringLiteral("velm-status"));

    AppDelegate delegate;
    instance.listen([&delegate](const std::string& token) {
        prepareActivation(token);
        delegate.reopen();
        bringToFront(delegate.window());
    });
    delegate.launch();
    const int status = QApplication::exec();
    // Before the application object goes: no check may still be running, and a start from
    // now on opens a window of its own.
    delegate.shutdown();
    instance.close();
    return status;
}

// Checks that the entry has the type the loader calls it through.
static_assert(std::is_same_v<decltype(&velm_window_main), VelmWindowEntry>);
