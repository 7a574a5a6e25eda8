#include "single_instance.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include <QLocalSocket>

namespace velm {

namespace {

constexpr std::chrono::milliseconds LOCK_WAIT{3000};
constexpr std::chrono::milliseconds ANSWER_WAIT{1000};

// A directory that is ours alone: not a link, owned by us, closed to others.
bool privateDir(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == getuid() &&
           (info.st_mode & 077) == 0;
}

}  // namespace

QString userRuntimeDir() {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && privateDir(runtime)) {
        return QString::fromLocal8Bit(runtime);
    }
    const std::string fallback = "/tmp/velm-status-" + std::to_string(getuid());
    mkdir(fallback.c_str(), 0700);
    return privateDir(fallback) ? QString::fromStdString(fallback) : QString();
}

SingleInstance::SingleInstance() : dir_(userRuntimeDir()) {
    if (dir_.isEmpty()) return;
    lock_ = std::make_unique<QLockFile>(dir_ + QStringLiteral("/velm-status.lock"));
    // Without the lock two starts could both open a window; one window too many is the
    // lesser evil than none, so a lock that cannot be had is not fatal.
    if (!lock_->tryLock(static_cast<int>(LOCK_WAIT.count()))) lock_.reset();
}

SingleInstance::~SingleInstance() { close(); }

bool SingleInstance::signalRunning() {
    if (dir_.isEmpty()) return false;
    QLocalSocket socket;
    socket.connectToServer(dir_ + QStringLiteral("/velm-status.socket"));
    if (!socket.waitForConnected(static_cast<int>(ANSWER_WAIT.count()))) return false;
    socket.write("reopen\n");
    socket.waitForBytesWritten(static_cast<int>(ANSWER_WAIT.count()));
    socket.disconnectFromServer();
    return true;
}

void SingleInstance::listen(std::function<void()> reopen) {
    if (!dir_.isEmpty()) {
        const QString name = dir_ + QStringLiteral("/velm-status.socket");
        QLocalServer::removeServer(name);  // left behind by a window that did not end cleanly
        server_ = std::make_unique<QLocalServer>();
        server_->setSocketOptions(QLocalServer::UserAccessOption);
        if (server_->listen(name)) {
            QLocalServer* server = server_.get();
            QObject::connect(server, &QLocalServer::newConnection, server, [server, reopen = std::move(reopen)] {
                while (QLocalSocket* client = server->nextPendingConnection()) {
                    client->disconnectFromServer();
                    client->deleteLater();
                }
                reopen();
            });
        }
    }
    lock_.reset();
}

void SingleInstance::close() {
    server_.reset();
    lock_.reset();
}

}  // namespace velm
