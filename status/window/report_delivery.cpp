#include "window/report_delivery.h"

#include <memory>

#include <QClipboard>
#include <QGuiApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QString>
#include <QTimer>

namespace velm {

void putOnClipboard(const std::string& text) {
    QGuiApplication::clipboard()->setText(QString::fromStdString(text), QClipboard::Clipboard);
}

std::optional<QUrl> reportUrl(const std::string& text) {
    QUrl url(QString::fromStdString(text), QUrl::StrictMode);
    if (!url.isValid() || url.isEmpty() || url.scheme().isEmpty()) return std::nullopt;
    return url;
}

void postReport(QNetworkAccessManager& network, const QUrl& url, const QByteArray& body, ReportLimits limits,
                QObject* context, std::function<void(bool delivered)> done) {
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    // Qt restarts this timer whenever bytes move in either direction.
    request.setTransferTimeout(static_cast<int>(limits.idle.count()));

    QNetworkReply* reply = network.post(request, body);
    // Whichever comes first, the status line or the end of the request, decides; once.
    auto pending = std::make_shared<std::function<void(bool)>>(std::move(done));
    auto decide = [pending](bool delivered) {
        if (!*pending) return;
        const std::function<void(bool)> report = std::move(*pending);
        *pending = nullptr;
        report(delivered);
    };
    auto delivered = [reply] {
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        const int code = status.isValid() ? status.toInt() : 0;
        return code >= 200 && code <= 299;
    };
    QObject::connect(reply, &QNetworkReply::metaDataChanged, context, [reply, decide, delivered] {
        // A redirect that Qt follows is not the final answer.
        if (!reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid() ||
            reply->attribute(QNetworkRequest::RedirectionTargetAttribute).isValid()) {
            return;
        }
        decide(delivered());
        // The body is never looked at: not reading it keeps a huge one from filling memory.
        // Aborted from the event loop, not from inside the reply's own signal.
        QMetaObject::invokeMethod(
            reply, [reply] { if (!reply->isFinished()) reply->abort(); }, Qt::QueuedConnection);
    });
    QObject::connect(reply, &QNetworkReply::finished, context, [reply, decide, delivered] {
        decide(reply->error() == QNetworkReply::NoError && delivered());
    });
    auto* deadline = new QTimer(reply);
    deadline->setSingleShot(true);
    QObject::connect(deadline, &QTimer::timeout, reply, &QNetworkReply::abort);
    deadline->start(limits.overall);
    // The reply goes away whether or not anybody is still waiting for it.
    QObject::connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
}

}  // namespace velm
