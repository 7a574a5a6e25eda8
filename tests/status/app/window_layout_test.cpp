// The window as built: initial texts, layout, fonts, colours, selectability, the report button.
#include <gtest/gtest.h>

#include <QFontInfo>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QWidget>

#include "window_fixture.h"
#include "window_style.h"

namespace velm::test {
namespace {

// Converts through toStdString (UTF-8) so texts compare as byte strings and print readably in
// failures.
std::string utf8(const QString& text) { return text.toStdString(); }

// Every test builds its own delegate from a client record written to the fixture's temporary
// directory; the application is the shared offscreen one.
class WindowLayout : public ::testing::Test {
protected:
    void SetUp() override { useOffscreenApp(); }

    std::unique_ptr<AppDelegate> built(const ClientInfo& info) {
        auto delegate = delegateFor(info, dir);
        delegate->buildWindow();
        return delegate;
    }

    // A label of the window, found by its text.
    static QLabel* labelWithText(QWidget* window, const std::string& text) {
        // Returns the first exact match in findChildren order, or nullptr, which callers assert
        // against before use.
        for (QLabel* label : window->findChildren<QLabel*>()) {
            if (utf8(label->text()) == text) return label;
        }
        return nullptr;
    }

    // Top and bottom of each view or row of the main stack, spacers left out.
    static std::vector<QRect> stackedGeometries(QWidget* window) {
        std::vector<QRect> views;
        // Walks only the top-level layout; a nested row layout yields its item's rectangle as one
        // view, and items whose spacerItem() is non-null are skipped.
        QLayout* stack = window->layout();
        for (int i = 0; i < stack->count(); ++i) {
            QLayoutItem* item = stack->itemAt(i);
            if (item->spacerItem() == nullptr) views.push_back(item->geometry());
        }
        return views;
    }

