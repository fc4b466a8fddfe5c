#include "dialogs/AboutDialog.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "dialogs/ControlTexts.h"
#include "text/TextIds.h"
#include "text/Texts.h"

namespace tdv {
namespace {

QLabel* addLink(QVBoxLayout* layout, int id, const char* address, const QString& text) {
    auto* link = new QLabel(QStringLiteral("<a href=\"%1\">%2</a>")
                                .arg(QString::fromUtf8(address), text.toHtmlEscaped()));
    setControlId(link, id);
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

    auto* layout = new QVBoxLayout(this);
    // No control number: its entry (3070) replaces only the word "Version" in the line.
    auto* version = new QLabel(versionLine());
    version->setObjectName(QStringLiteral("versionLine"));
    version->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(version);

    QLabel* home =
        addLink(layout, kHomePageLink, kProjectHomePage, QStringLiteral("Tandrevel on the web"));
    home->setToolTip(QStringLiteral("Let us know if any questions or comments"));
    addLink(layout, kIconCreditLink, kIconCreditPage, QStringLiteral("Icons drawn for Tandrevel"));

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
