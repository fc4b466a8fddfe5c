// tandrevel: the desktop program.
#include <QApplication>
#include <QStringList>

#include "shell/MainFrame.h"
#include "text/Texts.h"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tandrevel"));
    QApplication::setApplicationVersion(QStringLiteral(TANDREVEL_VERSION));
    // Hidden to the tray is still running: only Exit or a real close ends the program.
    QApplication::setQuitOnLastWindowClosed(false);

    tdv::LoadLanguage();

    tdv::CMainFrame frame;
    if (!frame.create()) {
        return 1;
    }
    QObject::connect(&frame, &tdv::CMainFrame::programEnds, &app, &QApplication::quit,
                     Qt::QueuedConnection);
    // "h": started with the session, the window stays hidden.
    const QStringList arguments = QApplication::arguments();
    const bool hidden = arguments.size() == 2 &&
                        arguments[1].compare(QStringLiteral("h"), Qt::CaseInsensitive) == 0;
    if (!hidden) {
        frame.show();
    }
    return QApplication::exec();
}
