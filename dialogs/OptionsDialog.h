// The Options dialog: start at login (the XDG autostart entry), and the tray options, saved with
// the settings store's SaveOptions on OK.
#pragma once

#include <QDialog>
#include <QString>

class QCheckBox;
class QLabel;

namespace tdv {

class SettingsStore;

class CDlgOptions : public QDialog {
    Q_OBJECT

public:
    // Control numbers (their texts translate as number + 2000).
    static constexpr int kStartAtLogin = 1067;
    static constexpr int kTrayIcon = 1068;
    static constexpr int kShowBalloon = 1104;
    static constexpr int kMinimizeToTray = 1105;

    // programPath: the absolute path of the program file that the autostart entry starts.
    // trayAvailable: whether the desktop has a system tray; without one the dialog says that
    // closing minimizes the window (the tray options are kept for a desktop that has one).
    CDlgOptions(SettingsStore& store, QString programPath, bool trayAvailable,
                QWidget* parent = nullptr);

    // OK: writes or removes the autostart entry (on every OK, changed or not), takes the tray
    // options into the store and saves them. A failure of the entry shows the system's message
    // and the options are saved all the same.
    void accept() override;

    [[nodiscard]] QCheckBox* checkBox(int controlId) const;
    // The note that the desktop has no tray; null when it has one.
    [[nodiscard]] QLabel* noTrayNote() const { return m_noTrayNote; }

private:
    SettingsStore& m_store;
    QString m_programPath;
    QCheckBox* m_startAtLogin;
    QCheckBox* m_trayIcon;
    QCheckBox* m_minimizeToTray;
    QCheckBox* m_showBalloon;
    QLabel* m_noTrayNote = nullptr;
};

} // namespace tdv
