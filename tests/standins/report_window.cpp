// A real Wayland client for the desktop tests: a full-screen window painted
// in one colour, with a line edit holding the focus. It prints one line to
// standard output for everything that reaches it:
//   ready W H                      shown, active, with the keyboard focus
//   move X Y                       pointer motion, window coordinates
//   press|release|double BUTTON X Y
//   key CODE MODS                  a key press: evdev code, modifiers (shift,ctrl,alt,meta or -)
//   text UTF8                      the line edit's text after a change
// Usage: velm_test_report_window [#rrggbb [OUTPUT]]  (OUTPUT: the screen to fill, by name,
// or X,Y: the one that shows that point of the layout)
#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QScreen>
#include <QWindow>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdio>

#include "screen_at.h"

namespace {

// X keycodes (what Qt reports as the native scan code) are evdev codes + 8.
constexpr int EVDEV_OFFSET = 8;

void say(const QString& line) {
    std::fputs((line + "\n").toUtf8().constData(), stdout);
    std::fflush(stdout);
}

QString buttonName(Qt::MouseButton b) {
    if (b == Qt::LeftButton) return "left";
    if (b == Qt::RightButton) return "right";
    return "other";
}

QString modifierNames(Qt::KeyboardModifiers m) {
    QStringList names;
    if (m & Qt::ShiftModifier) names << "shift";
    if (m & Qt::ControlModifier) names << "ctrl";
    if (m & Qt::AltModifier) names << "alt";
    if (m & Qt::MetaModifier) names << "meta";
    return names.isEmpty() ? "-" : names.join(',');
}

class Reporter : public QObject {
protected:
    bool eventFilter(QObject* target, QEvent* e) override {
        if (!target->isWidgetType()) return false;
        switch (e->type()) {
            case QEvent::MouseMove: {
                const auto* m = static_cast<QMouseEvent*>(e);
                say(QString("move %1 %2").arg(m->globalPosition().x()).arg(m->globalPosition().y()));
                break;
            }
            case QEvent::MouseButtonPress:
            case QEvent::MouseButtonRelease:
            case QEvent::MouseButtonDblClick: {
                const auto* m = static_cast<QMouseEvent*>(e);
                const char* kind = e->type() == QEvent::MouseButtonPress     ? "press"
                                   : e->type() == QEvent::MouseButtonRelease ? "release"
                                                                             : "double";
                say(QString("%1 %2 %3 %4")
                        .arg(kind, buttonName(m->button()))
                        .arg(m->globalPosition().x())
                        .arg(m->globalPosition().y()));
                break;
            }
            case QEvent::KeyPress: {
                const auto* k = static_cast<QKeyEvent*>(e);
                say(QString("key %1 %2")
                        .arg(static_cast<int>(k->nativeScanCode()) - EVDEV_OFFSET)
                        .arg(modifierNames(k->modifiers())));
                break;
            }
            default:
                break;
        }
        // Each event reaches the filter once, at the widget it is sent to.
        return false;
    }
};

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const QColor colour(argc > 1 ? argv[1] : "#20c040");

    QWidget window;
    window.setAutoFillBackground(true);
    QPalette palette = window.palette();
    palette.setColor(QPalette::Window, colour);
    window.setPalette(palette);
    window.setMouseTracking(true);
    auto* layout = new QVBoxLayout(&window);
    auto* field = new QLineEdit(&window);
    layout->addWidget(field, 0, Qt::AlignBottom);
    QObject::connect(field, &QLineEdit::textChanged, [](const QString& text) { say("text " + text); });

    Reporter reporter;
    // Only events that arrive from outside are wanted, not the ones Qt
    // forwards from child to parent: filter at the application.
    app.installEventFilter(&reporter);

    if (QScreen* showing = argc > 2 ? screenShowing(argv[2]) : nullptr) {
        // Put there before the window exists, so it is made at that screen's scale.
        window.setScreen(showing);
        window.setGeometry(showing->geometry());
    } else if (argc > 2) {
        window.winId();
        for (QScreen* screen : QGuiApplication::screens())
            if (screen->name() == argv[2]) {
                window.windowHandle()->setScreen(screen);
                window.setGeometry(screen->geometry());
            }
    }
    window.showFullScreen();
    field->setFocus();
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (window.isActiveWindow() && field->hasFocus() && window.width() > 0) {
            say(QString("ready %1 %2").arg(window.width()).arg(window.height()));
            poll.stop();
        } else {
            // An X server without a window manager gives the focus only when asked.
            window.activateWindow();
        }
    });
    poll.start(20);
    return app.exec();
}
