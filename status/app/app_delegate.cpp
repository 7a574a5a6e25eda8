#include "app_delegate.h"

#include <time.h>

#include <array>

#include <QLabel>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include "assessment.h"
#include "report_json.h"
#include "report_text.h"
#include "window_style.h"

namespace velm {

namespace {

constexpr std::chrono::seconds REFRESH_INTERVAL{5};
// Checks can take seconds each (the tailscale program's limit and grace period), and a
// refresh never waits for an earlier one, so the pool leaves room for many at once.
constexpr int MAX_OVERLAPPING_CHECKS = 32;

// HH:mm:ss of `t` in the computer's current time zone.
QString clockTime(std::chrono::system_clock::time_point t) {
    const time_t seconds = std::chrono::system_clock::to_time_t(t);
    tzset();  // the zone may have changed since the last call
    struct tm local {};
    if (localtime_r(&seconds, &local) == nullptr) return QStringLiteral("--:--:--");
    std::array<char, 16> text{};
    const size_t length = strftime(text.data(), text.size(), "%H:%M:%S", &local);
    return QString::fromLatin1(text.data(), static_cast<qsizetype>(length));
}

}  // namespace

AppDelegate::AppDelegate()
    : info(loadClientInfo()),
      dotLabel(labelWithString(QString::fromUtf8("●"))),
      headlineLabel(labelWithString(QString::fromUtf8("檢查中…"))),
      detailLabel(wrappingLabelWithString(QString())),
      ipValue(labelWithString(QString::fromUtf8("—"))),
      hostValue(labelWithString(QString::fromUtf8("—"))),
      sshValue(labelWithString(QString::fromUtf8("—"))),
      checkedValue(labelWithString(QString::fromUtf8("—"))),
      feedbackLabel(labelWithString(QString::fromUtf8(""))),
      reportButton(new QPushButton(QString::fromUtf8("回報給技師"))),
      copyButton(new QPushButton(QString::fromUtf8("複製回報資訊"))) {
    checks_.setMaxThreadCount(MAX_OVERLAPPING_CHECKS);
}

AppDelegate::~AppDelegate() {
    // Controls that never made it into a window belong to nobody else.
    for (QWidget* control : std::initializer_list<QWidget*>{
             dotLabel, headlineLabel, detailLabel, ipValue, hostValue, sshValue, checkedValue,
             feedbackLabel, reportButton, copyButton}) {
        if (control->parent() == nullptr) delete control;
    }
}

void AppDelegate::launch() {
    buildWindow();
    refresh();
    timer = new QTimer(this);
    timer->setInterval(REFRESH_INTERVAL);
    connect(timer, &QTimer::timeout, this, &AppDelegate::refresh);
    timer->start();
    window->raise();
    window->activateWindow();
}

void AppDelegate::refresh() {
    QPointer<AppDelegate> self(this);
    // `this` serves only as the receiver of the queued call: the pool is a member, so no
    // check outlives it; whether the delegate still exists is asked on the GUI thread.
    checks_.start([this, self] {
        Snapshot result = takeSnapshot();
        QMetaObject::invokeMethod(
            this, [self, result = std::move(result)] {
                if (self) self->apply(result);
            },
            Qt::QueuedConnection);
    });
}

void AppDelegate::manualRefresh() {
    feedbackLabel->clear();
    refresh();
}

void AppDelegate::apply(const Snapshot& next) {
    snap = next;
    switch (snap.overall) {
        case Overall::ok: setTextColor(dotLabel, SYSTEM_GREEN); break;
        case Overall::warn: setTextColor(dotLabel, SYSTEM_ORANGE); break;
        case Overall::bad: setTextColor(dotLabel, SYSTEM_RED); break;
    }
    headlineLabel->setText(QString::fromStdString(snap.headline));
    detailLabel->setText(QString::fromStdString(snap.detail));
    ipValue->setText(snap.ip ? QString::fromStdString(*snap.ip) : QString::fromUtf8("無"));
    hostValue->setText(QString::fromStdString(snap.computer));
    sshValue->setText(QString::fromUtf8(snap.sshOpen ? "已開啟" : "未開啟"));
    checkedValue->setText(clockTime(snap.checkedAt));
    if (window) fitWindow();
    emit applied();
}

void AppDelegate::reopen() {
    if (!window) return;
    window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
    window->show();
    window->raise();
    window->activateWindow();
}

void AppDelegate::copyReport() {
    putOnClipboard(reportText(snap, info));
    setFeedback(QString::fromUtf8("已複製,可直接貼給技師(LINE / WeChat / 簡訊)。"), SYSTEM_GREEN);
}

void AppDelegate::sendReport() {
    const std::optional<QUrl> url = reportUrl(info.reportUrl);
    // A disabled button means a report is in flight: one press, one report.
    if (!url || !reportButton->isEnabled()) return;
    reportButton->setEnabled(false);
    setFeedback(QString::fromUtf8("回報中…"), secondaryLabelColor());

    if (network_ == nullptr) network_ = new QNetworkAccessManager(this);
    const QByteArray body = QByteArray::fromStdString(compactJSON(snapshotJSON(snap, info)));
    QPointer<AppDelegate> self(this);
    postReport(*network_, *url, body, reportIdleTimeout, this, [self](bool delivered) {
        if (!self) return;
        self->reportButton->setEnabled(true);
        if (delivered) {
            self->setFeedback(QString::fromUtf8("已回報給技師 ✓"), SYSTEM_GREEN);
        } else {
            self->setFeedback(QString::fromUtf8("回報失敗,請改用「複製回報資訊」貼給技師。"), SYSTEM_RED);
        }
    });
}

void AppDelegate::setFeedback(const QString& text, const QColor& color) {
    feedbackLabel->setText(text);
    setTextColor(feedbackLabel, color);
}

}  // namespace velm
