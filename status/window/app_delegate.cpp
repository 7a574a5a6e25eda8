/*
 * Drives the status window. The constructor parents every control to a window not yet laid out;
 * launch builds it and starts a first check and a 5-second timer. Each check runs takeSnapshot on
 * a thread pool and returns its result to the GUI thread by a queued call, where present keeps
 * only results newer than the one on screen. copyReport and sendReport turn the last snapshot into
 * clipboard text or an HTTP report.
 */
#include "window/app_delegate.h"

#include <time.h>

#include <array>

#include <QApplication>
#include <QLabel>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include "probe/assessment.h"
#include "reports/report_json.h"
#include "reports/report_text.h"
#include "window/window_style.h"

namespace velm {

namespace {

// Period of the timer; a tick is skipped while any check is still running.
constexpr std::chrono::seconds REFRESH_INTERVAL{5};
// Checks can take seconds each (the tailscale program's limit and grace period), and a
// press of the refresh button never waits for an earlier one, so the pool leaves room.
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

// Gives a new control its parent window and the object name by which it is looked up; the window
// then owns and deletes it.
template <class Control>
Control* owned(Control* control, QWidget* parent, const char* name) {
    control->setParent(parent);
    control->setObjectName(QString::fromLatin1(name));
    return control;
}

}  // namespace

// window_ is the first member declared, so it exists before the controls below are parented to it.
AppDelegate::AppDelegate()
    : window_(std::make_unique<QWidget>()),
      info_(loadClientInfo()),
      dotLabel_(owned(plainTextLabel(QString::fromUtf8("●")), window_.get(), "dotLabel")),
      headlineLabel_(owned(plainTextLabel(QString::fromUtf8("檢查中…")), window_.get(), "headlineLabel")),
      detailLabel_(owned(paragraphLabel(QString(), WRAP_WIDTH), window_.get(), "detailLabel")),
      ipValue_(owned(plainTextLabel(QString::fromUtf8("—")), window_.get(), "ipValue")),
      hostValue_(owned(plainTextLabel(QString::fromUtf8("—")), window_.get(), "hostValue")),
      sshValue_(owned(plainTextLabel(QString::fromUtf8("—")), window_.get(), "sshValue")),
      checkedValue_(owned(plainTextLabel(QString::fromUtf8("—")), window_.get(), "checkedValue")),
      feedbackLabel_(owned(plainTextLabel(QString()), window_.get(), "feedbackLabel")),
      reportButton_(owned(new QPushButton(QString::fromUtf8("回報給技師")), window_.get(), "reportButton")),
      copyButton_(owned(new QPushButton(QString::fromUtf8("複製回報資訊")), window_.get(), "copyButton")) {
    checks_.setMaxThreadCount(MAX_OVERLAPPING_CHECKS);
}

AppDelegate::~AppDelegate() { shutdown(); }

void AppDelegate::shutdown() {
    // Set first: refresh then starts nothing and present drops any result still queued. A second
    // call, from the destructor, finds the pool already empty and returns at once.
    shutDown_ = true;
    if (timer_ != nullptr) timer_->stop();
    checks_.waitForDone();
}

QWidget* AppDelegate::window() const { return built_ ? window_.get() : nullptr; }

void AppDelegate::launch() {
    buildWindow();
    refresh();
    // The timer starts after the first check, so its first tick comes 5 seconds later and is
    // skipped if that check is still running.
    timer_ = new QTimer(this);
    timer_->setInterval(REFRESH_INTERVAL);
    connect(timer_, &QTimer::timeout, this, &AppDelegate::timedRefresh);
    timer_->start();
    window_->raise();
    window_->activateWindow();
}

void AppDelegate::refresh() {
    if (shutDown_) return;
    // Numbers start at 1, above shownCheck_'s initial 0, so the first result passes the age test.
    const std::uint64_t started = ++checksStarted_;
    ++checksRunning_;
    QPointer<AppDelegate> self(this);
    // `this` serves only as the receiver of the queued call: shutdown waits for the pool,
    // so no check outlives the delegate; whether it still exists is asked on the GUI thread.
    checks_.start([this, self, started] {
        Snapshot result = takeSnapshot();
        QMetaObject::invokeMethod(
            this, [self, started, result = std::move(result)] {
                if (self) self->present(started, result);
            },
            Qt::QueuedConnection);
    });
    emit checkStarted();
}

void AppDelegate::timedRefresh() {
    if (checksRunning_ == 0) refresh();
}

void AppDelegate::present(std::uint64_t started, const Snapshot& result) {
    --checksRunning_;
    // Example: check 1 is slow and a manual check 2 finishes first; shownCheck_ becomes 2, and
    // when 1 arrives, 1 > 2 fails and it is dropped, though checksRunning_ still falls and
    // checkDone is still emitted.
    if (!shutDown_ && started > shownCheck_) {
        shownCheck_ = started;
        apply(result);
    }
    emit checkDone();
}

void AppDelegate::manualRefresh() {
    feedbackLabel_->clear();
    // Clearing the feedback changes what the content needs, so the height is fitted again; before
    // buildWindow only the text changes.
    if (built_) fitWindow();
    refresh();
}

void AppDelegate::apply(const Snapshot& next) {
    snap_ = next;
    switch (snap_.overall) {
        case Overall::ok: setTextColor(dotLabel_, STATUS_GREEN); break;
        case Overall::warn: setTextColor(dotLabel_, STATUS_ORANGE); break;
        case Overall::bad: setTextColor(dotLabel_, STATUS_RED); break;
    }
    headlineLabel_->setText(QString::fromStdString(snap_.headline));
    detailLabel_->setText(QString::fromStdString(snap_.detail));
    ipValue_->setText(snap_.ip ? QString::fromStdString(*snap_.ip) : QString::fromUtf8("無"));
    hostValue_->setText(QString::fromStdString(snap_.computer));
    sshValue_->setText(QString::fromUtf8(snap_.sshOpen ? "已開啟" : "未開啟"));
    checkedValue_->setText(clockTime(snap_.checkedAt));
    if (built_) fitWindow();
    emit applied();
}

void AppDelegate::reopen() {
    if (!built_) return;
    // Clears only the minimized flag, keeping any maximized or full-screen state.
    window_->setWindowState(window_->windowState() & ~Qt::WindowMinimized);
    window_->show();
    window_->raise();
    window_->activateWindow();
    // Where the desktop keeps the focus elsewhere, the window at least asks for attention.
    QApplication::alert(window_.get());
}

void AppDelegate::copyReport() {
    // Before the first check is presented this uses the default Snapshot.
    putOnClipboard(reportText(snap_, info_));
    setFeedback(QString::fromUtf8("已複製,可直接貼給技師(LINE / WeChat / 簡訊)。"), STATUS_GREEN);
}

void AppDelegate::sendReport() {
    const std::optional<QUrl> url = reportUrl(info_.reportUrl);
    // A disabled button means a report is in flight: one press, one report.
    if (!url || !reportButton_->isEnabled()) return;
    reportButton_->setEnabled(false);
    setFeedback(QString::fromUtf8("回報中…"), dimmedTextColor());

    if (network_ == nullptr) network_ = new QNetworkAccessManager(this);
    // The body is the compact JSON of the snapshot on screen at the press, not of any later one.
    const QByteArray body = QByteArray::fromStdString(compactJSON(snapshotJSON(snap_, info_)));
    QPointer<AppDelegate> self(this);
    // reportLimits_ serves as the idle timeout; with this delegate as context the callback runs
    // only while it exists, and the QPointer check guards it as well.
    postReport(*network_, *url, body, reportLimits_, this, [self](bool delivered) {
        if (!self) return;
        self->reportButton_->setEnabled(true);
        if (delivered) {
            self->setFeedback(QString::fromUtf8("已回報給技師 ✓"), STATUS_GREEN);
        } else {
            self->setFeedback(QString::fromUtf8("回報失敗,請改用「複製回報資訊」貼給技師。"), STATUS_RED);
        }
    });
}

// Refits the window since the new feedback text changes what the content needs.
void AppDelegate::setFeedback(const QString& text, const QColor& color) {
    feedbackLabel_->setText(text);
    setTextColor(feedbackLabel_, color);
    if (built_) fitWindow();
}

}  // namespace velm
