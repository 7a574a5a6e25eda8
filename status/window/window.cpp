// The one window: heading, status line, explanation, four values, buttons, feedback, footnote.
#include <algorithm>

#include <QFontMetrics>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMargins>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>
#include <QWidget>

#include "window/app_delegate.h"
#include "window/window_style.h"

namespace velm {

namespace {

constexpr QMargins MARGINS{SIDE_MARGIN, 20, SIDE_MARGIN, 20};
constexpr int LINE_WIDTH = WINDOW_WIDTH - 2 * SIDE_MARGIN;
constexpr int ROW_TITLE_WIDTH = 110;
constexpr int SPACING = 10;
// How many lines of the heading and of the footnote a product name may fill. A longer one
// is cut short with an ellipsis, so that a name of thousands of words cannot push the
// status and the buttons off the screen; the reports carry it whole.
constexpr int HEADING_NAME_LINES = 3;
constexpr int FOOTNOTE_NAME_LINES = 2;

// `name`, cut to about `lines` lines of `width` pixels in `font`.
QString shortened(const QString& name, const QFont& font, int width, int lines) {
    return QFontMetrics(font).elidedText(name, Qt::ElideRight, width * lines);
}

// The name as part of a longer text, isolated from it: a right-to-left override in the
// name must not turn the text after it around.
QString isolated(const QString& name) { return QChar(0x2068) + name + QChar(0x2069); }

QString footnoteText(const QString& product) {
    const QString name = isolated(product);
    return QString::fromUtf8("這台電腦已安裝「") + name +
           QString::fromUtf8("」遠端維修服務。技師只能透過加密私有網路連入。\n") +
           QString::fromUtf8("需要移除時,請使用桌面上的「點我兩下移除") + name + QString::fromUtf8("」。");
}

// A QHBoxLayout without margins: `widgets` from the left, `spacing` apart and centred
// vertically; a stretch takes the rest of the width.
QHBoxLayout* hBoxLayout(int spacing, std::initializer_list<QWidget*> widgets) {
    auto* layout = new QHBoxLayout;
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    for (QWidget* widget : widgets) layout->addWidget(widget, 0, Qt::AlignVCenter);
    layout->addStretch(1);
    return layout;
}

}  // namespace

QLayout* AppDelegate::row(const QString& title, QLabel* value) {
    QLabel* titleLabel = plainTextLabel(title);
    setTextColor(titleLabel, dimmedTextColor());
    titleLabel->setFont(defaultFont(13));
    titleLabel->setFixedWidth(ROW_TITLE_WIDTH);
    value->setFont(fixedFont(14, QFont::Medium));
    value->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return hBoxLayout(8, {titleLabel, value});
}

void AppDelegate::buildWindow() {
    const QString product = QString::fromStdString(info_.product);
    const QFont headingFont = defaultFont(18, QFont::Bold);
    const QFont footnoteFont = defaultFont(11);
    const QString heading = shortened(product, headingFont, LINE_WIDTH, HEADING_NAME_LINES);

    // A long name wraps rather than being cut at the window's edge.
    QLabel* titleLabel = paragraphLabel(heading, LINE_WIDTH);
    titleLabel->setTextInteractionFlags(Qt::NoTextInteraction);
    titleLabel->setObjectName(QStringLiteral("titleLabel"));
    titleLabel->setFont(headingFont);

    dotLabel_->setFont(defaultFont(26));
    headlineLabel_->setFont(defaultFont(22, QFont::DemiBold));
    QLayout* statusRow = hBoxLayout(8, {dotLabel_, headlineLabel_});

    detailLabel_->setFont(defaultFont(12));
    setTextColor(detailLabel_, dimmedTextColor());

    auto* separator = new QFrame;
    separator->setFrameShape(QFrame::HLine);
    separator->setFrameShadow(QFrame::Sunken);
    separator->setFixedWidth(LINE_WIDTH);

    connect(copyButton_, &QPushButton::clicked, this, &AppDelegate::copyReport);
    connect(reportButton_, &QPushButton::clicked, this, &AppDelegate::sendReport);
    auto* refreshButton = new QPushButton(QString::fromUtf8("重新整理"));
    refreshButton->setObjectName(QStringLiteral("refreshButton"));
    connect(refreshButton, &QPushButton::clicked, this, &AppDelegate::manualRefresh);
    for (QPushButton* button : {refreshButton, copyButton_, reportButton_}) button->setAutoDefault(false);
    QLayout* buttonRow = hBoxLayout(10, {refreshButton, copyButton_, reportButton_});

    feedbackLabel_->setFont(defaultFont(12));
    setTextColor(feedbackLabel_, dimmedTextColor());

    QLabel* footnote =
        paragraphLabel(footnoteText(shortened(product, footnoteFont, WRAP_WIDTH, FOOTNOTE_NAME_LINES)), WRAP_WIDTH);
    footnote->setObjectName(QStringLiteral("footnoteLabel"));
    footnote->setFont(footnoteFont);
    setTextColor(footnote, faintTextColor());

    window_->setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                            Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    auto* layout = new QVBoxLayout(window_.get());
    layout->setContentsMargins(MARGINS);
    // Every gap is a spacer of its own, SPACING high but for two: the explanation sits 4 below
    // the status row it belongs to, and the separator 14 below the explanation.
    layout->setSpacing(0);
    layout->addWidget(titleLabel, 0, Qt::AlignLeft);
    layout->addSpacing(SPACING);
    layout->addLayout(statusRow);
    layout->addSpacing(4);
    layout->addWidget(detailLabel_, 0, Qt::AlignLeft);
    layout->addSpacing(14);
    layout->addWidget(separator, 0, Qt::AlignLeft);
    layout->addSpacing(SPACING);
    layout->addLayout(row(QString::fromUtf8("IP 位址"), ipValue_));
    layout->addSpacing(SPACING);
    layout->addLayout(row(QString::fromUtf8("電腦名稱"), hostValue_));
    layout->addSpacing(SPACING);
    layout->addLayout(row(QString::fromUtf8("遠端登入"), sshValue_));
    layout->addSpacing(SPACING);
    layout->addLayout(row(QString::fromUtf8("最後檢查"), checkedValue_));
    layout->addSpacing(SPACING);
    layout->addLayout(buttonRow);
    layout->addSpacing(SPACING);
    layout->addWidget(feedbackLabel_, 0, Qt::AlignLeft);
    layout->addSpacing(SPACING);
    layout->addWidget(footnote, 0, Qt::AlignLeft);
    // Hidden, it takes no room in the button row; nothing shows it again later.
    reportButton_->setVisible(!info_.reportUrl.empty());
    window_->setWindowTitle(heading);
    window_->setFixedWidth(WINDOW_WIDTH);
    built_ = true;
    fitWindow();

    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect room = screen->availableGeometry();
        QRect placed = window_->rect();
        placed.moveCenter(room.center());
        window_->move(placed.left(), std::max(placed.top(), room.top()));
    }
    window_->show();
    window_->raise();
    window_->activateWindow();
}

void AppDelegate::fitWindow() {
    QLayout* layout = window_->layout();
    int height = layout->hasHeightForWidth() ? layout->totalHeightForWidth(WINDOW_WIDTH)
                                             : layout->totalSizeHint().height();
    // Never taller than the screen, whatever the texts: the status and the buttons stay in view.
    if (const QScreen* screen = window_->screen()) {
        const int frame = window_->frameGeometry().height() - window_->height();
        height = std::min(height, screen->availableGeometry().height() - frame);
    }
    if (height != window_->height() || window_->minimumHeight() != window_->maximumHeight()) {
        window_->setFixedHeight(height);
    }
}

}  // namespace velm
