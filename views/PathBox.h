// CPathBox: the box in a task view's toolbar that shows one side's location. It draws the path
// (or its hint in grey, "N/A" when the hint is empty), a used-space bar along its bottom edge and
// a drop-down arrow; a click opens an edit field over the text, the arrow a drop-down of the
// path history. Committing (Enter, picking a history entry, leaving the field) emits
// pathChanged even when the text did not change; Escape keeps the path and emits nothing.
//
// The history list is the settings store's and belongs to the views: the box only reads it.
// GUI thread only.
#pragma once

#include <string>
#include <vector>

#include <QColor>
#include <QString>
#include <QWidget>

class QLineEdit;
class QListWidget;

namespace tdv {

class CPathBox : public QWidget {
    Q_OBJECT

public:
    explicit CPathBox(QWidget* parent = nullptr);
    ~CPathBox() override;

    void setPath(const QString& path);
    [[nodiscard]] QString path() const { return m_path; }
    // The hint is also the box's accessible name.
    void setHint(const QString& hint);
    // What the box shows when it has no path: the hint, or "N/A" for an empty hint.
    [[nodiscard]] QString shownHint() const;
    // 0 to 100, clamped.
    void setPercentage(int percentage);
    [[nodiscard]] int percentage() const { return m_percentage; }
    // Blue-grey up to 90 %, red above.
    [[nodiscard]] QColor barColor() const;
    // Not owned; may be null. Read each time the drop-down opens.
    void setHistory(const std::vector<std::string>* history) { m_history = history; }

    // Opens the edit field (as a click on the text does), or the drop-down with it.
    void beginEdit();
    void openDropDown();
    // Closes the edit field and the drop-down: with commit, the selected history entry or else
    // the edited text becomes the path and pathChanged follows.
    void endEdit(bool commit);
    [[nodiscard]] bool isEditing() const { return m_edit != nullptr; }
    [[nodiscard]] bool isDroppedDown() const { return m_dropDown != nullptr; }
    [[nodiscard]] QLineEdit* editorForTesting() const { return m_edit; }
    [[nodiscard]] QListWidget* dropDownForTesting() const { return m_dropDown; }

    [[nodiscard]] QSize sizeHint() const override;

signals:
    void pathChanged();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    [[nodiscard]] QRect arrowRect() const;
    [[nodiscard]] QRect textRect() const;
    void moveSelection(int step);

    QString m_path;
    QString m_hint;
    int m_percentage = 0;
    const std::vector<std::string>* m_history = nullptr;
    QLineEdit* m_edit = nullptr;
    QListWidget* m_dropDown = nullptr;
    bool m_ending = false;
};

} // namespace tdv
