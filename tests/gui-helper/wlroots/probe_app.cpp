// A Qt window on Wayland that reports what reaches it, one line per event, to
// the file named by its argument: "ready" once it is shown and holds the
// keyboard focus; "move X Y", "press|release|double left|right X Y" for the
// pointer (window coordinates); "key SCANCODE MODS" for key presses (the
// native scan code, and the modifiers as s/c/a/m letters); "text HEX" for the
// line edit's text (UTF-8, hex) after each change. The window fills its
// output under a tiling compositor; its background is #3366CC.
#include <QApplication>
#include <QFile>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

namespace {

QFile* LOG = nullptr;

void report(const QByteArray& line) {
    LOG->write(line + "\n");
    LOG->flush();
}

QByteArray buttonName(Qt::MouseButton b) { return b == Qt::RightButton ? "right" : "left"; }

QByteArray where(const QMouseEvent* e) {
    const QPoint p = e->scenePosition().toPoint();
    return QByteArray::number(p.x()) + " " + QByteArray::number(p.y());
}

class Probe : public QWidget {
protected:
    void mouseMoveEvent(QMouseEvent* e) override { report("move " + where(e)); }
    void mousePressEvent(QMouseEvent* e) override { report("press " + buttonName(e->button()) + " " + where(e)); }
    void mouseReleaseEvent(QMouseEvent* e) override { report("release " + buttonName(e->button()) + " " + where(e)); }
    void mouseDoubleClickEvent(QMouseEvent* e) override {
        report("double " + buttonName(e->button()) + " " + where(e));
    }
};

class KeyLog : public QObject {
protected:
    bool eventFilter(QObject* target, QEvent* e) override {
        if (e->type() == QEvent::KeyPress && target == QApplication::focusWidget()) {
            const auto* k = static_cast<QKeyEvent*>(e);
            QByteArray mods;
            if (k->modifiers() & Qt::ShiftModifier) mods += 's';
            if (k->modifiers() & Qt::ControlModifier) mods += 'c';
            if (k->modifiers() & Qt::AltModifier) mods += 'a';
            if (k->modifiers() & Qt::MetaModifier) mods += 'm';
            report("key " + QByteArray::number(k->nativeScanCode()) + " " + (mods.isEmpty() ? "-" : mods));
        }
        return false;
    }
};

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc != 2) return 2;
    QFile log(QString::fromLocal8Bit(argv[1]));
    if (!log.open(QIODevice::WriteOnly | QIODevice::Truncate)) return 2;
    LOG = &log;

    Probe window;
    window.setMouseTracking(true);
    window.setAutoFillBackground(true);
    QPalette palette = window.palette();
    palette.setColor(QPalette::Window, QColor(0x33, 0x66, 0xcc));
    window.setPalette(palette);
    auto* layout = new QVBoxLayout(&window);
    auto* field = new QLineEdit(&window);
    layout->addWidget(field);
    layout->addStretch();
    QObject::connect(field, &QLineEdit::textChanged, [](const QString& t) { report("text " + t.toUtf8().toHex()); });
    KeyLog keys;
    app.installEventFilter(&keys);

    window.show();
    field->setFocus();
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (window.isActiveWindow() && field->hasFocus()) {
            report("ready");
            poll.stop();
        }
    });
    poll.start(20);
    return app.exec();
}
