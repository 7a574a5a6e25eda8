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

// A report fails when no data has moved for this long.
inline constexpr std::chrono::milliseconds REPORT_IDLE_TIMEOUT = std::chrono::seconds(15);

// Replaces the contents of the system clipboard (the CLIPBOARD selection) with `text`.
void putOnClipboard(const std::string& text);

// The report URL when `text` is a well-formed URL with a scheme; nothing otherwise
// (the empty string included).
std::optional<QUrl> reportUrl(const std::string& text);

// POSTs `body` with "Content-Type: application/json" as the only header of our own.
// `done` runs exactly once, on `context`'s thread and only while `context` exists, with
// true when the final response was an HTTP status from 200 to 299. The request fails when
// no data has moved for `idle`. The response body is never read.
void postReport(QNetworkAccessManager& network, const QUrl& url, const QByteArray& body,
                std::chrono::milliseconds idle, QObject* context,
                std::function<void(bool delivered)> done);

}  // namespace velm
