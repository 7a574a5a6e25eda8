// The window as built: initial texts, layout, fonts, colours, selectability, the report button.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QFontInfo>
#include <QGuiApplication>
#include <QScreen>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QWidget>

#include "window/window_style.h"
#include "window_fixture.h"

namespace velm::test {
namespace {

// toStdString yields UTF-8, so comparing against the UTF-8 literals in these tests is byte-exact.
std::string utf8(const QString& text) { return text.toStdString(); }

class WindowLayout : public ::testing::Test {
protected:
    void SetUp() override { useOffscreenApp(); }

    // Writes the record into this test's directory and builds the window. The layout checks rely
    // on the window being built and shown.
    std::unique_ptr<AppDelegate> built(const ClientInfo& info) {
        auto delegate = delegateFor(info, dir);
        delegate->buildWindow();
        return delegate;
    }

    // A label of the window, found by its text.
    static QLabel* labelWithText(QWidget* window, const std::string& text) {
        // Matches the whole text exactly and returns the first match. Callers assert on the null
        // result when there is none.
        for (QLabel* label : window->findChildren<QLabel*>()) {
            if (utf8(label->text()) == text) return label;
        }
        return nullptr;
    }

    // Top and bottom of each widget or row of the window's layout, spacers left out.
    static std::vector<QRect> stackedGeometries(QWidget* window) {
        std::vector<QRect> views;
        QLayout* stack = window->layout();
        for (int i = 0; i < stack->count(); ++i) {
            QLayoutItem* item = stack->itemAt(i);
            // Only spacers are skipped, so each widget or nested row counts once. Both the 11
            // expected items and the ten gaps depend on this.
            if (item->spacerItem() == nullptr) views.push_back(item->geometry());
        }
        return views;
    }

