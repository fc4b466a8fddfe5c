// CDlgNewTask: the small dialog of a new synchronization or backup task: its name, its label
// (an existing one or a new name) and its variant ("Two-Way"/"One-Way" synchronization, or a
// "Normal"/"Compress to ZIP file" backup).
#pragma once

#include <QDialog>
#include <QString>
#include <QStringList>

class QComboBox;
class QLineEdit;
class QRadioButton;

namespace tdv {

class CDlgNewTask : public QDialog {
    Q_OBJECT

public:
    enum class Kind { Synchronization, Backup };

    CDlgNewTask(Kind kind, const QString& name, const QStringList& labels, const QString& label,
                QWidget* parent = nullptr);

    [[nodiscard]] QString name() const;
    // The label entered; text 138 "N/A" when it was left empty.
    [[nodiscard]] QString label() const;
    // Synchronization: "Two-Way Synchronization" chosen; backup: "Normal" chosen.
    [[nodiscard]] bool firstVariant() const;

    // For tests and callers that fill the dialog without a person.
    [[nodiscard]] QLineEdit* nameEdit() const { return m_name; }
    [[nodiscard]] QComboBox* labelBox() const { return m_label; }
    [[nodiscard]] QRadioButton* secondVariantButton() const { return m_second; }

private:
    QLineEdit* m_name;
    QComboBox* m_label;
    QRadioButton* m_first;
    QRadioButton* m_second;
};

} // namespace tdv
