// One copy of the program per user. The first copy listens on a local socket named per user;
// a later start finds it there, asks it to show its window and ends. A socket left behind by a
// copy that crashed answers nobody, so the next start takes its place.
//
// Requests are single lines: "show" (show, raise and activate the window, also when it was
// hidden to the tray) and "state" (answered "visible", "hidden", or "starting" before the
// window exists), the latter for tests and the start-up benchmark.
#pragma once

#include <optional>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

class QLocalServer;
class QLocalSocket;
class QWidget;

namespace tdv {

class CSingleInstance : public QObject {
    Q_OBJECT

public:
    explicit CSingleInstance(QObject* parent = nullptr);
    ~CSingleInstance() override;

    // $XDG_RUNTIME_DIR/tandrevel.socket, or tandrevel-<uid>.socket in the temporary folder when
    // the session has no runtime folder.
    [[nodiscard]] static QString serverName();

    // True when this process is the one copy now (it listens). False when another copy runs:
    // that copy has been asked to show its window, and this one should end.
    [[nodiscard]] bool claim();
    // Stops listening, so that a copy started next (the restart after a language change) takes
    // itself for the first one.
    void release();

    // The window a "show" request brings up and a "state" request reports on.
    void setWindow(QWidget* window);

    // Sends one request to the running copy and returns its one-line answer; nothing when no
    // copy listens or it does not answer within timeoutMs. Blocks: never call it from the
    // thread of the copy that is asked.
    [[nodiscard]] static std::optional<QString> ask(const QString& request, int timeoutMs = 5000);

signals:
    void showRequested();

private:
    void answer(QLocalSocket* connection);

    QLocalServer* m_server = nullptr;
    QPointer<QWidget> m_window;
};

// The command line starts the window hidden: exactly one argument, "h" in either case (the
// autostart entry's).
[[nodiscard]] bool startsHidden(const QStringList& arguments);

} // namespace tdv
