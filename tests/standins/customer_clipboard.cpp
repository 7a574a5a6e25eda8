// The customer's side of the clipboard, as a Qt program does it.
//   velm_test_customer_clipboard copy [--primary] TYPE=FILE...  (FILE holds no "=")
// puts every TYPE with the bytes of its FILE on the clipboard (or, with
// --primary, the primary selection) at once, prints "copied" once the
// selection is its own, and serves it until it is ended.
//   velm_test_customer_clipboard paste [--primary] DIR
// writes what the selection offers into DIR: the types, one a line, to
// DIR/types and the bytes of the n-th type to DIR/n; then prints "pasted" and
// ends. On Wayland only the client with the keyboard focus may set or read a
// selection: it shows a small window, acts once focused and hides the window
// again, so the focus goes back where it was.
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QMimeData>
#include <QPainter>
#include <QRasterWindow>

#include <cstdio>
#include <functional>

namespace {

class Window : public QRasterWindow {
protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(QRect(QPoint(), size()), QColor("#808080")); }
};

void say(const char* word) {
    std::puts(word);
    std::fflush(stdout);
}

bool writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    QStringList words = app.arguments().mid(1);
    const QString verb = words.value(0);
    words.removeFirst();
    QClipboard::Mode mode = QClipboard::Clipboard;
    if (words.value(0) == "--primary") {
        mode = QClipboard::Selection;
        words.removeFirst();
    }
    std::function<void()> act;
    if (verb == "copy") {
        auto* data = new QMimeData;
        for (const QString& word : words) {
            const auto eq = word.lastIndexOf('=');  // a type may hold one (charset=utf-8)
            QFile file(word.mid(eq + 1));
            if (eq <= 0 || !file.open(QIODevice::ReadOnly)) {
                std::fprintf(stderr, "customer_clipboard: cannot use %s\n", qPrintable(word));
                return 2;
            }
            data->setData(word.left(eq), file.readAll());
        }
        act = [=] {
            QGuiApplication::clipboard()->setMimeData(data, mode);
            say("copied");
        };
    } else if (verb == "paste" && words.size() == 1) {
        const QDir dir(words[0]);
        act = [=, &app] {
            const QMimeData* data = QGuiApplication::clipboard()->mimeData(mode);
            QByteArray list;
            int n = 0;
            for (const QString& type : data ? data->formats() : QStringList()) {
                list += type.toUtf8() + '\n';
                writeFile(dir.filePath(QString::number(n++)), data->data(type));
            }
            writeFile(dir.filePath("types"), list);
            say("pasted");
            app.quit();
        };
    } else {
        std::fputs("usage: velm_test_customer_clipboard copy [--primary] TYPE=FILE... | paste [--primary] DIR\n", stderr);
        return 2;
    }
    Window window;
    if (QGuiApplication::platformName() == "wayland") {
        QObject::connect(&app, &QGuiApplication::focusWindowChanged, [&](QWindow* focused) {
            if (focused != &window) return;
            act();
            window.hide();
        });
        window.resize(64, 64);
        window.show();
    } else {
        act();
    }
    return app.exec();
}
