// A customer's application that copies something richer than text: a Qt
// window that says "ready" once it has the focus and, at the first key
// pressed in it (as Ctrl+C would), puts the given types on the clipboard (and,
// with --primary, on the primary selection), says "copied", closes its window
// and keeps serving them until it is ended. The caller sees them offered
// (wl-paste --list-types) once the compositor has taken them.
//   velm_test_copy_owner [--primary] TYPE FILE [TYPE FILE ...]
#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QKeyEvent>
#include <QMimeData>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <functional>
#include <utility>

namespace {

QMimeData* contents(const QStringList& pairs) {
    auto* data = new QMimeData;
    for (qsizetype i = 0; i + 1 < pairs.size(); i += 2) {
        QFile file(pairs[i + 1]);
        if (!file.open(QIODevice::ReadOnly)) return nullptr;
        data->setData(pairs[i], file.readAll());
    }
    return data;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QStringList pairs = app.arguments().mid(1);
    const bool primary = !pairs.isEmpty() && pairs.front() == "--primary";
    if (primary) pairs.removeFirst();
    if (pairs.isEmpty() || pairs.size() % 2 != 0) {
        std::fputs("usage: velm_test_copy_owner [--primary] TYPE FILE [TYPE FILE ...]\n", stderr);
        return 2;
    }

    // A selection is taken by the application with the keyboard, as it
    // answers an input event of the customer's.
    class Window : public QWidget {
    public:
        std::function<void()> copy;

    protected:
        void keyPressEvent(QKeyEvent*) override {
            if (copy) std::exchange(copy, nullptr)();
        }
    } window;
    window.copy = [&] {
        QMimeData* data = contents(pairs);
        if (!data) {
            std::fputs("velm_test_copy_owner: cannot read a file\n", stderr);
            QApplication::exit(1);
            return;
        }
        QApplication::clipboard()->setMimeData(data, QClipboard::Clipboard);
        if (primary) QApplication::clipboard()->setMimeData(contents(pairs), QClipboard::Selection);
        // The selection is the client's, not the window's: it stays when the window goes.
        window.close();
        std::puts("copied");
        std::fflush(stdout);
    };
    window.resize(200, 100);
    window.show();
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!window.isActiveWindow()) return;
        poll.stop();
        std::puts("ready");
        std::fflush(stdout);
    });
    poll.start(20);
    app.setQuitOnLastWindowClosed(false);
    return app.exec();
}
