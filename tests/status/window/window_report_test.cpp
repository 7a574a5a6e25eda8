// The two report actions: the clipboard, and the HTTP report against a real local server.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include "report_samples.h"
#include "reports/report_json.h"
#include "reports/report_text.h"
#include "window/window_style.h"
#include "window_fixture.h"

namespace velm::test {
namespace {

using std::chrono::milliseconds;

// The outcome lines are compared byte for byte with the feedback label.
const std::string DELIVERED = "已回報給技師 ✓";
const std::string FAILED = "回報失敗,請改用「複製回報資訊」貼給技師。";
// Shown while a report is pending. sendAndWait waits for the label to leave this text.
const std::string SENDING = "回報中…";
const std::string COPIED = "已複製,可直接貼給技師(LINE / WeChat / 簡訊)。";

std::string utf8(const QString& text) { return text.toStdString(); }

// A plain HTTP/1.1 server on 127.0.0.1 that records each request and answers as told.
class HttpPeer {
public:
    // Status answers at once. Never records the request but stays silent. Trickle, Huge and
    // DripHeaders test the client's time and size limits.
    enum class Answer { Status, Never, Trickle, Huge, DripHeaders };

    struct Request {
        std::string method, target;
        std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
        QByteArray body;
    };

    explicit HttpPeer(Answer answer, int status = 200) : answer_(answer), status_(status) {
        // Listens on port 0, so the system picks a free port. url() reads it back.
        if (!server_.listen(QHostAddress::LocalHost)) throw std::runtime_error("listen");
        // The loop drains every pending connection. Each one gets its own buffer and handlers.
        QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] {
            while (QTcpSocket* socket = server_.nextPendingConnection()) {
                // Counts closes from either side. deleteLater defers freeing the socket until its
                // own signal handler has returned.
                QObject::connect(socket, &QTcpSocket::disconnected, socket, [this, socket] {
                    ++closed;
                    socket->deleteLater();
                });
                // Shared so that the buffer lives as long as the readyRead handler that captures
                // it.
                auto buffer = std::make_shared<QByteArray>();
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
                    buffer->append(socket->readAll());
                    // A request may arrive over several reads, so it is parsed only once it is
                    // complete. The buffer is then cleared for the next request on that
                    // connection.
                    if (auto request = parse(*buffer)) {
                        buffer->clear();
                        requests.push_back(*request);
                        respond(socket);
                    }
                });
            }
        });
    }

    std::string url(const std::string& path = "/report") const {
        return "http://127.0.0.1:" + std::to_string(server_.serverPort()) + path;
    }

    std::vector<Request> requests;
    // Connections that have ended, from either side.
    int closed = 0;

