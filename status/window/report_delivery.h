// Handing a report to the technician: the system clipboard and the HTTP report.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <QByteArray>
#include <QUrl>

class QNetworkAccessManager;
class QObject;

namespace velm {

// How long a report may take. A server that keeps a connection alive with a byte now and
// then must not keep the customer waiting for ever, hence the overall deadline.
struct ReportLimits {
    // The report fails when no data has moved for this long.
    std::chrono::milliseconds idle = std::chrono::seconds(15);
    // The report fails when its outcome is not known this long after it was sent.
    std::chrono::milliseconds overall = std::chrono::seconds(60);
};

// Replaces the contents of the system clipboard (the CLIPBOARD selection) with `text`.
void putOnClipboard(const std::string& text);

// The report URL when `text` is a well-formed URL with a scheme; nothing otherwise
// (the empty string included).
std::optional<QUrl> reportUrl(const std::string& text);

// POSTs `body` with "Content-Type: application/json" as the only header of our own.
// `done` runs exactly once, on `context`'s thread and only while `context` exists, with
// true when the final response's status is 200 to 299. The status line decides: once it
// is in, the request ends without reading the body. It fails when `limits` run out.
void postReport(QNetworkAccessManager& network, const QUrl& url, const QByteArray& body, ReportLimits limits,
                QObject* context, std::function<void(bool delivered)> done);

}  // namespace velm
