/*
 * Hands a report to the technician in two ways: text onto the system clipboard, or a JSON body
 * POSTed to a URL that reportUrl has vetted. postReport only starts the request and returns; the
 * outcome comes later through `done` when the reply finishes, and a second connection then deletes
 * the reply.
 */
#include "report_delivery.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QString>

namespace velm {

void putOnClipboard(const std::string& text) {
    QGuiApplication::clipboard()->setText(QString::fromStdString(text), QClipboard::Clipboard);
}

std::optional<QUrl> reportUrl(const std::string& text) {
    QUrl url(QString::fromStdString(text), QUrl::StrictMode);
    // A relative text such as "reports/new" parses but has no scheme, so it is refused.
    if (!url.isValid() || url.isEmpty() || url.scheme().isEmpty()) return std::nullopt;
    return url;
}

void postReport(QNetworkAccessManager& network, const QUrl& url, const QByteArray& body,
                std::chrono::milliseconds idle, QObject* context,
                std::function<void(bool delivered)> done) {
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    // Qt restarts this timer whenever bytes move in either direction.
    request.setTransferTimeout(static_cast<int>(idle.count()));

    QNetworkReply* reply = network.post(request, body);
    QObject::connect(reply, &QNetworkReply::finished, context, [reply, done = std::move(done)] {
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        // With no HTTP response at all, as after a refused connection or the idle timeout, the
        // attribute is absent and code 0 counts as not delivered.
        const int code = status.isValid() ? status.toInt() : 0;
        done(reply->error() == QNetworkReply::NoError && code >= 200 && code <= 299);
    });
    // The reply goes away whether or not anybody is still waiting for it.
    QObject::connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
}

}  // namespace velm
