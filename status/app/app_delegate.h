// The status window's application object: its controls, the refresh cycle and the report actions.
#pragma once

#include <chrono>
#include <memory>

#include <QObject>
#include <QThreadPool>

#include "client_info.h"
#include "records.h"
#include "report_delivery.h"

class QLabel;
class QLayout;
class QNetworkAccessManager;
class QPushButton;
class QTimer;
class QWidget;

namespace velm {

class AppDelegate : public QObject {
    Q_OBJECT

public:
    // Reads the client record; the controls exist with their initial texts, without a window.
    AppDelegate();
    // Waits for checks still running, so that none outlives the delegate with a child process.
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
    // The program was started again: the same window, in front and active.
    void reopen();

public slots:
    void manualRefresh();
    void copyReport();
    void sendReport();

signals:
    // After `apply` has presented a snapshot.
    void applied();

public:
    std::unique_ptr<QWidget> window;
    ClientInfo info;
    Snapshot snap;
    QTimer* timer = nullptr;
    QLabel* const dotLabel;
    QLabel* const headlineLabel;
    QLabel* const detailLabel;
    QLabel* const ipValue;
    QLabel* const hostValue;
    QLabel* const sshValue;
    QLabel* const checkedValue;
    QLabel* const feedbackLabel;
    QPushButton* const reportButton;
    QPushButton* const copyButton;

    // How long a report may go without data moving; shorter in tests.
    std::chrono::milliseconds reportIdleTimeout = REPORT_IDLE_TIMEOUT;

private:
    QLayout* row(const QString& title, QLabel* value);
    // Sets the window's height to what its content needs at its fixed width.
    void fitWindow();
    void setFeedback(const QString& text, const QColor& color);

    // Created with the first report, so that a window that never reports pays nothing for it.
    QNetworkAccessManager* network_ = nullptr;
    // Checks run here; several may overlap.
    QThreadPool checks_;
};

}  // namespace velm
