// The dialogs of a new task: CDlgNewTaskSync ("Two-Way"/"One-Way" synchronization) and
// CDlgNewTaskBackup ("Normal"/"Compress to ZIP file"), both built by CDlgNewTask. The person
// gives the name, the label (an existing one or a new name) and may give the folders at once:
// a synchronization's left and right folder, a backup's sources and destinations (through the
// folder-list dialog). Folders left empty are chosen later in the task's view.
#pragma once

#include <QDialog>
#include <QIcon>
#include <QString>
#include <QStringList>

class QComboBox;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace tdv {

class CDlgNewTask : public QDialog {
    Q_OBJECT

public:
    enum class Kind { Synchronization, Backup };

    // name: the proposed name; labels: the existing labels (shown sorted); label: the label
    // proposed; picture: the task kind's picture on the heading band (may be null).
    CDlgNewTask(Kind kind, const QString& name, const QStringList& labels, const QString& label,
                const QIcon& picture = {}, QWidget* parent = nullptr);

    [[nodiscard]] Kind kind() const { return m_kind; }
    [[nodiscard]] QString name() const;
    // The label entered; text 138 "N/A" when it was left empty.
    [[nodiscard]] QString label() const;
    // Synchronization: "Two-Way Synchronization" chosen; backup: "Normal" chosen.
    [[nodiscard]] bool firstVariant() const;
    // A synchronization's left and right folder as typed (trimmed); a backup's sources and
    // destinations joined with " | ". Empty when not given.
    [[nodiscard]] QString leftPath() const;
    [[nodiscard]] QString rightPath() const;

    // For tests and callers that fill the dialog without a person.
    [[nodiscard]] QLineEdit* nameEdit() const { return m_name; }
    [[nodiscard]] QComboBox* labelBox() const { return m_label; }
    [[nodiscard]] QRadioButton* secondVariantButton() const { return m_second; }
    [[nodiscard]] QLineEdit* leftEdit() const { return m_left; }
    [[nodiscard]] QLineEdit* rightEdit() const { return m_right; }
    // "..." beside the left (or source) and the right (or destination) field.
    [[nodiscard]] QPushButton* leftButton() const { return m_leftButton; }
    [[nodiscard]] QPushButton* rightButton() const { return m_rightButton; }

private:
    void choose(bool left);

    Kind m_kind;
    QLineEdit* m_name;
    QComboBox* m_label;
    QRadioButton* m_first;
    QRadioButton* m_second;
    QLineEdit* m_left;
    QLineEdit* m_right;
    QPushButton* m_leftButton;
    QPushButton* m_rightButton;
};

class CDlgNewTaskSync : public CDlgNewTask {
    Q_OBJECT
public:
    CDlgNewTaskSync(const QString& name, const QStringList& labels, const QString& label,
                    const QIcon& picture = {}, QWidget* parent = nullptr)
        : CDlgNewTask(Kind::Synchronization, name, labels, label, picture, parent) {}
};

class CDlgNewTaskBackup : public CDlgNewTask {
    Q_OBJECT
public:
    CDlgNewTaskBackup(const QString& name, const QStringList& labels, const QString& label,
                      const QIcon& picture = {}, QWidget* parent = nullptr)
        : CDlgNewTask(Kind::Backup, name, labels, label, picture, parent) {}
};

} // namespace tdv
