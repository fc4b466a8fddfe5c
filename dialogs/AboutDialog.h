// The About box: the program's name and version, a link to the project's home page and the
// credit of the icons.
#pragma once

#include <QDialog>

namespace tdv {

// The project's pages. One place, so that a fork points them at its own.
inline constexpr const char* kProjectHomePage = "https://tandrevel.example.org/";
inline constexpr const char* kIconCreditPage = "https://tandrevel.example.org/icons";

class CDlgAbout : public QDialog {
    Q_OBJECT

public:
    static constexpr int kVersionLine = 1070;
    static constexpr int kHomePageLink = 1071;
    static constexpr int kIconCreditLink = 1072;

    explicit CDlgAbout(QWidget* parent = nullptr);

    // "Tandrevel, Version 4.0.1"; a loaded entry 3070 stands for "Version".
    [[nodiscard]] static QString versionLine();
};

} // namespace tdv
