#include "shell/MainFrame.h"

namespace tdv {

CMainFrame::CMainFrame(QWidget* parent) : QMainWindow(parent) {
    // The title is fixed: a second start finds the running copy by it.
    setWindowTitle(QStringLiteral("Tandrevel"));
    resize(1000, 680);
}

} // namespace tdv
