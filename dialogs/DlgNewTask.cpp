#include "dialogs/DlgNewTask.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QVBoxLayout>

#include "text/TextIds.h"
#include "text/Texts.h"

namespace tdv {

namespace {

QString text(int number) {
    return QString::fromStdString(LookupText(number));
}

void nameFor(QWidget* widget, const QString& name) {
    widget->setAccessibleName(name);
}

} // namespace

CDlgNewTask::CDlgNewTask(Kind kind, const QString& name, const QStringList& labels,
                         const QString& label, QWidget* parent)
    : QDialog(parent) {
    const bool sync = kind == Kind::Synchronization;
    setWindowTitle(QStringLiteral("New Task"));
    auto* layout = new QVBoxLayout(this);

    auto* heading = new QLabel(text(sync ? kTextSynchronize : kTextBackUp), this);
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);
    layout->addWidget(heading);

    auto* form = new QFormLayout;
    m_name = new QLineEdit(name, this);
    nameFor(m_name, QStringLiteral("Name"));
    form->addRow(QStringLiteral("&Name:"), m_name);
    m_label = new QComboBox(this);
    m_label->setEditable(true);
    m_label->setInsertPolicy(QComboBox::NoInsert);
    QStringList sorted = labels;
    sorted.sort();
    m_label->addItems(sorted);
    m_label->setCurrentText(label);
    nameFor(m_label, QStringLiteral("Label"));
    form->addRow(QStringLiteral("&Label:"), m_label);
    layout->addLayout(form);

    m_first = new QRadioButton(
        sync ? QStringLiteral("&Two-Way Synchronization") : QStringLiteral("&Normal"), this);
    m_second = new QRadioButton(sync ? QStringLiteral("&One-Way Synchronization")
                                     : QStringLiteral("&Compress to ZIP file"),
                                this);
    nameFor(m_first, m_first->text().remove(QLatin1Char('&')));
    nameFor(m_second, m_second->text().remove(QLatin1Char('&')));
    m_first->setChecked(true);
    layout->addWidget(m_first);
    layout->addWidget(m_second);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    // Room for a default name and a label of some length.
    setMinimumWidth(fontMetrics().averageCharWidth() * 60);
    m_name->selectAll();
    m_name->setFocus();
}

QString CDlgNewTask::name() const {
    return m_name->text();
}

QString CDlgNewTask::label() const {
    const QString entered = m_label->currentText();
    return entered.isEmpty() ? text(kTextNoCategory) : entered;
}

bool CDlgNewTask::firstVariant() const {
    return m_first->isChecked();
}

} // namespace tdv
