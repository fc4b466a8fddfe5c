// The label dialogs: CDlgNewLabel (a new label's name, or a label's new name) and
// CDlgChangeLabel (a task's label, chosen from the labels or typed). Both are one field named by
// the caption with OK and Cancel, built by buildFieldDialog.
#pragma once

#include <QDialog>
#include <QString>
#include <QStringList>

class QComboBox;
class QLineEdit;

namespace tdv {

// Lays out the field under the caption, named by it, with OK and Cancel.
void buildFieldDialog(QDialog& dialog, const QString& caption, QWidget* field);

class CDlgNewLabel : public QDialog {
    Q_OBJECT
public:
    // text: the label's name, empty for a new label; shown all selected. caption: the caller's;
    // with a language loaded it is the language's "Edit Label" (a name given) or "New Label".
    CDlgNewLabel(const QString& text, const QString& caption, QWidget* parent = nullptr);
    [[nodiscard]] QString text() const;
    [[nodiscard]] QLineEdit* field() const { return m_field; }

private:
    QLineEdit* m_field;
};

class CDlgChangeLabel : public QDialog {
    Q_OBJECT
public:
    // labels: shown sorted; current: the task's label, in the field at first.
    CDlgChangeLabel(const QStringList& labels, const QString& current, QWidget* parent = nullptr);
    [[nodiscard]] QString text() const;
    [[nodiscard]] QComboBox* field() const { return m_field; }

private:
    QComboBox* m_field;
};

} // namespace tdv
