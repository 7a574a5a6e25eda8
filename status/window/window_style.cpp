#include "window/window_style.h"

#include <algorithm>

#include <QApplication>
#include <QFontDatabase>
#include <QLabel>
#include <QPalette>
#include <QWidget>

namespace velm {

namespace {

// A label that wraps within its own maximum width. Layouts ask a label for its height at
// the width they have to offer, which may be wider than the label will take; the text would
// then get fewer lines than it needs.
class WrappingLabel : public QLabel {
public:
    using QLabel::QLabel;
    int heightForWidth(int width) const override { return QLabel::heightForWidth(std::min(width, maximumWidth())); }
};

QColor windowTextColor(float opacity) {
    QColor color = QApplication::palette().color(QPalette::WindowText);
    color.setAlphaF(opacity);
    return color;
}

}  // namespace

QLabel* plainTextLabel(const QString& text) {
    auto* label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    return label;
}

QLabel* paragraphLabel(const QString& text, int width) {
    auto* paragraph = new WrappingLabel(text);
    paragraph->setTextFormat(Qt::PlainText);
    paragraph->setWordWrap(true);
    paragraph->setTextInteractionFlags(Qt::TextSelectableByMouse);
    paragraph->setFixedWidth(width);
    return paragraph;
}

QColor dimmedTextColor() { return windowTextColor(0.5F); }
QColor faintTextColor() { return windowTextColor(0.26F); }

void setTextColor(QWidget* widget, const QColor& color) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    widget->setPalette(palette);
}

QColor textColor(const QWidget* widget) { return widget->palette().color(QPalette::WindowText); }

QFont defaultFont(int pixels, QFont::Weight weight) {
    QFont font = QApplication::font();
    font.setPixelSize(pixels);
    font.setWeight(weight);
    return font;
}

QFont fixedFont(int pixels, QFont::Weight weight) {
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPixelSize(pixels);
    font.setWeight(weight);
    return font;
}

}  // namespace velm
