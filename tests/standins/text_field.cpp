// A real text field for the paste tests: one QLineEdit. It writes "ready"
// to READY once it has the focus, and its text to OUT when Return is pressed.
#include <QApplication>
#include <QFile>
#include <QLineEdit>
#include <QTimer>

namespace {

void writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) f.write(bytes);
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc != 3) return 2;
    const QString ready = QString::fromLocal8Bit(argv[1]);
    const QString out = QString::fromLocal8Bit(argv[2]);
    QLineEdit field;
    field.setGeometry(0, 0, 400, 60);
    QObject::connect(&field, &QLineEdit::returnPressed, [&] {
        writeFile(out, field.text().toUtf8());
        app.quit();
    });
    field.show();
    field.activateWindow();
    field.setFocus();
    // Report readiness only once the window really holds the keyboard focus.
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (field.hasFocus() && field.isActiveWindow()) {
            writeFile(ready, "ready");
            poll.stop();
        } else {
            field.activateWindow();
        }
    });
    poll.start(20);
    return app.exec();
}
