#include "shell/MainFrame.h"

#include <QApplication>
#include <QTest>

#include "tests/support/PrivateUserFolders.h"

namespace tdv {

class MainFrameTest : public QObject {
    Q_OBJECT

private slots:
    void titleIsTheProgramName() {
        CMainFrame frame;
        frame.show();
        QVERIFY(QTest::qWaitForWindowExposed(&frame));
        // A second start finds the running copy by this title.
        QCOMPARE(frame.windowTitle(), QStringLiteral("Tandrevel"));
    }
};

} // namespace tdv

// QTEST_MAIN, with the user's folders replaced before Qt reads any of them.
int main(int argc, char** argv) {
    const tdv::test::PrivateUserFolders folders;
    QApplication application(argc, argv);
    application.setAttribute(Qt::AA_Use96Dpi, true);
    tdv::MainFrameTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "MainFrameTest.moc"