    // Each test gets its own directory, so every case writes a fresh client-info.json.
    TempDir dir;
};

TEST_F(WindowLayout, ControlsStartWithTheirInitialTexts) {
    const ClientInfo info = client("Velmora", "https://example.invalid/r");
    auto d = delegateFor(info, dir);

    // With no window built, the record and the default snapshot are already in place, but there is
    // no window and no refresh timer yet.
    EXPECT_EQ(d->window(), nullptr);
    EXPECT_EQ(refreshTimer(*d), nullptr);
    EXPECT_EQ(d->info().product, "Velmora");
    EXPECT_EQ(d->info().reportUrl, "https://example.invalid/r");
    EXPECT_EQ(d->snap().overall, Overall::bad);
    EXPECT_EQ(d->snap().headline, "無法連線");
    EXPECT_EQ(d->snap().source, "none");

    d->buildWindow();
    // The built window shows the "checking" headline, not the default snapshot's headline, so its
    // initial texts do not come from snap().
    EXPECT_EQ(utf8(label(*d, "dotLabel")->text()), "\u25CF");
    EXPECT_EQ(utf8(label(*d, "headlineLabel")->text()), "檢查中\u2026");
    EXPECT_EQ(utf8(label(*d, "detailLabel")->text()), "");
    for (QLabel* value : values(*d)) EXPECT_EQ(utf8(value->text()), "\u2014");
    EXPECT_EQ(utf8(label(*d, "feedbackLabel")->text()), "");
    EXPECT_EQ(utf8(button(*d, "reportButton")->text()), "回報給技師");
    EXPECT_EQ(utf8(button(*d, "copyButton")->text()), "複製回報資訊");
    EXPECT_TRUE(button(*d, "reportButton")->isEnabled());

    // Names and headlines come from outside; none of them may be taken for markup.
    for (QLabel* text : d->window()->findChildren<QLabel*>()) {
        // The object name is streamed so that a failure names the offending label.
        EXPECT_EQ(text->textFormat(), Qt::PlainText) << utf8(text->objectName());
    }
}

TEST_F(WindowLayout, WindowIsFixedAt460AndAsHighAsItsContent) {
    auto d = built(client("Velmora", "https://example.invalid/r"));
    QWidget* window = d->window();

    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(utf8(window->windowTitle()), "Velmora");
    EXPECT_EQ(window->width(), 460);
    // Equal minimum and maximum sizes pin the window to one size.
    EXPECT_EQ(window->minimumSize(), window->maximumSize()) << "the window must not be resizable";
    EXPECT_FALSE(window->windowFlags().testFlag(Qt::WindowMaximizeButtonHint));
    EXPECT_TRUE(window->windowFlags().testFlag(Qt::WindowMinimizeButtonHint));
    EXPECT_TRUE(window->windowFlags().testFlag(Qt::WindowCloseButtonHint));

    const std::vector<QRect> views = stackedGeometries(window);
    // Counts the non-spacer items of the top layout. A row of several widgets counts as one item.
    ASSERT_EQ(views.size(), 11U);
    EXPECT_EQ(views.front().top(), 20);
    // QRect::bottom() is top + height - 1, hence the extra 1. For example, a height of 500 and a
    // last bottom of 479 give 500 - 1 - 479 = 20.
    EXPECT_EQ(window->height() - 1 - views.back().bottom(), 20) << "bottom margin";
    for (const QRect& view : views) EXPECT_EQ(view.left(), 24);

    // Gaps between the widgets and rows: 4 after the status row, 14 after the explanation.
    std::vector<int> gaps;
    // The same off-by-one applies here: one item ending at y 49 and the next starting at 60 leave
    // 60 - 49 - 1 = 10 free pixels.
    for (size_t i = 1; i < views.size(); ++i) gaps.push_back(views[i].top() - views[i - 1].bottom() - 1);
    EXPECT_EQ(gaps, (std::vector<int>{10, 4, 14, 10, 10, 10, 10, 10, 10, 10}));

    // The four values line up one column, after the 110-pixel titles.
    for (QLabel* value : values(*d)) {
        // 24 (left margin) + 110 (title column) + 8 (spacing) puts each value at x 142 in window
        // coordinates.
        EXPECT_EQ(value->mapTo(window, QPoint(0, 0)).x(), 24 + 110 + 8);
    }
}

TEST_F(WindowLayout, FontsColoursAndSelectability) {
    auto d = built(client("Velmora"));
    QWidget* window = d->window();
    QLabel* title = labelWithText(window, "Velmora");
    QLabel* footnote = nullptr;
    for (QLabel* label : window->findChildren<QLabel*>()) {
        // The footnote is found by its opening words because the rest of its text holds the
        // product name.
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
    // pixelSize() is -1 for a font sized in points, so these rows also check that each font is set
    // in pixels.
    std::vector<Font> fonts = {{title, 18, QFont::Bold},          {label(*d, "dotLabel"), 26, QFont::Normal},
                               {label(*d, "headlineLabel"), 22, QFont::DemiBold}, {label(*d, "detailLabel"), 12, QFont::Normal},
                               {label(*d, "feedbackLabel"), 12, QFont::Normal},  {footnote, 11, QFont::Normal}};
    for (QLabel* rowTitle : rowTitles) fonts.push_back({rowTitle, 13, QFont::Normal});
    for (QLabel* value : values(*d)) {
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
        // Masking with 0xFFFFFF drops the alpha byte of the QRgb, so only the hue is compared here
        // and the opacity is checked separately below.
        EXPECT_EQ(c.rgb() & 0xFFFFFF, text.rgb() & 0xFFFFFF) << colorName(c);
        EXPECT_NEAR(c.alphaF(), opacity, 0.01) << colorName(c);
    };
    dimmed(label(*d, "detailLabel"), 0.5);
    dimmed(label(*d, "feedbackLabel"), 0.5);
    for (QLabel* rowTitle : rowTitles) dimmed(rowTitle, 0.5);
    dimmed(footnote, 0.26);

    // Only mouse selection is tested. Keyboard interaction flags are not checked.
    auto selectable = [](QLabel* label) { return label->textInteractionFlags().testFlag(Qt::TextSelectableByMouse); };
    for (QLabel* value : {label(*d, "ipValue"), label(*d, "hostValue"), label(*d, "sshValue"), label(*d, "checkedValue"), label(*d, "detailLabel"), footnote}) {
        EXPECT_TRUE(selectable(value)) << utf8(value->text());
    }
    for (QLabel* fixed : {title, label(*d, "dotLabel"), label(*d, "headlineLabel"), label(*d, "feedbackLabel")}) {
        EXPECT_FALSE(selectable(fixed)) << utf8(fixed->text());
    }
    for (QLabel* rowTitle : rowTitles) EXPECT_FALSE(selectable(rowTitle));

    // Paragraphs wrap at 400 pixels.
    for (QLabel* paragraph : {label(*d, "detailLabel"), footnote}) {
        EXPECT_TRUE(paragraph->wordWrap());
        EXPECT_EQ(paragraph->width(), 400);
    }
}

TEST_F(WindowLayout, ProductNameStandsInTitleHeadingAndTwiceInTheFootnote) {
    struct Case {
        bool withFile;
        std::string product;
    };
    // The second case has no record file at all, and the window is expected to show "dedaru" in
    // its place.
    for (const Case& c : {Case{true, "維修通"}, Case{false, "dedaru"}}) {
        std::unique_ptr<AppDelegate> d;
        if (c.withFile) {
            d = built(client(c.product));
        } else {
            // The path lies inside the test directory but was never written, so the delegate
            // starts without a record.
            PUBLIC_INFO = dir.path() + "/no-such-file.json";
            d = std::make_unique<AppDelegate>();
            d->buildWindow();
        }
        QWidget* window = d->window();
        EXPECT_EQ(utf8(window->windowTitle()), c.product);
        EXPECT_NE(labelWithText(window, c.product), nullptr);
        // The name is isolated from the text around it (U+2068 ... U+2069).
        const std::string name = "\u2068" + c.product + "\u2069";
        // Both mentions of the name are isolated, and the two sentences are split by a newline.
        // The whole label text must match exactly.
        const std::string footnote = "這台電腦已安裝「" + name + "」遠端維修服務。技師只能透過加密私有網路連入。\n" +
                                     "需要移除時,請使用桌面上的「點我兩下移除" + name + "」。";
        EXPECT_NE(labelWithText(window, footnote), nullptr) << c.product;
    }
}

TEST_F(WindowLayout, ReportButtonIsHiddenOnlyForAnEmptyReportUrl) {
    struct Case {
        std::string reportUrl;
        bool shown;
    };
    // Only the empty string hides the button. A blank or unparsable URL still shows it, so there
    // is no trimming or URL check at this point.
    const std::vector<Case> cases = {
        {"", false}, {" ", true}, {"not a url", true}, {"https://example.invalid/report", true}};
    // The empty-URL case comes first and records the height. Every later case must match it, which
    // shows that showing the button never adds height.
    int heightWithout = 0;
    for (const Case& c : cases) {
        auto d = built(client("dedaru", c.reportUrl));
        EXPECT_EQ(button(*d, "reportButton")->isVisible(), c.shown) << '"' << c.reportUrl << '"';
        EXPECT_TRUE(button(*d, "copyButton")->isVisible());
        // Hidden, the button takes no room in its row.
        QRect used;
        for (QPushButton* button : d->window()->findChildren<QPushButton*>()) {
            // Unites the rectangles of the visible buttons to get the span the row occupies.
            if (button->isVisible()) used |= button->geometry();
        }
        const int visibleButtons = c.shown ? 3 : 2;
        // All three buttons exist whether or not the report button is shown. Hiding does not
        // delete it.
        EXPECT_EQ(static_cast<int>(d->window()->findChildren<QPushButton*>().size()), 3);
        int widths = 0;
        for (QPushButton* button : d->window()->findChildren<QPushButton*>()) {
            if (button->isVisible()) widths += button->width();
        }
        // The span must equal the visible widths plus 10 pixels between neighbours. For example,
        // three buttons of 120 pixels give 360 + 2 × 10 = 380, and a hidden button leaves no gap.
        EXPECT_EQ(used.width(), widths + 10 * (visibleButtons - 1)) << '"' << c.reportUrl << '"';
        if (!c.shown) {
            heightWithout = d->window()->height();
        } else {
            EXPECT_EQ(d->window()->height(), heightWithout);
        }
    }
}

// What the window shows in each state of the status table, the initial texts first.
std::vector<Snapshot> everyState() {
    // Seven headline and detail pairs. The last headline is the one the default snapshot carries.
    const std::vector<std::pair<std::string, std::string>> texts = {
        {"可以連線", "維修連線服務運作正常,技師可以連入。"},
        {"連線異常", "服務運作中,但目前未連上維修網路(請確認這台電腦可以上網)。"},
        {"尚未加入維修網路", "服務尚未登入。請聯絡技師重新安裝或啟用。"},
        {"服務已停止", "維修連線服務目前是停止狀態。請聯絡技師。"},
        {"狀態不明(NeedsMachineAuth)", "無法確認連線狀態,請把此畫面回報給技師。"},
        {"應可連線(未完全確認)", "已取得維修網路位址,但無法向服務確認線上狀態。可先把 IP 回報給技師測試。"},
        {"無法連線", "找不到維修連線服務(未安裝或已停止)。請聯絡技師。"},
    };
    std::vector<Snapshot> states;
    for (const auto& [headline, detail] : texts) {
        Snapshot snap;
        snap.headline = headline;
        snap.detail = detail;
        // The same address and computer name are used in every state, so only the headline and
        // detail change from state to state.
        snap.ip = "100.101.102.103";
        snap.computer = "櫃台電腦";
        states.push_back(snap);
    }
    return states;
}

// Each label of the window has the room its text needs at the width it got, inside the window.
void expectEveryTextFits(QWidget* window, const std::string& when) {
    // Makes the layout recompute its geometry now, so the sizes read below reflect the text just
    // applied.
    window->layout()->activate();
    for (QLabel* label : window->findChildren<QLabel*>()) {
        // Hidden and empty labels need no room, such as the report button's neighbours when it is
        // hidden or the feedback line before any action.
        if (!label->isVisibleTo(window) || label->text().isEmpty()) continue;
        const std::string what = when + ", " + utf8(label->objectName()) + " \"" + utf8(label->text().left(40)) + '"';
        // A wrapping label needs the height its text takes at its current width. Any other label
        // needs its size hint.
        const int needed = label->wordWrap() ? label->heightForWidth(label->width()) : label->sizeHint().height();
        EXPECT_GE(label->height(), needed) << what;
        if (!label->wordWrap()) {
            EXPECT_GE(label->width(), label->sizeHint().width()) << what;
        }
        // Maps into window coordinates, so containment is tested against the window's own
        // rectangle.
        const QRect inWindow(label->mapTo(window, QPoint(0, 0)), label->size());
        EXPECT_TRUE(window->rect().contains(inWindow)) << what << " lies outside the window";
    }
}

TEST_F(WindowLayout, EveryLabelHasRoomForItsWholeTextInEveryState) {
    // The long name checks that a heading too wide for the fixed width still leaves every other
    // label its room.
    for (const std::string product : {"RepairDesk", "Velmora Remote Repair and Maintenance Service for Small Offices"}) {
        auto d = built(client(product, "https://example.invalid/r"));
        expectEveryTextFits(d->window(), product + ", before the first check");
        for (const Snapshot& state : everyState()) {
            d->apply(state);
            expectEveryTextFits(d->window(), product + ", " + state.headline);
        }
        d->copyReport();  // the longest feedback line
        expectEveryTextFits(d->window(), product + ", copied");
    }
}

TEST_F(WindowLayout, NameOfThousandsOfWordsLeavesTheStatusAndButtonsOnScreen) {
    std::string product;
    // 3000 repetitions of "Word " make a 15000-character name.
    for (int i = 0; i < 3000; ++i) product += "Word ";
    auto d = built(client(product, "https://example.invalid/r"));
    d->apply(everyState().front());
    QWidget* window = d->window();
    // availableGeometry leaves out the screen areas held by panels, so the window must fit the
    // usable space.
    const QRect room = window->screen()->availableGeometry();
    EXPECT_TRUE(room.contains(window->geometry())) << "window at " << window->y() << ", " << window->height()
                                                   << " high, on a screen " << room.height() << " high";
    std::vector<QWidget*> needed = {label(*d, "dotLabel"), label(*d, "headlineLabel"),
                                    button(*d, "refreshButton"), button(*d, "copyButton"), button(*d, "reportButton")};
    for (QLabel* value : values(*d)) needed.push_back(value);
    for (QWidget* widget : needed) {
        EXPECT_TRUE(widget->isVisible()) << utf8(widget->objectName());
        EXPECT_TRUE(window->rect().contains(QRect(widget->mapTo(window, QPoint(0, 0)), widget->size())))
            << utf8(widget->objectName());
    }
    expectEveryTextFits(window, "3000 words");
    EXPECT_EQ(d->info().product, product) << "only the window shortens the name";
}

TEST_F(WindowLayout, NameIsIsolatedWhereItStandsInsideTheFootnote) {
    const std::string product = "Care\u202Ekcolb";  // an unterminated right-to-left override
    auto d = built(client(product));
    EXPECT_EQ(utf8(d->window()->windowTitle()), product);
    EXPECT_EQ(utf8(label(*d, "titleLabel")->text()), product) << "alone in the heading, it needs no isolation";
    const std::string footnote = utf8(label(*d, "footnoteLabel")->text());
    const std::string isolated = "\u2068" + product + "\u2069";
    const size_t first = footnote.find(isolated);
    ASSERT_NE(first, std::string::npos) << footnote;
    // Searching again past the first match proves that the isolated name occurs twice.
    EXPECT_NE(footnote.find(isolated, first + isolated.size()), std::string::npos) << footnote;

    // The report text carries the name as it is (the JSON has no product name).
    d->copyReport();
    // copyReport puts the report on the application clipboard, which the offscreen platform also
    // provides.
    const std::string text = utf8(QGuiApplication::clipboard()->text());
    EXPECT_NE(text.find(product), std::string::npos) << text;
    // No U+2068 may appear in the report, so the isolation belongs to the footnote only.
    EXPECT_EQ(text.find("\u2068"), std::string::npos) << text;
}

}  // namespace
}  // namespace velm::test
