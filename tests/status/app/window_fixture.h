// Shared set-up of the window tests: one offscreen application per process, a client
// record on disk, and waiting on the event loop.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <QColor>

#include "app_delegate.h"
#include "client_info.h"
#include "process.h"

class QWidget;

namespace velm::test {

// Creates the process's application on the offscreen platform on first use.
void useOffscreenApp();

// Runs the event loop until `done` holds or `limit` passes; the last value of `done`.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));

// A client record with the fields that matter to a test; the rest at their defaults.
ClientInfo client(const std::string& product = "dedaru", const std::string& reportUrl = "",
                  const std::string& jobId = "");

// A delegate whose client record is `info`, read from a file in `dir` like at a real start.
std::unique_ptr<AppDelegate> delegateFor(const ClientInfo& info, const TempDir& dir);

// LeakSanitizer suppressions for what system libraries keep until the process ends.
extern const char* const SYSTEM_LEAKS;

// The widget's text colour, for comparing in failure messages.
std::string colorName(const QColor& color);

}  // namespace velm::test
