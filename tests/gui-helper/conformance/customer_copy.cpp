// What a customer's program does when the customer copies: puts several
// types on the clipboard (or, with --primary, the primary selection) at once
// and serves them until it is ended. Each TYPE=FILE gives one type and its
// bytes. It prints "copied" once the selection is its own.
//   velm_test_customer_copy [--primary] image/png=/tmp/a.png text/html=/tmp/b.html
// On Wayland a selection may only be set by the client with the keyboard
// focus: it shows a small window, sets the selection once focused and hides
// the window again, so the focus goes back where it was.
#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QMimeData>
#include <QPainter>
#include <QRasterWindow>

#include <cstdio>

namespace {

class Window : public QRasterWindow {
protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(QRect(QPoint(), size()), QColor("#808080")); }
};

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    QClipboard::Mode mode = QClipboard::Clipboard;
    auto* data = new QMimeData;
    for (int i = 1; i < argc; ++i) {
        const QString word = QString::fromLocal8Bit(argv[i]);
        if (word == "--primary") {
            mode = QClipboard::Selection;
            continue;
        }
        const auto eq = word.indexOf('=');
        QFile file(word.mid(eq + 1));
        if (eq <= 0 || !file.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "customer_copy: cannot use %s\n", argv[i]);
            return 2;
        }
        data->setData(word.left(eq), file.readAll());
    }
    auto copy = [&] {
        QGuiApplication::clipboard()->setMimeData(data, mode);
        std::puts("copied");
        std::fflush(stdout);
    };
    Window window;
    if (QGuiApplication::platformName() == "wayland") {
        QObject::connect(&app, &QGuiApplication::focusWindowChanged, [&](QWindow* focused) {
            if (focused != &window) return;
            copy();
            window.hide();
        });
        window.resize(64, 64);
        window.show();
    } else {
        copy();
    }
    return app.exec();
}
