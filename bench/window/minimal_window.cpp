// The smallest Qt 6 Widgets window with one label: the yardstick for the status window's
// start-up cost. The label's text is the first argument ("dedaru" without one), so that the
// yardstick can show Chinese text too and pay for the CJK font like the status window.
#include <QApplication>
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(new QLabel(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("dedaru")));
    window.setWindowTitle(QStringLiteral("velm-minimal-window"));
    window.show();
    return QApplication::exec();
}
