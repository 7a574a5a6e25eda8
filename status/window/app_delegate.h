// The status window's application object: its controls, the refresh cycle and the report actions.
#pragma once

#include <cstdint>
#include <memory>

#include <QObject>
#include <QThreadPool>

#include "probe/records.h"
#include "reports/client_info.h"
#include "window/report_delivery.h"

class QColor;
class QLabel;
class QLayout;
class QNetworkAccessManager;
class QPushButton;
class QTimer;
class QWidget;

namespace velm {

// The controls are found by their object names, named after the members that hold them:
// dotLabel, headlineLabel, detailLabel, ipValue, hostValue, sshValue, checkedValue,
// feedbackLabel, reportButton, copyButton; and refreshButton, titleLabel, footnoteLabel,
// which only the window holds.
class AppDelegate : public QObject {
    Q_OBJECT

public:
    // Reads the client record; the controls exist with their initial texts, without a window.
    AppDelegate();
    // Shuts down first, so that no check outlives the delegate with a child process.
    ~AppDelegate() override;
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    // Builds and shows the window, starts the first check and the 5-second timer, and
    // brings the window to the front.
    void launch();
    // Builds the window and shows it in front. Called once.
    void buildWindow();
    // Starts one check on the thread pool and returns at once.
    void refresh();
    // Stores `snap` and presents it.
    void apply(const Snapshot& snap);
    // The program was started again: the same window, shown, in front and asking for the
    // user's attention where the desktop will not let it take the focus.
    void reopen();
    // Stops the timer and waits for the checks still running; their results are dropped.
    // The window mode calls it when its loop ends; the destructor calls it too.
    void shutdown();

    // The window once built; nothing before.
    QWidget* window() const;
    const ClientInfo& info() const { return info_; }
    // The snapshot presented last, or the defaults before the first.
    const Snapshot& snap() const { return snap_; }
    // Shorter limits for the HTTP report in tests.
    void setReportLimits(ReportLimits limits) { reportLimits_ = limits; }

public slots:
    void manualRefresh();
    void copyReport();
    void sendReport();

signals:
    // `refresh` has started a check.
    void checkStarted();
    // After `apply` has presented a snapshot.
    void applied();
    // A check's result has reached the window: presented, or dropped because a check
    // started later is already on screen.
    void checkDone();

private:
    // The timer's refresh: none while a check is still running, so slow checks do not
    // pile up. A press of the refresh button always starts one.
    void timedRefresh();
    void present(std::uint64_t started, const Snapshot& snap);
    QLayout* row(const QString& title, QLabel* value);
    // Sets the window's height to what its content needs at its fixed width, within the
    // screen's height.
    void fitWindow();
    void setFeedback(const QString& text, const QColor& color);

    // The window owns every control from the start; buildWindow only lays them out.
    std::unique_ptr<QWidget> window_;
    bool built_ = false;
    bool shutDown_ = false;
    ClientInfo info_;
    Snapshot snap_;
    QTimer* timer_ = nullptr;
    QLabel* const dotLabel_;
    QLabel* const headlineLabel_;
    QLabel* const detailLabel_;
    QLabel* const ipValue_;
    QLabel* const hostValue_;
    QLabel* const sshValue_;
    QLabel* const checkedValue_;
    QLabel* const feedbackLabel_;
    QPushButton* const reportButton_;
    QPushButton* const copyButton_;

    ReportLimits reportLimits_;
    // Created with the first report, so that a window that never reports pays nothing for it.
    QNetworkAccessManager* network_ = nullptr;
    // Checks are numbered as they start; a result older than the one on screen is dropped.
    std::uint64_t checksStarted_ = 0;
    std::uint64_t shownCheck_ = 0;
    int checksRunning_ = 0;
    // Checks run here; several may overlap.
    QThreadPool checks_;
};

}  // namespace velm
