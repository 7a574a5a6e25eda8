// One status window per user: a later start brings the running window to the front.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <QLocalServer>
#include <QLockFile>
#include <QString>

namespace velm {

class SingleInstance {
public:
    // Locks the user's instance lock (waiting briefly for a start in progress).
    SingleInstance();
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Asks a running window of this user to come to the front, handing over the activation
    // token this start was given (may be empty); true when one was reached. Needs no
    // application object.
    bool signalRunning(const std::string& token);
    // Listens for later starts, calling `reopen` with each one's token (empty, or plausible
    // by plausibleToken), and releases the lock. Needs the application object.
    void listen(std::function<void(const std::string& token)> reopen);
    // Stops listening, so that a start from now on opens a window of its own. Call it
    // before the application object goes.
    void close();

private:
    QString dir_;
    std::unique_ptr<QLockFile> lock_;
    std::unique_ptr<QLocalServer> server_;
};

// A directory only this user can use, for the instance socket: XDG_RUNTIME_DIR when it is
// sound, else a private folder below /tmp. Empty when neither can be trusted.
QString userRuntimeDir();

}  // namespace velm