    TempDir dir;
};

// No buildWindow here: window and timer are still null, yet the labels already exist with
// placeholder texts, and the placeholder headline differs from the snapshot's default one.
TEST_F(WindowLayout, ControlsStartWithTheirInitialTextsAndNoWindow) {
    const ClientInfo info = client("Velmora", "https://example.invalid/r");
    auto d = delegateFor(info, dir);

    EXPECT_EQ(d->window, nullptr);
    EXPECT_EQ(d->timer, nullptr);
    EXPECT_EQ(d->info.product, "Velmora");
    EXPECT_EQ(d->info.reportUrl, "https://example.invalid/r");
    EXPECT_EQ(d->snap.overall, Overall::bad);
    EXPECT_EQ(d->snap.headline, "無法連線");
    EXPECT_EQ(d->snap.source, "none");

    EXPECT_EQ(utf8(d->dotLabel->text()), "\u25CF");
    EXPECT_EQ(utf8(d->headlineLabel->text()), "檢查中\u2026");
    // Counts UTF-8 bytes, not characters.
    EXPECT_EQ(utf8(d->headlineLabel->text()).size(), 12U);
    EXPECT_EQ(utf8(d->detailLabel->text()), "");
    for (QLabel* value : {d->ipValue, d->hostValue, d->sshValue, d->checkedValue}) {
        EXPECT_EQ(utf8(value->text()), "\u2014");
    }
    EXPECT_EQ(utf8(d->feedbackLabel->text()), "");
    EXPECT_EQ(utf8(d->reportButton->text()), "回報給技師");
    EXPECT_EQ(utf8(d->copyButton->text()), "複製回報資訊");
    EXPECT_TRUE(d->reportButton->isEnabled());

    // Names and headlines come from outside; none of them may be taken for markup.
    for (QLabel* label : {d->dotLabel, d->headlineLabel, d->detailLabel, d->ipValue, d->hostValue, d->sshValue,
                          d->checkedValue, d->feedbackLabel}) {
        // PlainText, not Qt's default AutoText, which treats text that looks like markup, such as
        // a <b> tag, as rich text.
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
    }
}

TEST_F(WindowLayout, WindowIsFixedAt460AndAsHighAsItsContent) {
    auto d = built(client("Velmora", "https://example.invalid/r"));
    QWidget* window = d->window.get();

    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(utf8(window->windowTitle()), "Velmora");
    EXPECT_EQ(window->width(), 460);
    EXPECT_EQ(window->minimumSize(), window->maximumSize()) << "the window must not be resizable";
    EXPECT_FALSE(window->windowFlags().testFlag(Qt::WindowMaximizeButtonHint));
    EXPECT_TRUE(window->windowFlags().testFlag(Qt::WindowMinimizeButtonHint));
    EXPECT_TRUE(window->windowFlags().testFlag(Qt::WindowCloseButtonHint));

    const std::vector<QRect> views = stackedGeometries(window);
    // Eleven non-spacer items; the top margin is 20, and the bottom margin is measured as height −
    // 1 − bottom() because QRect::bottom() is inclusive.
    ASSERT_EQ(views.size(), 11U);
    EXPECT_EQ(views.front().top(), 20);
    EXPECT_EQ(window->height() - 1 - views.back().bottom(), 20) << "bottom margin";
    for (const QRect& view : views) EXPECT_EQ(view.left(), 24);

    // Gaps between the stacked views: 4 after the status row, 14 after the explanation.
    std::vector<int> gaps;
    // QRect::bottom() is top + height − 1, hence the extra − 1: rows at 20..39 and 50..69 give a
    // gap of 10.
    for (size_t i = 1; i < views.size(); ++i) gaps.push_back(views[i].top() - views[i - 1].bottom() - 1);
    EXPECT_EQ(gaps, (std::vector<int>{10, 4, 14, 10, 10, 10, 10, 10, 10, 10}));

    // The four values line up one column, after the 110-pixel titles.
    for (QLabel* value : {d->ipValue, d->hostValue, d->sshValue, d->checkedValue}) {
        // The left margin of 24, the title column of 110 and a spacing of 8 put every value at x =
        // 142.
        EXPECT_EQ(value->mapTo(window, QPoint(0, 0)).x(), 24 + 110 + 8);
    }
}

TEST_F(WindowLayout, FontsColoursAndSelectability) {
    auto d = built(client("Velmora"));
    QWidget* window = d->window.get();
    QLabel* title = labelWithText(window, "Velmora");
    QLabel* footnote = nullptr;
    for (QLabel* label : window->findChildren<QLabel*>()) {
        // Matched by prefix because the full footnote embeds the product name; the last match is
        // kept.
        if (label->text().startsWith(QString::fromUtf8("這台電腦"))) footnote = label;
    }
    ASSERT_NE(title, nullptr);
    ASSERT_NE(footnote, nullptr);
    std::vector<QLabel*> rowTitles;
    for (const char* text : {"IP 位址", "電腦名稱", "遠端登入", "最後檢查"}) {
        rowTitles.push_back(labelWithText(window, text));
        ASSERT_NE(rowTitles.back(), nullptr) << text;
    }

    struct Font {
        QWidget* widget;
        int pixels;
        QFont::Weight weight;
    };
    // Pixel sizes with weights; row titles are added at 13 normal and values at 14 medium, with
    // QFontInfo checking that the matched font, not just the request, is fixed-pitch.
    std::vector<Font> fonts = {{title, 18, QFont::Bold},          {d->dotLabel, 26, QFont::Normal},
                               {d->headlineLabel, 22, QFont::DemiBold}, {d->detailLabel, 12, QFont::Normal},
                               {d->feedbackLabel, 12, QFont::Normal},  {footnote, 11, QFont::Normal}};
    for (QLabel* rowTitle : rowTitles) fonts.push_back({rowTitle, 13, QFont::Normal});
    for (QLabel* value : {d->ipValue, d->hostValue, d->sshValue, d->checkedValue}) {
        fonts.push_back({value, 14, QFont::Medium});
        EXPECT_TRUE(QFontInfo(value->font()).fixedPitch()) << "values use the fixed-pitch font";
    }
    for (const Font& font : fonts) {
        EXPECT_EQ(font.widget->font().pixelSize(), font.pixels);
        EXPECT_EQ(font.widget->font().weight(), font.weight) << font.pixels;
    }

    // Dimmed text: the window text colour at about half and a quarter of its opacity.
    const QColor text = window->palette().color(QPalette::WindowText);
    auto dimmed = [&](QWidget* widget, double opacity) {
        const QColor c = textColor(widget);
        // Masking with 0xFFFFFF compares only red, green and blue; alpha is checked separately
        // within 0.01, so the footnote at 0.26 counts as a quarter.
        EXPECT_EQ(c.rgb() & 0xFFFFFF, text.rgb() & 0xFFFFFF) << colorName(c);
        EXPECT_NEAR(c.alphaF(), opacity, 0.01) << colorName(c);
    };
    dimmed(d->detailLabel, 0.5);
    dimmed(d->feedbackLabel, 0.5);
    for (QLabel* rowTitle : rowTitles) dimmed(rowTitle, 0.5);
    dimmed(footnote, 0.26);

    // Values, the explanation and the footnote can be selected for copying; title, dot, headline,
    // feedback and row titles cannot.
    auto selectable = [](QLabel* label) { return label->textInteractionFlags().testFlag(Qt::TextSelectableByMouse); };
    for (QLabel* value : {d->ipValue, d->hostValue, d->sshValue, d->checkedValue, d->detailLabel, footnote}) {
        EXPECT_TRUE(selectable(value)) << utf8(value->text());
    }
    for (QLabel* label : {title, d->dotLabel, d->headlineLabel, d->feedbackLabel}) {
        EXPECT_FALSE(selectable(label)) << utf8(label->text());
    }
    for (QLabel* rowTitle : rowTitles) EXPECT_FALSE(selectable(rowTitle));

    // Paragraphs wrap at 400 pixels.
    for (QLabel* paragraph : {d->detailLabel, footnote}) {
        EXPECT_TRUE(paragraph->wordWrap());
        // Exactly 400 wide, so the wrap width does not depend on text length.
        EXPECT_EQ(paragraph->width(), 400);
    }
}

TEST_F(WindowLayout, ProductNameStandsInTitleHeadingAndTwiceInTheFootnote) {
    struct Case {
        bool withFile;
        std::string product;
    };
    // With a file, the product comes from the record; without one, the expected name is dedaru,
    // the same word as client()'s default product.
    for (const Case& c : {Case{true, "維修通"}, Case{false, "dedaru"}}) {
        std::unique_ptr<AppDelegate> d;
        if (c.withFile) {
            d = built(client(c.product));
        } else {
            // Set directly, bypassing delegateFor, which would write a record; the constructor
            // then finds no file.
            PUBLIC_INFO = dir.path() + "/no-such-file.json";
            d = std::make_unique<AppDelegate>();
            d->buildWindow();
        }
        QWidget* window = d->window.get();
        EXPECT_EQ(utf8(window->windowTitle()), c.product);
        EXPECT_NE(labelWithText(window, c.product), nullptr);
        // Exact text of both lines joined by a line feed, with the product in quotes once and
        // inside the removal shortcut's name once.
        const std::string footnote = "這台電腦已安裝「" + c.product + "」遠端維修服務。技師只能透過加密私有網路連入。\n" +
                                     "需要移除時,請使用桌面上的「點我兩下移除" + c.product + "」。";
        EXPECT_NE(labelWithText(window, footnote), nullptr) << c.product;
    }
}

TEST_F(WindowLayout, ReportButtonIsHiddenOnlyForAnEmptyReportUrl) {
    struct Case {
        std::string reportUrl;
        bool shown;
    };
    const std::vector<Case> cases = {
        {"", false}, {" ", true}, {"not a url", true}, {"https://example.invalid/report", true}};
    int heightWithout = 0;
    for (const Case& c : cases) {
        auto d = built(client("dedaru", c.reportUrl));
        EXPECT_EQ(d->reportButton->isVisible(), c.shown) << '"' << c.reportUrl << '"';
        EXPECT_TRUE(d->copyButton->isVisible());
        // Hidden, the button takes no room in its row.
        QRect used;
        for (QPushButton* button : d->window->findChildren<QPushButton*>()) {
            if (button->isVisible()) used |= button->geometry();
        }
        // All three buttons always exist; the union of the visible ones must equal their widths
        // plus 10 per gap, e.g. two visible buttons leave one gap of 10, so a hidden button leaves
        // no hole.
        const int visibleButtons = c.shown ? 3 : 2;
        EXPECT_EQ(static_cast<int>(d->window->findChildren<QPushButton*>().size()), 3);
        int widths = 0;
        for (QPushButton* button : d->window->findChildren<QPushButton*>()) {
            if (button->isVisible()) widths += button->width();
        }
        EXPECT_EQ(used.width(), widths + 10 * (visibleButtons - 1)) << '"' << c.reportUrl << '"';
        // The empty URL comes first in the table, so the shown cases compare against its height:
        // hiding the button must not change the window's height.
        if (!c.shown) {
            heightWithout = d->window->height();
        } else {
            EXPECT_EQ(d->window->height(), heightWithout);
        }
    }
}

}  // namespace
}  // namespace velm::test
