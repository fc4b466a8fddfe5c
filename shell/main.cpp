// tandrevel: the desktop program. One copy per user: a second start shows the first copy's
// window and ends.
#include <QApplication>
#include <QProcess>
#include <QStringList>

#include "shell/Icons.h"
#include "shell/MainFrame.h"
#include "shell/SingleInstance.h"
#include "text/Texts.h"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tandrevel"));
    QApplication::setApplicationVersion(QStringLiteral(TANDREVEL_VERSION));
    // Hidden to the tray is still running: only Exit or a real close ends the program.
    QApplication::setQuitOnLastWindowClosed(false);
    // The installed tandrevel.desktop: the desktop takes the name and icon of windows from it.
    QGuiApplication::setDesktopFileName(QStringLiteral("tandrevel"));
    QApplication::setWindowIcon(tdv::appIcon());

    tdv::CSingleInstance instance;
    if (!instance.claim()) {
        return 0;
    }

    tdv::LoadLanguage();

    tdv::CMainFrame frame;
    if (!frame.create()) {
        return 1;
    }
    QObject::connect(&frame, &tdv::CMainFrame::programEnds, &app, &QApplication::quit,
                     Qt::QueuedConnection);
    instance.setWindow(&frame);
    // The language restart: this copy stops listening first, so that the new one does not take
    // itself for a second start (and ask this one to show its window).
    QObject::connect(&frame, &tdv::CMainFrame::restartRequested, &app, [&instance] {
        instance.release();
        QProcess::startDetached(QApplication::applicationFilePath(), {});
    });
    // "h": started with the session, the window stays hidden.
    if (!tdv::startsHidden(QApplication::arguments())) {
        frame.show();
    }
    return QApplication::exec();
}
