/*
 * Draws the title strip, fills the log pane and builds a task view's frame. addViewFrame nests a
 * widget-mode main window inside the view, so the log pane can sit in a movable, floatable dock
 * below a central area that holds the title strip over the results list and progress strip. It
 * returns the new widgets for the caller to drive. The title strip repaints and renames itself for
 * accessibility on each title or status change, and the log pane turns styled entries into
 * coloured, weighted paragraphs.
 */
#include "views/TaskFrame.h"

#include <QDockWidget>
#include <QMainWindow>
#include <QPainter>
#include <QScrollBar>
#include <QTextBlockFormat>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QVBoxLayout>

#include "text/TextIds.h"
#include "text/Texts.h"
#include "views/ProgressStrip.h"

namespace tdv {

namespace {

const QColor kStripBackground(255, 250, 205);
const QColor kStripLine(214, 214, 214);
const QColor kTitleColour(84, 84, 84);
const QColor kOperationColour(40, 40, 40);
const QColor kErrorColour(255, 0, 0);
const QColor kPaneBackground(233, 233, 233);

} // namespace

CTitleStrip::CTitleStrip(QWidget* parent) : QWidget(parent) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void CTitleStrip::setTitle(const QString& title) {
    m_title = title;
    updateAccessibleName();
}

void CTitleStrip::setStatus(const QString& status) {
    m_status = status;
    updateAccessibleName();
}

void CTitleStrip::updateAccessibleName() {
    // Title and status are joined by two spaces. update() queues a repaint so paintEvent shows the
    // new text.
    setAccessibleName(m_status.isEmpty() ? m_title : m_title + QStringLiteral("  ") + m_status);
    update();
}

QSize CTitleStrip::sizeHint() const {
    // The height is the font's line height plus 14, but never below 34: a 16 px line gives 34, a
    // 24 px line gives 38.
    return {300, std::max(34, fontMetrics().height() + 14)};
}

QSize CTitleStrip::minimumSizeHint() const {
    // A zero minimum width lets the window narrow freely; paintEvent elides the texts instead.
    return {0, sizeHint().height()};
}

void CTitleStrip::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    painter.fillRect(rect(), kStripBackground);
    painter.setPen(kStripLine);
    painter.drawLine(0, 0, width(), 0);
    // The lower rule sits 3 px above the bottom, and the text areas (y 1, height minus 4) stay
    // between the two rules.
    painter.drawLine(0, height() - 3, width(), height() - 3);

    QFont bold = font();
    bold.setBold(true);
    const QFontMetrics boldMetrics(bold);
    const int left = 20;
    // There is a 20 px left margin and a 10 px right one, clamped to 0 when the strip is very
    // narrow.
    const int available = std::max(0, width() - left - 10);
    const QString title = boldMetrics.elidedText(m_title, Qt::ElideRight, available);
    const QRect area(left, 1, available, height() - 4);
    painter.setFont(bold);
    painter.setPen(kTitleColour);
    painter.drawText(area, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, title);
    // The status starts 10 px after the elided title's drawn width, so a short title pulls it
    // left. When the title fills the strip, statusWidth clamps to 0 and no status shows.
    const int statusLeft = left + boldMetrics.horizontalAdvance(title) + 10;
    const int statusWidth = std::max(0, width() - statusLeft - 10);
    painter.setFont(font());
    painter.setPen(Qt::black);
    painter.drawText(QRect(statusLeft, 1, statusWidth, height() - 4),
                     Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine,
                     fontMetrics().elidedText(m_status, Qt::ElideRight, statusWidth));
}

CLogPane::CLogPane(QWidget* parent) : QTextEdit(parent) {
    setReadOnly(true);
    setUndoRedoEnabled(false);
    document()->setMaximumBlockCount(kLineLimit);
    QPalette colours = palette();
    colours.setColor(QPalette::Base, kPaneBackground);
    colours.setColor(QPalette::Text, Qt::black);
    setPalette(colours);
}

QSize CLogPane::sizeHint() const {
    // The height scales with dpi but never below the 96 dpi base: at 144 dpi, 80*144/96 = 120; at
    // 72 dpi it stays 80.
    return {QTextEdit::sizeHint().width(), kInitialHeight * std::max(96, logicalDpiY()) / 96};
}

