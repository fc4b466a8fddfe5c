/*
 * Builds the new-task dialog for a synchronization or a backup: a white heading band with the
 * kind's picture and name, then a grid with the task name, an editable label box, two variant
 * radio buttons and two folder rows with "..." buttons, then OK and Cancel. The kind given at
 * construction decides the texts, whether the folder fields can be typed in, and what "..." opens:
 * a directory picker for a synchronization, the folder-list dialog for a backup. The getters read
 * the controls when called; label() falls back to a fixed text when empty, and the path getters
 * trim.
 */
#include "dialogs/DlgNewTask.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "dialogs/ControlTexts.h"
#include "dialogs/DlgPathes.h"
#include "text/TextIds.h"
#include "text/Texts.h"

namespace tdv {

namespace {

QString text(int number) {
    return QString::fromStdString(LookupText(number));
}

// The English text is only a starting text: the control id set here lets TranslateControls replace
// it later, so every control made this way must exist before that call.
template <typename Control> Control* control(QWidget* parent, int id, const char* english) {
    auto* made = new Control(QString::fromUtf8(english), parent);
    setControlId(made, id);
    return made;
}

// The heading: the task kind's picture and its name in bold on a white band.
QWidget* headingBand(QWidget* parent, const QString& heading, const QIcon& picture) {
    auto* band = new QWidget(parent);
    band->setAutoFillBackground(true);
    QPalette palette = band->palette();
    palette.setColor(QPalette::Window, Qt::white);
    palette.setColor(QPalette::WindowText, Qt::black);
    band->setPalette(palette);
    auto* row = new QHBoxLayout(band);
    if (!picture.isNull()) {
        auto* image = new QLabel(band);
        // The picture is two text lines high: with a 16-pixel line height it is drawn at 32 by 32.
        const int side = band->fontMetrics().height() * 2;
        image->setPixmap(picture.pixmap(side, side));
        row->addWidget(image);
    }
    auto* title = new QLabel(heading, band);
    QFont bold = title->font();
    bold.setBold(true);
    // The title is 1.3 times the band's font size, so a 9-point font becomes 11.7 points.
    bold.setPointSizeF(bold.pointSizeF() * 1.3);
    title->setFont(bold);
    title->setObjectName(QStringLiteral("heading"));
    row->addWidget(title, 1);
    return band;
}

} // namespace

CDlgNewTask::CDlgNewTask(Kind kind, const QString& name, const QStringList& labels,
                         const QString& label, const QIcon& picture, QWidget* parent)
    : QDialog(parent), m_kind(kind) {
    const bool sync = kind == Kind::Synchronization;
    setWindowTitle(controlText(kControlNewTaskCaption, "New Task"));
    auto* layout = new QVBoxLayout(this);
    // The top, left and right margins are zero so the band reaches the dialog's edges; the bottom
    // margin keeps its default.
    layout->setContentsMargins(0, 0, 0, layout->contentsMargins().bottom());
    layout->addWidget(headingBand(this, text(sync ? kTextSynchronize : kTextBackUp), picture));

    auto* body = new QGridLayout;
    // The body and the button box share these side margins of 11, so the fields and the buttons
    // line up under the band.
    const QMargins margins(11, 11, 11, 0);
    body->setContentsMargins(margins);
    m_name = new QLineEdit(name, this);
    auto* nameLabel = control<QLabel>(this, kControlTaskName, "Task Name");
    nameLabel->setBuddy(m_name);
    body->addWidget(nameLabel, 0, 0);
    // The name field spans columns 1 and 2, ending where each folder row's "..." button ends.
    body->addWidget(m_name, 0, 1, 1, 2);

    m_label = new QComboBox(this);
    m_label->setEditable(true);
    m_label->setInsertPolicy(QComboBox::NoInsert);
    QStringList sorted = labels;
    sorted.sort();
    m_label->addItems(sorted);
    m_label->setCurrentText(label);
    auto* labelLabel = control<QLabel>(this, kControlLabel, "&Label:");
    labelLabel->setBuddy(m_label);
    body->addWidget(labelLabel, 1, 0);
    body->addWidget(m_label, 1, 1, 1, 2);

    m_first = sync ? control<QRadioButton>(this, kControlTwoWay, "&Two-Way Synchronization")
                   : control<QRadioButton>(this, kControlNormal, "&Normal");
    m_second = sync ? control<QRadioButton>(this, kControlOneWay, "&One-Way Synchronization")
                    : control<QRadioButton>(this, kControlCompress, "Compress to ZIP file");
    // The first variant is the default. Both buttons share this dialog as their parent, so
    // checking one clears the other.
    m_first->setChecked(true);
    body->addWidget(m_first, 2, 1, 1, 2);
    body->addWidget(m_second, 3, 1, 1, 2);

    // A synchronization's folders are typed or picked; a backup's lists go through the
    // folder-list dialog, which refuses missing and nested folders.
    const auto folderRow = [this, body, sync](int row, int labelText, QLineEdit*& field,
                                              QPushButton*& button) {
        auto* caption = new QLabel(text(labelText) + QLatin1Char(':'), this);
        field = new QLineEdit(this);
        // A backup's fields are read-only; only the folder-list dialog writes them.
        field->setReadOnly(!sync);
        caption->setBuddy(field);
        button = new QPushButton(QStringLiteral("..."), this);
        // Without auto-default, a focused "..." does not take the default role, so Enter still
        // goes to OK.
        button->setAutoDefault(false);
        // The button is at most four times the width of "...": with 12 pixels for "..." it stays
        // within 48 pixels.
        button->setMaximumWidth(button->fontMetrics().horizontalAdvance(QStringLiteral("...")) * 4);
        body->addWidget(caption, row, 0);
        body->addWidget(field, row, 1);
        body->addWidget(button, row, 2);
    };
    folderRow(4, sync ? kTextLeftFolder : kTextSource, m_left, m_leftButton);
    folderRow(5, sync ? kTextRightFolder : kTextDestination, m_right, m_rightButton);
    // Only the field column stretches; the labels and the "..." buttons keep their own widths.
    body->setColumnStretch(1, 1);
    layout->addLayout(body);
    layout->addStretch(1);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->setContentsMargins(margins.left(), 0, margins.right(), 0);
    setControlId(buttons->button(QDialogButtonBox::Ok), 1);
    setControlId(buttons->button(QDialogButtonBox::Cancel), 2);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(m_leftButton, &QPushButton::clicked, this, [this]() { choose(true); });
    connect(m_rightButton, &QPushButton::clicked, this, [this]() { choose(false); });
    layout->addWidget(buttons);

    // Translating and naming come before the accessible names below, which read the fields' names
    // as they stand afterwards.
    TranslateControls(this);
    nameControlsByText(this);
    // "..." says nothing to a screen reader: it is named by what it chooses.
    m_leftButton->setAccessibleName(text(kTextBrowse) + QStringLiteral(" (") +
                                    m_left->accessibleName() + QLatin1Char(')'));
    m_rightButton->setAccessibleName(text(kTextBrowse) + QStringLiteral(" (") +
                                     m_right->accessibleName() + QLatin1Char(')'));
    // Room for a default name, a label and a folder path of some length.
    setMinimumWidth(fontMetrics().averageCharWidth() * 70);
    // The proposed name is selected so that typing replaces it.
    m_name->selectAll();
    m_name->setFocus();
}

void CDlgNewTask::choose(bool left) {
    QLineEdit* field = left ? m_left : m_right;
    if (m_kind == Kind::Backup) {
        const QString caption =
            text(left ? kTextChooseSourceFolders : kTextChooseDestinationFolders);
        // An empty optional, when the folder-list dialog is cancelled, leaves the field as it was.
        if (const std::optional<QString> edited = CDlgPathes::edit(this, caption, field->text())) {
            field->setText(*edited);
        }
        return;
    }
    // The picker starts at the field's trimmed text; a cancelled picker returns an empty string
    // and leaves the field unchanged.
    const QString picked = QFileDialog::getExistingDirectory(
        this, text(left ? kTextLeftFolder : kTextRightFolder), field->text().trimmed());
    if (!picked.isEmpty()) {
        field->setText(picked);
    }
}

QString CDlgNewTask::name() const {
    return m_name->text();
}

QString CDlgNewTask::label() const {
    const QString entered = m_label->currentText();
    // An empty label, including one cleared by the person, becomes the fixed no-category text.
    return entered.isEmpty() ? text(kTextNoCategory) : entered;
}

bool CDlgNewTask::firstVariant() const {
    // False means the second variant: one-way synchronization, or compressing to a ZIP file.
    return m_first->isChecked();
}

QString CDlgNewTask::leftPath() const {
    // Trimming makes a field of spaces alone come back empty, the same as one not given.
    return m_left->text().trimmed();
}

QString CDlgNewTask::rightPath() const {
    return m_right->text().trimmed();
}

} // namespace tdv
