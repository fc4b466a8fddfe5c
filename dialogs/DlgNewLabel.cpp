/*
 * Builds the two label dialogs on one shared layout. buildFieldDialog puts a single field, named
 * by the caption, above OK and Cancel, then translates and names the controls and gives the field
 * focus. CDlgNewLabel uses a line edit and takes its caption from the loaded language when there
 * is one; CDlgChangeLabel uses an editable combo box of the sorted labels. Each text() reads the
 * field as it stands when it is called.
 */
#include "dialogs/DlgNewLabel.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "dialogs/ControlTexts.h"
#include "text/Texts.h"

namespace tdv {
namespace {

constexpr int kTextEditLabel = 173;
constexpr int kTextNewLabel = 177;
constexpr int kTextChangeLabel = 178;

QString lookup(int number) {
    return QString::fromStdString(LookupText(number));
}

} // namespace

void buildFieldDialog(QDialog& dialog, const QString& caption, QWidget* field) {
    dialog.setWindowTitle(caption);
    auto* layout = new QVBoxLayout(&dialog);
    // No visible label stands beside the field, so the caption is its accessible name.
    field->setAccessibleName(caption);
    layout->addWidget(field);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    setControlId(buttons->button(QDialogButtonBox::Ok), 1);
    setControlId(buttons->button(QDialogButtonBox::Cancel), 2);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(buttons);
    TranslateControls(&dialog);
    nameControlsByText(&dialog);
    // The width follows the font: with an average character width of 7 pixels the dialog is at
    // least 350 pixels wide.
    dialog.setMinimumWidth(dialog.fontMetrics().averageCharWidth() * 50);
    // Focus is set last, once every widget exists, so the field starts with the keyboard.
    field->setFocus();
}

CDlgNewLabel::CDlgNewLabel(const QString& text, const QString& caption, QWidget* parent)
    : QDialog(parent), m_field(new QLineEdit(text, this)) {
    // With a language loaded, an empty text picks the new-label text and any given name picks the
    // edit-label text; without one, the caller's caption is shown unchanged.
    const QString shown =
        isLanguageLoaded() ? lookup(text.isEmpty() ? kTextNewLabel : kTextEditLabel) : caption;
    buildFieldDialog(*this, shown, m_field);
    // The whole name is selected so that typing replaces it.
    m_field->selectAll();
}

QString CDlgNewLabel::text() const {
    return m_field->text();
}

CDlgChangeLabel::CDlgChangeLabel(const QStringList& labels, const QString& current, QWidget* parent)
    : QDialog(parent), m_field(new QComboBox(this)) {
    m_field->setEditable(true);
    // With NoInsert a typed name stays only in the edit line and is not added to the list; text()
    // reads it through currentText.
    m_field->setInsertPolicy(QComboBox::NoInsert);
    QStringList sorted = labels;
    sorted.sort();
    m_field->addItems(sorted);
    // A current label that is not in the list still shows, as typed text in the editable field.
    m_field->setCurrentText(current);
    buildFieldDialog(*this, lookup(kTextChangeLabel), m_field);
}

QString CDlgChangeLabel::text() const {
    return m_field->currentText();
}

} // namespace tdv
