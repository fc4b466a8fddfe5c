// CMainFrame: the main window. For now an empty frame; the task tree, the tab pages, the bars
// and the tray icon arrive with the views.
#pragma once

#include <QMainWindow>

namespace tdv {

class CMainFrame : public QMainWindow {
    Q_OBJECT

public:
    explicit CMainFrame(QWidget* parent = nullptr);
};

} // namespace tdv
