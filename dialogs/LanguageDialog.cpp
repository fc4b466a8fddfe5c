/*
 * Builds a language chooser listing English plus each language file whose header gives a name,
 * with each item carrying its language number under Qt::UserRole. The constructor selects the row
 * whose text matches the loaded language name and remembers that row. accept() writes the chosen
 * number to the program key as "Lang" and shows the errno text if that fails. The dialog ends
 * accepted only when a different row was picked and the restart question is answered yes; every
 * other path rejects.
 */
#include "dialogs/LanguageDialog.h"

#include <cstring>

#include <QDialogButtonBox>
#include <QDir>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include "dialogs/ControlTexts.h"
#include "dialogs/MessageBoxes.h"
#include "platform/Registry.h"
#include "text/TextIds.h"
#include "text/Texts.h"

namespace tdv {
namespace {

void addLanguage(QListWidget* list, const QString& name, std::uint32_t number) {
    auto* item = new QListWidgetItem(name, list);
    item->setData(Qt::UserRole, number);
}

// 0 or the errno code of the failing step.
int storeLanguage(std::uint32_t number) {
    CXRegistry registry;
    if (const int error = registry.open(CXRegistry::kProgramKey, CXRegistry::Access::Write);
        error != 0) {
        return error;
    }
    if (const int error = registry.writeNumber("Lang", number); error != 0) {
        return error;
    }
    // The close result is what gets returned, so a failing close reports an error even after the
    // write succeeded.
    return registry.close();
}

} // namespace

CDlgLanguage::CDlgLanguage(const QString& folder, QWidget* parent)
    : QDialog(parent), m_list(new QListWidget) {
    setWindowTitle(QStringLiteral("Change Language"));
    setControlId(m_list, kLanguageList);
    m_list->setAccessibleName(QStringLiteral("Languages"));
    addLanguage(m_list, QStringLiteral("English"), kEnglish);
    // Sorted by file name, so that the list reads the same on every file system.
    const QStringList files =
        QDir(folder).entryList({QStringLiteral("*.lng")}, QDir::Files, QDir::Name);
    for (const QString& file : files) {
        const LanguageHeader header = ReadLanguageHeader(QDir(folder).filePath(file).toStdString());
        // Files whose header yields an empty name are left out of the list.
        if (!header.name.empty()) {
            addLanguage(m_list, QString::fromStdString(header.name),
                        static_cast<std::uint32_t>(header.number));
        }
    }
    // With no language loaded, the English row matches. If no row matches, m_initialRow stays -1
    // and nothing is selected.
    const QString current = isLanguageLoaded() ? QString::fromStdString(loadedLanguageName())
                                               : QStringLiteral("English");
    for (int row = 0; row < m_list->count(); ++row) {
        if (m_list->item(row)->text() == current) {
            m_initialRow = row;
            m_list->setCurrentRow(row);
            break;
        }
    }

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    setControlId(buttons->button(QDialogButtonBox::Ok), 1);
    setControlId(buttons->button(QDialogButtonBox::Cancel), 2);
    connect(buttons, &QDialogButtonBox::accepted, this, &CDlgLanguage::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &CDlgLanguage::reject);
    connect(m_list, &QListWidget::itemDoubleClicked, this, &CDlgLanguage::accept);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_list);
    layout->addWidget(buttons);

    // This runs after every control has its id, and the title is replaced only when the caption
    // text is loaded.
    TranslateControls(this);
    if (const std::string* caption = FindLoadedText(kCaptionText)) {
        setWindowTitle(QString::fromStdString(*caption));
    }
}

void CDlgLanguage::accept() {
    const int row = m_list->currentRow();
    // With no selected current item, OK behaves as Cancel and stores nothing.
    if (row < 0 || m_list->currentItem() == nullptr || !m_list->currentItem()->isSelected()) {
        reject();
        return;
    }
    const auto number = m_list->item(row)->data(Qt::UserRole).value<std::uint32_t>();
    if (const int error = storeLanguage(number); error != 0) {
        showMessage(this, MessageKind::Error, QString::fromLocal8Bit(std::strerror(error)));
        reject();
        return;
    }
    // The number has already been stored by now, so choosing the current language rewrites the
    // same value and ends rejected.
    if (row == m_initialRow) {
        reject();
        return;
    }
    if (showMessage(this, MessageKind::Question,
                    QString::fromStdString(LookupText(kTextRestartForLanguage)))) {
        QDialog::accept();
    } else {
        reject();
    }
}

} // namespace tdv