private:
    static std::optional<Request> parse(const QByteArray& buffer) {
        // Returns nothing until the blank line that ends the headers has arrived.
        const qsizetype end = buffer.indexOf("\r\n\r\n");
        if (end < 0) return std::nullopt;
        Request request;
        // Splitting on '\n' leaves a trailing '\r' on each line, and trimmed() removes it.
        const QList<QByteArray> lines = buffer.left(end).split('\n');
        // For example, "POST /report HTTP/1.1" gives the method POST and the target /report.
        const QList<QByteArray> start = lines.front().trimmed().split(' ');
        request.method = start.value(0).toStdString();
        request.target = start.value(1).toStdString();
        qsizetype length = 0;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            // Names are lower-cased so that lookups do not depend on the client's capitalisation.
            const std::string name = lines[i].left(colon).trimmed().toLower().toStdString();
            const std::string value = lines[i].mid(colon + 1).trimmed().toStdString();
            request.headers.emplace_back(name, value);
            if (name == "content-length") length = std::stoll(value);
        }
        // The body must be complete as well. For example, headers ending at offset 100 with a
        // length of 25 need 100 + 4 + 25 = 129 bytes.
        if (buffer.size() < end + 4 + length) return std::nullopt;
        request.body = buffer.mid(end + 4, length);
        return request;
    }

    void respond(QTcpSocket* socket) {
        switch (answer_) {
            // The request stays recorded but is never answered, so only the client's idle limit
            // can end it.
            case Answer::Never: return;
            case Answer::Status: {
                // 204 is answered with an empty body. Any other status gets a six-byte body.
                const QByteArray body = status_ == 204 ? QByteArray() : QByteArrayLiteral("answer");
                socket->write("HTTP/1.1 " + QByteArray::number(status_) + " Whatever\r\nContent-Length: " +
                              QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
                // Connection: close plus the disconnect give each request its own connection,
                // which the `closed` count relies on.
                socket->disconnectFromHost();
                return;
            }
            case Answer::Trickle: {
                // Six body bytes, one every 150 ms: slower in total than the idle limit of the
                // test, but never idle for long.
                socket->write("HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\n");
                auto* timer = new QTimer(socket);
                // Counts the six bytes down. 6 × 150 ms = 900 ms is longer than the 600 ms idle
                // limit that built() sets but shorter than its 1500 ms overall limit.
                auto left = std::make_shared<int>(6);
                QObject::connect(timer, &QTimer::timeout, socket, [socket, timer, left] {
                    socket->write("x");
                    if (--*left == 0) {
                        timer->stop();
                        socket->disconnectFromHost();
                    }
                });
                timer->start(150);
                return;
            }
            case Answer::Huge: {
                // 2 GiB of body, written as the socket drains, so that only the client's
                // reading could make memory grow.
                constexpr qint64 total = qint64{2} << 30;
                socket->write("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(total) + "\r\n\r\n");
                auto sent = std::make_shared<qint64>(0);
                auto more = [socket, sent] {
                    static const QByteArray chunk(1 << 20, 'x');
                    // Keeps at most four 1 MiB chunks queued, so the server's own memory stays
                    // small and refills come only as the client reads.
                    while (*sent < total && socket->bytesToWrite() < 4 * chunk.size()) {
                        *sent += socket->write(chunk);
                    }
                };
                // Each drained write triggers the next refill. The first call below starts the
                // flow.
                QObject::connect(socket, &QTcpSocket::bytesWritten, socket, more);
                more();
                return;
            }
            case Answer::DripHeaders: {
                // A header line every 150 ms, never the end of the headers: never idle, never done.
                socket->write("HTTP/1.1 200 OK\r\n");
                auto* timer = new QTimer(socket);
                // The 150 ms gaps stay under the 600 ms idle limit, so only the 1500 ms overall
                // limit can end the request.
                QObject::connect(timer, &QTimer::timeout, socket, [socket] { socket->write("X-Drip: 1\r\n"); });
                timer->start(150);
                return;
            }
        }
    }

    QTcpServer server_;
    Answer answer_;
    int status_;
};

class WindowReport : public ::testing::Test {
protected:
    void SetUp() override { useOffscreenApp(); }

    std::unique_ptr<AppDelegate> built(const std::string& reportUrl) {
        ClientInfo info = client("Velmora", reportUrl, "J-17");
        info.account = "acct";
        auto d = delegateFor(info, dir);
        d->buildWindow();
        // 600 ms idle and 1500 ms overall are the limits the Trickle and DripHeaders answers are
        // timed against.
        d->setReportLimits({.idle = milliseconds(600), .overall = milliseconds(1500)});
        // Applies a filled-in snapshot, so the report sent has real content.
        d->apply(sampleSnapshot());
        return d;
    }

    // Presses the report button and waits for the outcome line.
    static void sendAndWait(AppDelegate& d) {
        button(d, "reportButton")->click();
        // Waits up to waitFor's default of 10 s. The outcome itself is left for the caller to
        // check.
        waitFor([&] { return utf8(label(d, "feedbackLabel")->text()) != SENDING; });
    }

    TempDir dir;
};

TEST_F(WindowReport, CopyPutsExactlyTheReportTextOnTheClipboard) {
    auto d = delegateFor(client("Velmora", "", "J-17"), dir);
    d->buildWindow();
    // Filling the clipboard in advance proves that the text found afterwards came from the copy.
    QGuiApplication::clipboard()->setText("earlier contents");

    // Before the first check: the default snapshot.
    button(*d, "copyButton")->click();
    // Even before the first check, copying succeeds with the default snapshot.
    EXPECT_EQ(utf8(QGuiApplication::clipboard()->text()), reportText(d->snap(), d->info()));
    EXPECT_EQ(utf8(label(*d, "feedbackLabel")->text()), COPIED);
    EXPECT_EQ(textColor(label(*d, "feedbackLabel")), STATUS_GREEN);

    Snapshot snap;
    snap.ip = "100.64.0.9";
    snap.fqdn = "host.ts.net";
    d->apply(snap);
    button(*d, "copyButton")->click();
    const std::string text = utf8(QGuiApplication::clipboard()->text());
    EXPECT_EQ(text, reportText(snap, d->info()));
    EXPECT_NE(text.find("IP 位址:100.64.0.9"), std::string::npos);
    EXPECT_TRUE(button(*d, "copyButton")->isEnabled());
}

TEST_F(WindowReport, OutcomeOfTheServersAnswer) {
    struct Case {
        HttpPeer::Answer answer;
        int status;
        // Refers to the constants above, which outlive every case.
        const std::string& feedback;
        QColor color;
    };
    const std::vector<Case> cases = {
        {HttpPeer::Answer::Status, 200, DELIVERED, STATUS_GREEN},
        {HttpPeer::Answer::Status, 204, DELIVERED, STATUS_GREEN},
        {HttpPeer::Answer::Status, 299, DELIVERED, STATUS_GREEN},
        {HttpPeer::Answer::Status, 300, FAILED, STATUS_RED},
        {HttpPeer::Answer::Status, 404, FAILED, STATUS_RED},
        {HttpPeer::Answer::Status, 500, FAILED, STATUS_RED},
        {HttpPeer::Answer::Never, 0, FAILED, STATUS_RED},      // idle limit
        {HttpPeer::Answer::Trickle, 200, DELIVERED, STATUS_GREEN},  // slow but never idle
        {HttpPeer::Answer::DripHeaders, 200, FAILED, STATUS_RED},  // never idle, past the deadline
    };
    for (const Case& c : cases) {
        // Names each case by the enum's index and the status, so a failure shows which answer it
        // was.
        SCOPED_TRACE(std::to_string(static_cast<int>(c.answer)) + " " + std::to_string(c.status));
        HttpPeer peer(c.answer, c.status);
        auto d = built(peer.url());
        sendAndWait(*d);
        EXPECT_EQ(utf8(label(*d, "feedbackLabel")->text()), c.feedback);
        EXPECT_EQ(textColor(label(*d, "feedbackLabel")), c.color);
        EXPECT_TRUE(button(*d, "reportButton")->isEnabled());
        // Exactly one request per case, so a failure or timeout must not cause a retry.
        EXPECT_EQ(peer.requests.size(), 1U);
    }
}

TEST_F(WindowReport, RequestCarriesTheCompactReportAndOnlyOneHeaderOfOurOwn) {
    HttpPeer peer(HttpPeer::Answer::Status, 200);
    auto d = built(peer.url("/api/report?case=17"));
    // The expected body is computed before the click. The snapshot applied later must not change
    // what is sent.
    const QByteArray expected = QByteArray::fromStdString(compactJSON(snapshotJSON(d->snap(), d->info())));

    button(*d, "reportButton")->click();
    EXPECT_FALSE(button(*d, "reportButton")->isEnabled());
    EXPECT_EQ(utf8(label(*d, "feedbackLabel")->text()), SENDING);
    EXPECT_EQ(textColor(label(*d, "feedbackLabel")), dimmedTextColor());
    // A click on the disabled button must not start a second request.
    button(*d, "reportButton")->click();  // meets a disabled button
    d->apply(Snapshot{});       // a check ending meanwhile does not change what was sent
    ASSERT_TRUE(waitFor([&] { return button(*d, "reportButton")->isEnabled(); }));
    // Always waits the full 200 ms, giving a stray second request time to reach the peer.
    waitFor([] { return false; }, milliseconds(200));  // room for a second request to show up

    ASSERT_EQ(peer.requests.size(), 1U);
    const HttpPeer::Request& request = peer.requests.front();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/api/report?case=17");
    EXPECT_EQ(request.body, expected);
    int contentTypes = 0;
    for (const auto& [name, value] : request.headers) {
        if (name == "content-type") {
            ++contentTypes;
            EXPECT_EQ(value, "application/json");
        } else {
            // What the HTTP client adds by itself.
            static const std::set<std::string> clientHeaders = {
                "host", "content-length", "connection", "accept-encoding", "accept-language", "user-agent"};
            EXPECT_TRUE(clientHeaders.contains(name)) << name << ": " << value;
        }
    }
    EXPECT_EQ(contentTypes, 1);
}

TEST_F(WindowReport, UrlsThatCannotBeLoadedFail) {
    std::string refused;
    {
        HttpPeer gone(HttpPeer::Answer::Never);
        refused = gone.url();
    }
    // Covers a closed port, a scheme other than HTTP, a local file, and a host under .invalid that
    // cannot resolve.
    for (const std::string& url : {refused, std::string("gopher://127.0.0.1:9/report"),
                                   std::string("file:///dev/null"), std::string("http://nosuchhost.invalid/r")}) {
        auto d = built(url);
        sendAndWait(*d);
        EXPECT_EQ(utf8(label(*d, "feedbackLabel")->text()), FAILED) << url;
        EXPECT_EQ(textColor(label(*d, "feedbackLabel")), STATUS_RED) << url;
        EXPECT_TRUE(button(*d, "reportButton")->isEnabled()) << url;
    }
}

TEST_F(WindowReport, UrlThatDoesNotParseIsIgnoredSilently) {
    for (const std::string& url : {std::string(""), std::string("http://exa mple.com/r"), std::string("no scheme at all"),
                                   std::string("http://[::1/r")}) {
        auto d = built(url);
        // Copying first leaves COPIED in the label. If sendReport ignores the URL, that text
        // survives and the button stays enabled.
        d->copyReport();
        d->sendReport();
        EXPECT_TRUE(button(*d, "reportButton")->isEnabled()) << url;
        EXPECT_EQ(utf8(label(*d, "feedbackLabel")->text()), COPIED) << url;
        EXPECT_EQ(textColor(label(*d, "feedbackLabel")), STATUS_GREEN) << url;
    }
}

TEST_F(WindowReport, CopyWhileSendingIsReplacedByTheOutcome) {
    HttpPeer peer(HttpPeer::Answer::Trickle);
    auto d = built(peer.url());
    button(*d, "reportButton")->click();
    // The copy replaces the "sending" line at once. The outcome replaces it again when the Trickle
    // answer ends.
    button(*d, "copyButton")->click();
    EXPECT_EQ(utf8(label(*d, "feedbackLabel")->text()), COPIED);
    ASSERT_TRUE(waitFor([&] { return button(*d, "reportButton")->isEnabled(); }));
    EXPECT_EQ(utf8(label(*d, "feedbackLabel")->text()), DELIVERED);
}

TEST_F(WindowReport, DelegateGoneBeforeTheAnswerEndsTheRequest) {
    HttpPeer peer(HttpPeer::Answer::Never);
    auto d = built(peer.url());
    button(*d, "reportButton")->click();
    ASSERT_TRUE(waitFor([&] { return peer.requests.size() == 1; }));
    // The peer never closes its side, so a close can only come from the client dropping the
    // request when the delegate is destroyed.
    d.reset();
    EXPECT_TRUE(waitFor([&] { return peer.closed == 1; })) << "the request outlived the window";
}

// Peak resident memory of this process so far, in bytes.
long long peakMemory() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        // A line such as "VmHWM:   12345 kB" gives 12345 × 1024 bytes. stoll skips the leading
        // blanks and stops at " kB". If no such line exists, the function returns 0.
        if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6)) * 1024;
    }
    return 0;
}

TEST_F(WindowReport, StatusLineDecidesAndAHugeBodyIsNotRead) {
    HttpPeer peer(HttpPeer::Answer::Huge);
    auto d = built(peer.url());
    const long long before = peakMemory();
    sendAndWait(*d);
    EXPECT_EQ(utf8(label(*d, "feedbackLabel")->text()), DELIVERED);
    EXPECT_TRUE(button(*d, "reportButton")->isEnabled());
    // A close while 2 GiB are still being offered shows that the client dropped the connection
    // once it had the status line.
    EXPECT_TRUE(waitFor([&] { return peer.closed == 1; })) << "the body is still being read";
    // A limit of 256 MiB is far below the 2 GiB body, so any buffering of the body would exceed
    // it.
    EXPECT_LT(peakMemory() - before, 256LL << 20) << "the body was kept in memory";
}

}  // namespace
}  // namespace velm::test