QColor CLogPane::colourOf(LogStyle style) {
    switch (style) {
    case LogStyle::OperationHead:
    case LogStyle::Outcome:
        return kOperationColour;
    case LogStyle::Error:
        return kErrorColour;
    // Every other style, Emphasised included, is black; Emphasised differs only by being bold.
    default:
        return Qt::black;
    }
}

bool CLogPane::isBold(LogStyle style) {
    return style == LogStyle::OperationHead || style == LogStyle::Outcome ||
           style == LogStyle::Emphasised || style == LogStyle::Error;
}

void CLogPane::appendEntry(const QString& text, LogStyle style) {
    appendEntries({SEntry{text, style}});
}

void CLogPane::appendEntries(const std::vector<SEntry>& entries) {
    if (entries.empty()) {
        return;
    }
    // One cursor at the end inside one edit block, so the pane lays out once for the batch.
    QTextCursor cursor(document());
    cursor.movePosition(QTextCursor::End);
    cursor.beginEditBlock();
    for (const SEntry& entry : entries) {
        QTextCharFormat format;
        format.setFontWeight(isBold(entry.style) ? QFont::Bold : QFont::Normal);
        format.setForeground(colourOf(entry.style));
        QString shown = entry.text;
        // The first entry's line feed would leave an empty first line.
        if (document()->isEmpty() && shown.startsWith(QLatin1Char('\n'))) {
            shown.remove(0, 1);
        }
        // Line feeds make paragraphs, so the pane's limit counts lines.
        const QStringList lines = shown.split(QLatin1Char('\n'));
        for (qsizetype i = 0; i < lines.size(); ++i) {
            if (i > 0) {
                cursor.insertBlock();
            }
            cursor.insertText(lines[i], format);
        }
    }
    cursor.endEditBlock();
    // The scroll comes after endEditBlock, so the maximum already includes the new lines.
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
}

SViewFrame addViewFrame(QWidget& view, QVBoxLayout& layout, QWidget* list) {
    SViewFrame frame;
    // Docking needs a main window; each view has its own, so a tab's log stays with its tab.
    auto* dockHost = new QMainWindow(&view);
    // Qt::Widget makes the main window an embedded child instead of a top-level window.
    dockHost->setWindowFlags(Qt::Widget);
    dockHost->setObjectName(QStringLiteral("viewFrame"));
    dockHost->setDockOptions(QMainWindow::AnimatedDocks);

    auto* main = new QWidget(dockHost);
    auto* mainLayout = new QVBoxLayout(main);
    mainLayout->setContentsMargins(0, 0, 0, 0);
    mainLayout->setSpacing(0);
    frame.title = new CTitleStrip(main);
    mainLayout->addWidget(frame.title);

    auto* results = new QWidget(main);
    results->setObjectName(QStringLiteral("resultsPane"));
    auto* resultsLayout = new QVBoxLayout(results);
    resultsLayout->setContentsMargins(0, 0, 0, 0);
    resultsLayout->setSpacing(0);
    // Stretch 1 gives the list all spare height; the progress strip keeps its own height.
    resultsLayout->addWidget(list, 1);
    frame.progress = new CProgressStrip(results);
    resultsLayout->addWidget(frame.progress);
    // A fixed least size: the strip coming and going, or its texts changing, never changes what
    // the window can shrink to (that would re-lay out the whole window on every tick).
    const int line = view.fontMetrics().height();
    // With a 16 px line this is 160 by 128.
    results->setMinimumSize(10 * line, 8 * line);
    mainLayout->addWidget(results, 1);
    dockHost->setCentralWidget(main);

    const QString logTitle = QString::fromStdString(LookupText(kTextLogView));
    frame.logDock = new QDockWidget(logTitle, dockHost);
    frame.logDock->setObjectName(QStringLiteral("logDock"));
    // Without the closable feature the dock can be moved or floated but not closed.
    frame.logDock->setFeatures(QDockWidget::DockWidgetMovable | QDockWidget::DockWidgetFloatable);
    frame.logDock->setAllowedAreas(Qt::BottomDockWidgetArea | Qt::TopDockWidgetArea);
    frame.log = new CLogPane(frame.logDock);
    frame.log->setObjectName(QStringLiteral("logPane"));
    frame.log->setAccessibleName(logTitle);
    frame.logDock->setWidget(frame.log);
    dockHost->addDockWidget(Qt::BottomDockWidgetArea, frame.logDock);
    layout.addWidget(dockHost, 1);
    return frame;
}

} // namespace tdv
