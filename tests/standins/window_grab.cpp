// The status window shown natively on the Wayland desktop of the environment, then drawn
// into a PNG by the window itself: for a compositor that cannot capture its screen. Prints
// "shown W H" once the compositor has shown the window (Qt reports it exposed), then writes
// the window's own picture to PATH and exits 0; exits 1 when that does not happen in time.
// Usage: velm_test_window_grab PATH
#include <QApplication>
#include <QPixmap>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <cstdio>

#include "window/app_delegate.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    QApplication app(argc, argv);
    velm::AppDelegate delegate;
    delegate.launch();
    int status = 1;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        QWidget* window = delegate.window();
        if (window == nullptr || window->windowHandle() == nullptr || !window->windowHandle()->isExposed()) return;
        std::printf("shown %d %d\n", window->width(), window->height());
        status = window->grab().save(QString::fromLocal8Bit(argv[1]), "PNG") ? 0 : 1;
        QApplication::quit();
    });
    poll.start(20);
    // Bounded: a compositor that never shows the window ends the run.
    QTimer::singleShot(20000, [] { QApplication::quit(); });
    QApplication::exec();
    return status;
}
