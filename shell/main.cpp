// tandrevel: the desktop program.
#include <QApplication>
#include <QStringList>

#include "shell/MainFrame.h"
#include "text/Texts.h"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tandrevel"));
    QApplication::setApplicationVersion(QStringLiteral(TANDREVEL_VERSION));

    tdv::LoadLanguage();

    tdv::CMainFrame frame;
    // "h": started with the session, the window stays hidden.
    if (!QApplication::arguments().contains(QStringLiteral("h"))) {
        frame.show();
    }
    return QApplication::exec();
}
