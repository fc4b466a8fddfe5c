// The shared pieces of a task view's frame besides the path box and the progress strip: the pale
// yellow title strip (task name in bold, then a status) and the log pane (the run's entries in
// their colours, a bounded number of lines on screen; the log file keeps everything).
// GUI thread only.
#pragma once

#include <vector>

#include <QString>
#include <QTextEdit>
#include <QWidget>

#include "engine/TaskLog.h"

class QDockWidget;
class QVBoxLayout;

namespace tdv {

class CLogPane;
class CProgressStrip;
class CTitleStrip;

// The frame of a task view below its toolbar: the title strip over the results pane (list over
// the progress strip) as the main area, and the log pane in a dock titled "Log View" at the
// bottom, which the person can resize, float and dock again.
struct SViewFrame {
    CTitleStrip* title = nullptr;
    CProgressStrip* progress = nullptr;
    CLogPane* log = nullptr;
    QDockWidget* logDock = nullptr;
};
// list: the results list, which the results pane takes over.
SViewFrame addViewFrame(QWidget& view, QVBoxLayout& layout, QWidget* list);

class CTitleStrip : public QWidget {
    Q_OBJECT

public:
    explicit CTitleStrip(QWidget* parent = nullptr);

    void setTitle(const QString& title);
    void setStatus(const QString& status);
    [[nodiscard]] QString title() const { return m_title; }
    [[nodiscard]] QString status() const { return m_status; }
    [[nodiscard]] QSize sizeHint() const override;
    [[nodiscard]] QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void updateAccessibleName();

    QString m_title;
    QString m_status;
};

class CLogPane : public QTextEdit {
    Q_OBJECT

public:
    // The pane keeps this many paragraphs; older ones leave the screen first.
    static constexpr int kLineLimit = 5000;
    // The pane's first height at 96 dpi; it grows with the screen's dots per inch.
    static constexpr int kInitialHeight = 80;

    explicit CLogPane(QWidget* parent = nullptr);

    struct SEntry {
        QString text;
        LogStyle style;
    };

    // Appends a log entry in the style's colour and weight and scrolls to the end.
    void appendEntry(const QString& text, LogStyle style);
    // Appends entries in one edit: the pane is laid out once, however many there are.
    void appendEntries(const std::vector<SEntry>& entries);
    // The colour and weight each style is shown in.
    [[nodiscard]] static QColor colourOf(LogStyle style);
    [[nodiscard]] static bool isBold(LogStyle style);
    // The dock that holds the pane starts this high; the person resizes it from there.
    [[nodiscard]] QSize sizeHint() const override;
};

} // namespace tdv
