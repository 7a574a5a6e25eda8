// Shared set-up of the window tests: one offscreen application per process, a client
// record on disk, and waiting on the event loop.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QColor>

#include "process.h"
#include "reports/client_info.h"
#include "window/app_delegate.h"

class QLabel;
class QPushButton;
class QTimer;
class QWidget;

namespace velm::test {

// Creates the process's application on the offscreen platform on first use.
void useOffscreenApp();

// `eventually` (wait.h) with this process's event loop run between the asks.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));

// A client record with the fields that matter to a test; the rest at their defaults.
ClientInfo client(const std::string& product = "dedaru", const std::string& reportUrl = "",
                  const std::string& jobId = "");

// A delegate whose client record is `info`, read from a file in `dir` like at a real start.
std::unique_ptr<AppDelegate> delegateFor(const ClientInfo& info, const TempDir& dir);

// The built window's control with object name `name` (see control:: in app_delegate.h);
// fails the test when there is none.
QLabel* label(const AppDelegate& d, const char* name);
QPushButton* button(const AppDelegate& d, const char* name);
// The four value fields, top to bottom.
std::vector<QLabel*> values(const AppDelegate& d);
// The delegate's refresh timer, once launched.
QTimer* refreshTimer(const AppDelegate& d);

// Starts the built velm-status once more with `env` applied, as a user would while its
// window is open, and expects it to hand over to that window and end with status 0.
void startAgain(const std::map<std::string, std::optional<std::string>>& env);

// LeakSanitizer suppressions for what system libraries keep until the process ends.
extern const char* const SYSTEM_LEAKS;

// The widget's text colour, for comparing in failure messages.
std::string colorName(const QColor& color);

}  // namespace velm::test
