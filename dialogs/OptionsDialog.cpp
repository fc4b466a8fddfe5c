/*
 * Builds the Options dialog from a copy of the store's options taken under the store's lock, with
 * each check box tagged by its control number so that checkBox can find it. The start-at-login box
 * shows whether an autostart entry exists now, not the stored AutoStart flag. On OK, accept writes
 * or removes that entry, copies the four check states into the store under the lock, and then
 * saves. Either failure is reported in a message box before the dialog closes.
 */
#include "dialogs/OptionsDialog.h"

#include <cstring>
#include <mutex>

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "dialogs/ControlTexts.h"
#include "dialogs/MessageBoxes.h"
#include "persistence/SettingsStore.h"
#include "platform/Autostart.h"
#include "text/TextIds.h"
#include "text/Texts.h"

namespace tdv {
namespace {

// Creates an unparented box; addWidget reparents it to the layout's widget, the dialog, which then
// owns and deletes it.
QCheckBox* addCheckBox(QVBoxLayout* layout, int id, const char* text, bool checked) {
    auto* box = new QCheckBox(QString::fromUtf8(text));
    setControlId(box, id);
    box->setChecked(checked);
    layout->addWidget(box);
    return box;
}

} // namespace

CDlgOptions::CDlgOptions(SettingsStore& store, QString programPath, bool trayAvailable,
                         QWidget* parent)
    : QDialog(parent), m_store(store), m_programPath(std::move(programPath)) {
    setWindowTitle(QString::fromStdString(LookupText(kTextOptions)));
    SOptions options;
    {
        // The options are copied under the store's lock, so the boxes are set from one consistent
        // set, and the lock is released before any widget is built.
        std::lock_guard guard(m_store.lock());
        options = m_store.options();
    }
    auto* layout = new QVBoxLayout(this);
    // "Start with Windows" of the Windows program.
    m_startAtLogin = addCheckBox(layout, kStartAtLogin, "Start at login", autostartEntryExists());
    m_trayIcon =
        addCheckBox(layout, kTrayIcon, "Always show icon in system tray", options.TrayIcon);
    m_minimizeToTray =
        addCheckBox(layout, kMinimizeToTray, "&On close minimize to tray", options.MinToTray);
    m_showBalloon = addCheckBox(layout, kShowBalloon, "Show balloon notifications in tray",
                                options.ShowBalloon);
    if (!trayAvailable) {
        m_noTrayNote = new QLabel(QString::fromStdString(LookupText(kTextNoSystemTray)), this);
        m_noTrayNote->setWordWrap(true);
        layout->addWidget(m_noTrayNote);
    }

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    // Ok and Cancel are tagged 1 and 2 before TranslateControls is applied to the whole dialog.
    setControlId(buttons->button(QDialogButtonBox::Ok), 1);
    setControlId(buttons->button(QDialogButtonBox::Cancel), 2);
    connect(buttons, &QDialogButtonBox::accepted, this, &CDlgOptions::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &CDlgOptions::reject);
    layout->addWidget(buttons);
    TranslateControls(this);
}

// Maps a control number to its box; any other number, including the button numbers 1 and 2, gives
// null.
QCheckBox* CDlgOptions::checkBox(int controlId) const {
    switch (controlId) {
    case kStartAtLogin:
        return m_startAtLogin;
    case kTrayIcon:
        return m_trayIcon;
    case kMinimizeToTray:
        return m_minimizeToTray;
    case kShowBalloon:
        return m_showBalloon;
    default:
        return nullptr;
    }
}

void CDlgOptions::accept() {
    const bool startAtLogin = m_startAtLogin->isChecked();
    // A nonzero result is taken as an errno value: strerror gives the system's text, which is
    // decoded from the local 8-bit encoding.
    const int error =
        startAtLogin ? writeAutostartEntry(m_programPath.toStdString()) : removeAutostartEntry();
    if (error != 0) {
        showMessage(this, MessageKind::Error, QString::fromLocal8Bit(std::strerror(error)));
    }
    SettingsResult saved;
    {
        // Only the option fields are changed while the lock is held; SaveOptions runs after the
        // guard is released.
        std::lock_guard guard(m_store.lock());
        SOptions& options = m_store.options();
        options.AutoStart = startAtLogin;
        options.TrayIcon = m_trayIcon->isChecked();
        options.MinToTray = m_minimizeToTray->isChecked();
        options.ShowBalloon = m_showBalloon->isChecked();
    }
    saved = m_store.SaveOptions();
    if (!saved) {
        showMessage(this, MessageKind::Error, QString::fromStdString(saved.text()));
    }
    // The dialog closes as accepted whether or not the entry or the save failed, and the boxes
    // above are the only report.
    QDialog::accept();
}

} // namespace tdv
