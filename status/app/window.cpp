// The one window: heading, status line, explanation, four values, buttons, feedback, footnote.
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMargins>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>
#include <QWidget>

#include "app_delegate.h"
#include "window_style.h"

namespace velm {

namespace {

// The window's fixed width; the separator is this minus both side insets, 460 − 24 − 24 = 412
// points wide.
constexpr int CONTENT_WIDTH = 460;
constexpr QMargins INSETS{24, 20, 24, 20};
// Fixed width of the explanation and the footnote, so their text wraps inside the 412-point
// content area.
constexpr int WRAP_WIDTH = 400;
// Every value row gives its title this width, so the four values start in one column.
constexpr int ROW_TITLE_WIDTH = 110;
constexpr int SPACING = 10;

// The product name appears twice: once in the installed-service sentence and once in the name of
// the desktop item used for removal.
QString footnoteText(const QString& product) {
    return QString::fromUtf8("這台電腦已安裝「") + product +
           QString::fromUtf8("」遠端維修服務。技師只能透過加密私有網路連入。\n") +
           QString::fromUtf8("需要移除時,請使用桌面上的「點我兩下移除") + product + QString::fromUtf8("」。");
}

// The trailing stretch keeps the views packed at the left instead of spread over the row; each
// view is centred vertically, so the larger dot lines up with the headline.
QHBoxLayout* horizontalStack(int spacing, std::initializer_list<QWidget*> views) {
    auto* stack = new QHBoxLayout;
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(spacing);
    for (QWidget* view : views) stack->addWidget(view, 0, Qt::AlignVCenter);
    stack->addStretch(1);
    return stack;
}

// A vertical stack whose gaps default to SPACING and can be set per view.
class MainStack {
public:
    // The layout's own spacing is zero, so gap() alone decides every gap between items.
    explicit MainStack(QWidget* owner) : layout_(new QVBoxLayout(owner)) {
        layout_->setContentsMargins(INSETS);
        layout_->setSpacing(0);
    }
    MainStack& add(QWidget* view) {
        gap();
        layout_->addWidget(view, 0, Qt::AlignLeft);
        return *this;
    }
    MainStack& add(QLayout* row) {
        gap();
        layout_->addLayout(row);
        return *this;
    }
    // The gap after the view added last, instead of SPACING.
    MainStack& spacingAfter(int points) {
        nextGap_ = points;
        return *this;
    }
    QVBoxLayout* layout() const { return layout_; }

private:
    // No gap goes before the first item, so nothing sits above the title but the top inset.
    // Resetting to SPACING makes spacingAfter affect one gap only: in buildWindow the status row
    // is followed by 4, the detail by 14, and every other item by 10.
    void gap() {
        if (layout_->count() > 0) layout_->addSpacing(nextGap_);
        nextGap_ = SPACING;
    }
    QVBoxLayout* layout_;
    int nextGap_ = SPACING;
};

}  // namespace

// The value is made selectable by mouse so its text can be copied from the window.
QLayout* AppDelegate::row(const QString& title, QLabel* value) {
    QLabel* titleLabel = labelWithString(title);
    setTextColor(titleLabel, secondaryLabelColor());
    titleLabel->setFont(systemFont(13));
    titleLabel->setFixedWidth(ROW_TITLE_WIDTH);
    value->setFont(monospacedSystemFont(14, QFont::Medium));
    value->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return horizontalStack(8, {titleLabel, value});
}

// Lays out the labels and buttons held by the delegate in one fixed-width window, wires the three
// buttons, then sizes, centres and shows the window.
void AppDelegate::buildWindow() {
    const QString product = QString::fromStdString(info.product);

    QLabel* titleLabel = labelWithString(product);
    titleLabel->setFont(systemFont(18, QFont::Bold));

    dotLabel->setFont(systemFont(26));
    headlineLabel->setFont(systemFont(22, QFont::DemiBold));
    QLayout* statusRow = horizontalStack(8, {dotLabel, headlineLabel});

    detailLabel->setFont(systemFont(12));
    setTextColor(detailLabel, secondaryLabelColor());
    detailLabel->setFixedWidth(WRAP_WIDTH);

    auto* separator = new QFrame;
    separator->setFrameShape(QFrame::HLine);
    separator->setFrameShadow(QFrame::Sunken);
    separator->setFixedWidth(CONTENT_WIDTH - INSETS.left() - INSETS.right());

    connect(copyButton, &QPushButton::clicked, this, &AppDelegate::copyReport);
    connect(reportButton, &QPushButton::clicked, this, &AppDelegate::sendReport);
    auto* refreshButton = new QPushButton(QString::fromUtf8("重新整理"));
    connect(refreshButton, &QPushButton::clicked, this, &AppDelegate::manualRefresh);
    // Auto-default is turned off on all three buttons, so none of them takes the default-button
    // role.
    for (QPushButton* button : {refreshButton, copyButton, reportButton}) button->setAutoDefault(false);
    QLayout* buttonRow = horizontalStack(10, {refreshButton, copyButton, reportButton});

    feedbackLabel->setFont(systemFont(12));
    setTextColor(feedbackLabel, secondaryLabelColor());

    QLabel* footnote = wrappingLabelWithString(footnoteText(product));
    footnote->setFont(systemFont(11));
    setTextColor(footnote, tertiaryLabelColor());
    footnote->setFixedWidth(WRAP_WIDTH);

    // With CustomizeWindowHint, only the listed hints are used: title, system menu, minimize and
    // close, and no maximize. The window has no parent and is owned through this pointer.
    window = std::make_unique<QWidget>(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                                                    Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                                                    Qt::WindowCloseButtonHint);
    // The QVBoxLayout is installed on the window when MainStack is built, so the layout outlives
    // this temporary chain.
    MainStack(window.get())
        .add(titleLabel)
        .add(statusRow)
        .spacingAfter(4)
        .add(detailLabel)
        .spacingAfter(14)
        .add(separator)
        .add(row(QString::fromUtf8("IP 位址"), ipValue))
        .add(row(QString::fromUtf8("電腦名稱"), hostValue))
        .add(row(QString::fromUtf8("遠端登入"), sshValue))
        .add(row(QString::fromUtf8("最後檢查"), checkedValue))
        .add(buttonRow)
        .add(feedbackLabel)
        .add(footnote);
    // Hidden, it takes no room in the button row; nothing shows it again later.
    reportButton->setVisible(!info.reportUrl.empty());
    window->setWindowTitle(product);
    // The width is fixed before fitWindow, which computes the height for exactly this width.
    window->setFixedWidth(CONTENT_WIDTH);
    fitWindow();

    // Centres the window in the primary screen's available area; without a primary screen, the
    // window keeps its default position.
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        window->move(screen->availableGeometry().center() - window->rect().center());
    }
    window->show();
    window->raise();
    window->activateWindow();
}

// Wrapping labels make the layout's height depend on its width, so the height is asked for at 460
// when possible, else taken from the size hint. setFixedHeight runs only when the height differs
// or the height is not yet fixed (minimum ≠ maximum), so an unchanged layout causes no resize.
void AppDelegate::fitWindow() {
    QLayout* layout = window->layout();
    const int height = layout->hasHeightForWidth() ? layout->totalHeightForWidth(CONTENT_WIDTH)
                                                   : layout->totalSizeHint().height();
    if (height != window->height() || window->minimumHeight() != window->maximumHeight()) {
        window->setFixedHeight(height);
    }
}

}  // namespace velm
