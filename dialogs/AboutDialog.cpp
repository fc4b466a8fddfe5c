#include "dialogs/AboutDialog.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "dialogs/ControlTexts.h"
#include "text/TextIds.h"
#include "text/Texts.h"

namespace tdv {
namespace {

// A link's text translates under its number + 2000 here, not through TranslateControls, which
// would put plain text in place of the link.
QLabel* addLink(QVBoxLayout* layout, int id, const char* address, const char* english) {
    const QString text = controlText(id, english);
    auto* link = new QLabel(QStringLiteral("<a href=\"%1\">%2</a>")
                                .arg(QString::fromUtf8(address), text.toHtmlEscaped()));
    link->setTextFormat(Qt::RichText);
    link->setTextInteractionFlags(Qt::TextBrowserInteraction);
    // Opened through QDesktopServices, in the desktop's browser.
    link->setOpenExternalLinks(true);
    link->setAccessibleName(text);
    layout->addWidget(link);
    return link;
}

} // namespace

CDlgAbout::CDlgAbout(QWidget* parent) : QDialog(parent) {
    const QString product = QString::fromStdString(LookupText(kTextProductName));
    setWindowTitle(QString::fromStdString(LookupText(kTextAbout)) + QLatin1Char(' ') + product);

    auto* outer = new QHBoxLayout(this);
    auto* icon = new QLabel;
    // The window's icon is the program's (set by the application or the caller).
    icon->setPixmap(windowIcon().pixmap(48, 48));
    icon->setAlignment(Qt::AlignTop);
    outer->addWidget(icon);
    auto* layout = new QVBoxLayout;
    outer->addLayout(layout);
    auto* name = new QLabel(product);
    QFont bold = name->font();
    bold.setBold(true);
    bold.setPointSizeF(bold.pointSizeF() * 1.3);
    name->setFont(bold);
    layout->addWidget(name);
    // No control number: its entry (3070) replaces only the word "Version" in the line.
    auto* version = new QLabel(versionLine());
    version->setObjectName(QStringLiteral("versionLine"));
    version->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(version);

    QLabel* home = addLink(layout, kHomePageLink, kProjectHomePage, "Tandrevel on the web");
    home->setToolTip(QStringLiteral("Let us know if any questions or comments"));
    addLink(layout, kIconCreditLink, kIconCreditPage, "Icons drawn for Tandrevel");

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok);
    setControlId(buttons->button(QDialogButtonBox::Ok), 1);
    connect(buttons, &QDialogButtonBox::accepted, this, &CDlgAbout::accept);
    layout->addWidget(buttons);
    TranslateControls(this);
}

QString CDlgAbout::versionLine() {
    QString word = QStringLiteral("Version ");
    if (const std::string* loaded = FindLoadedText(kVersionLine + 2000)) {
        word = QString::fromStdString(*loaded) + QLatin1Char(' ');
    }
    return QStringLiteral("Tandrevel, ") + word + QStringLiteral(TANDREVEL_VERSION);
}

} // namespace tdv
