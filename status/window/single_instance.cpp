#include "window/single_instance.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include <QLocalSocket>
#include <QTimer>

#include "window/activation_token.h"

namespace velm {

namespace {

constexpr std::chrono::milliseconds LOCK_WAIT{3000};
constexpr std::chrono::milliseconds ANSWER_WAIT{1000};
constexpr qint64 MAX_REQUEST = 512;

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

bool SingleInstance::signalRunning(const std::string& token) {
    if (dir_.isEmpty()) return false;
    QLocalSocket socket;
    socket.connectToServer(dir_ + QStringLiteral("/velm-status.socket"));
    if (!socket.waitForConnected(static_cast<int>(ANSWER_WAIT.count()))) return false;
    socket.write(QByteArray("reopen ") + QByteArray::fromStdString(token) + '\n');
    socket.waitForBytesWritten(static_cast<int>(ANSWER_WAIT.count()));
    socket.disconnectFromServer();
    return true;
}

void SingleInstance::listen(std::function<void(const std::string& token)> reopen) {
    if (!dir_.isEmpty()) {
        const QString name = dir_ + QStringLiteral("/velm-status.socket");
        QLocalServer::removeServer(name);  // left behind by a window that did not end cleanly
        server_ = std::make_unique<QLocalServer>();
        server_->setSocketOptions(QLocalServer::UserAccessOption);
        if (server_->listen(name)) {
            QLocalServer* server = server_.get();
            QObject::connect(server, &QLocalServer::newConnection, server, [server, reopen = std::move(reopen)] {
                while (QLocalSocket* client = server->nextPendingConnection()) {
                    // One short line, read when it is complete or the caller has gone; a
                    // caller that sends nothing is dropped after the answer wait.
                    client->setReadBufferSize(MAX_REQUEST);
                    auto answer = [client, reopen] {
                        if (!client->canReadLine() && client->state() == QLocalSocket::ConnectedState &&
                            client->bytesAvailable() < MAX_REQUEST) {
                            return;
                        }
                        const std::string line = client->readLine(MAX_REQUEST).trimmed().toStdString();
                        client->disconnect();
                        client->disconnectFromServer();
                        client->deleteLater();
                        if (!line.starts_with("reopen")) return;
                        const std::string token = line.size() > 7 ? line.substr(7) : std::string();
                        reopen(plausibleToken(token) ? token : std::string());
                    };
                    QObject::connect(client, &QLocalSocket::readyRead, client, answer);
                    QObject::connect(client, &QLocalSocket::disconnected, client, answer);
                    QTimer::singleShot(ANSWER_WAIT, client, [client] { client->abort(); });
                }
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
