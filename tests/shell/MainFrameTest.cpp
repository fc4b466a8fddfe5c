#include "shell/MainFrame.h"

#include <QTest>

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

QTEST_MAIN(tdv::MainFrameTest)
#include "MainFrameTest.moc"
