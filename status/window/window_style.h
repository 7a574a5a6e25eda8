// Colours and fonts of the status window.
#pragma once

#include <QColor>
#include <QFont>

class QLabel;
class QString;
class QWidget;

namespace velm {

// The window's fixed width, its left and right margins, and the width its paragraphs wrap at.
inline constexpr int WINDOW_WIDTH = 460;
inline constexpr int SIDE_MARGIN = 24;
inline constexpr int WRAP_WIDTH = 400;

// The green, orange and red the customer knows from other status displays. Fixed, not
// taken from the palette, so that they mean the same under every desktop theme.
inline const QColor STATUS_GREEN{0x34, 0xC7, 0x59};
inline const QColor STATUS_ORANGE{0xFF, 0x95, 0x00};
inline const QColor STATUS_RED{0xFF, 0x3B, 0x30};

// The palette's WindowText colour, dimmed: to half its opacity for explanations, row
// titles and a report on its way, to about a quarter for the footnote.
QColor dimmedTextColor();
QColor faintTextColor();

// A one-line QLabel whose text cannot be selected. Plain text only: headlines and names
// come from outside and must never be read as markup.
QLabel* plainTextLabel(const QString& text);
// A QLabel for a paragraph `width` pixels wide: plain text, word-wrapped, selectable with
// the mouse so it can be copied.
QLabel* paragraphLabel(const QString& text, int width);

// The colour `widget` draws its text in: the WindowText and Text roles of its palette.
void setTextColor(QWidget* widget, const QColor& color);
QColor textColor(const QWidget* widget);

// QApplication::font(), or QFontDatabase's fixed-pitch font, at `pixels` and `weight`.
QFont defaultFont(int pixels, QFont::Weight weight = QFont::Normal);
QFont fixedFont(int pixels, QFont::Weight weight);

}  // namespace velm
