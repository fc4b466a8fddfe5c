/*
 * Builds a task's settings dialog: a tree of page names on the left, a coloured title band, and a
 * stack of CTaskPage pages, each filled from the record when built. Backup tasks get the backup
 * General page and no Rules or Advanced page. The Exceptions page changes the record's exceptions
 * as soon as the person adds or removes one. The other pages write only in accept(), which first
 * asks every page to validate, opens the first page that fails and stays open, and otherwise calls
 * each page's writeTo in a fixed order. The record is held by reference and must outlive the
 * dialog.
 */
#include "dialogs/DlgTaskSettings.h"

#include <algorithm>
#include <climits>

#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIntValidator>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QTimeEdit>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>

#include "dialogs/ControlTexts.h"
#include "dialogs/MessageBoxes.h"
#include "engine/Exclusions.h"
#include "engine/TaskLog.h"
#include "text/Formats.h"
#include "text/TextIds.h"
#include "text/Texts.h"

namespace tdv {
namespace {

// 86400 seconds; timeOf clamps to one less, the last second a clock picker can show.
constexpr int kSecondsPerDay = 24 * 3600;

QString text(int number) {
    return QString::fromStdString(LookupText(number));
}

QString qs(const std::string& value) {
    return QString::fromStdString(value);
}

std::string ss(const QString& value) {
    return value.toStdString();
}

// A control with its number and English text; the accessible name is set once the dialog is
// translated (nameControlsByText).
template <typename Control> Control* control(QWidget* parent, int id, const char* english) {
    auto* made = new Control(QString::fromUtf8(english), parent);
    // An id of 0 leaves the control without a control number.
    if (id != 0) {
        setControlId(made, id);
    }
    return made;
}

// Example: 3725 gives 01:02:05, 90000 is clamped to 23:59:59, and -5 is clamped to 00:00:00.
QTime timeOf(std::int64_t seconds) {
    return QTime(0, 0).addSecs(
        static_cast<int>(std::clamp<std::int64_t>(seconds, 0, kSecondsPerDay - 1)));
}

// The inverse of timeOf within a day: 01:02:05 gives 3725.
int secondsOf(const QTime& time) {
    return time.hour() * 3600 + time.minute() * 60 + time.second();
}

// A clock picker is used as a duration field, so durations of a day or more cannot be shown.
QTimeEdit* durationPicker(QWidget* parent, int id, std::int64_t seconds) {
    auto* picker = new QTimeEdit(timeOf(seconds), parent);
    picker->setDisplayFormat(QStringLiteral("HH:mm:ss"));
    setControlId(picker, id);
    return picker;
}

QTreeWidget* listControl(QWidget* parent, int id, const std::vector<std::pair<int, int>>& columns) {
    auto* list = new QTreeWidget(parent);
    setControlId(list, id);
    list->setRootIsDecorated(false);
    // Several rows can be selected and removed together; see selectedRowsLastFirst.
    list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    list->setSelectionBehavior(QAbstractItemView::SelectRows);
    QStringList headers;
    for (const auto& [textNumber, width] : columns) {
        headers << text(textNumber);
    }
    list->setHeaderLabels(headers);
    const int unit = list->fontMetrics().averageCharWidth();
    for (std::size_t i = 0; i < columns.size(); ++i) {
        // The widths are pixels at the usual font; they grow with it.
        list->setColumnWidth(static_cast<int>(i), columns[i].second * unit / 8);
    }
    return list;
}

// The rows selected in a list, last first, so that removing them keeps the others' indexes.
std::vector<int> selectedRowsLastFirst(QTreeWidget* list) {
    // Example: selected rows {1, 4, 2} come back as {4, 2, 1}, so erasing row 4 first leaves rows
    // 1 and 2 where they were.
    std::vector<int> rows;
    for (QTreeWidgetItem* item : list->selectedItems()) {
        rows.push_back(list->indexOfTopLevelItem(item));
    }
    std::sort(rows.rbegin(), rows.rend());
    return rows;
}

// The task's name, at the top of both General pages.
QLineEdit* addNameField(QWidget* page, QVBoxLayout* layout, const STaskRecord& task) {
    auto* label = control<QLabel>(page, kControlTaskName, "Task Name");
    auto* name = new QLineEdit(qs(task.name), page);
    setControlId(name, 1058);
    // The buddy lets the label's shortcut move focus to the field.
    label->setBuddy(name);
    layout->addWidget(label);
    layout->addWidget(name);
    return name;
}

} // namespace

// General (synchronization) ------------------------------------------------------------------

CPageGeneralSync::CPageGeneralSync(const STaskRecord& task, QWidget* parent) : CTaskPage(parent) {
    auto* layout = new QVBoxLayout(this);
    m_name = addNameField(this, layout, task);
    // The radio index is the stored DeleteType value: 0, 1 or 2.
    m_delete[0] = control<QRadioButton>(this, 1046, "Never delete files");
    m_delete[1] = control<QRadioButton>(this, 1047, "Move deleted files to the Trash");
    m_delete[2] = control<QRadioButton>(this, 1048, "Delete files");
    for (int value = 0; value < 3; ++value) {
        // A stored value outside 0 to 2 leaves no button checked.
        m_delete[value]->setChecked(task.DeleteType == value);
        layout->addWidget(m_delete[value]);
    }
    m_moveToOld =
        control<QCheckBox>(this, 1049, "Move existing file to \"old\" folder before copying");
    m_copyAcl = control<QCheckBox>(this, 1033,
                                   "Copy permissions, owner and ACLs (the owner needs privileges)");
    m_emptyFolders = control<QCheckBox>(this, 1032, "Synchronize empty folders");
    m_moveToOld->setChecked(task.MoveToOld);
    m_copyAcl->setChecked(task.CopyACL);
    m_emptyFolders->setChecked(task.EmptyFolders);
    layout->addWidget(m_moveToOld);
    layout->addWidget(m_copyAcl);
    layout->addWidget(m_emptyFolders);
    layout->addStretch();
}

void CPageGeneralSync::writeTo(STaskRecord& task) const {
    task.name = ss(m_name->text());
    for (int value = 0; value < 3; ++value) {
        // With no button checked, DeleteType keeps its earlier value.
        if (m_delete[value]->isChecked()) {
            task.DeleteType = static_cast<std::uint8_t>(value);
        }
    }
    task.MoveToOld = m_moveToOld->isChecked();
    task.CopyACL = m_copyAcl->isChecked();
    task.EmptyFolders = m_emptyFolders->isChecked();
}

// General (backup) ----------------------------------------------------------------------------

CPageGeneralBackup::CPageGeneralBackup(const STaskRecord& task, QWidget* parent)
    : CTaskPage(parent) {
    auto* layout = new QVBoxLayout(this);
    m_name = addNameField(this, layout, task);

    auto* destination = control<QGroupBox>(this, 1208, "Destionation Folder");
    auto* destinationLayout = new QVBoxLayout(destination);
    m_newFolders = control<QRadioButton>(destination, 1099, "Create new folder for each backup");
    m_sameFolder =
        control<QRadioButton>(destination, 1060, "Use same folder (Overwrite existing files)");
    (task.NewFolders ? m_newFolders : m_sameFolder)->setChecked(true);
    destinationLayout->addWidget(m_newFolders);
    destinationLayout->addWidget(m_sameFolder);
    layout->addWidget(destination);

    auto* format = control<QGroupBox>(this, 1209, "Format");
    auto* formatLayout = new QVBoxLayout(format);
    m_compress = control<QCheckBox>(format, 1061, "Compress to ZIP file");
    m_compress->setChecked(task.Compress);
    formatLayout->addWidget(m_compress);
    layout->addWidget(format);

    m_copyAcl = control<QCheckBox>(this, 1033,
                                   "Copy permissions, owner and ACLs (the owner needs privileges)");
    m_emptyFolders = control<QCheckBox>(this, 1032, "Back up empty folders");
    m_copyAcl->setChecked(task.CopyACL);
    m_emptyFolders->setChecked(task.EmptyFolders);
    layout->addWidget(m_copyAcl);
    layout->addWidget(m_emptyFolders);
    layout->addStretch();
}

// The backup page writes no delete type and no "old" folder flag; those fields keep what the
// record held.
void CPageGeneralBackup::writeTo(STaskRecord& task) const {
    task.name = ss(m_name->text());
    task.NewFolders = m_newFolders->isChecked();
    task.EmptyFolders = m_emptyFolders->isChecked();
    task.CopyACL = m_copyAcl->isChecked();
    task.Compress = m_compress->isChecked();
}

// Rules ---------------------------------------------------------------------------------------

namespace {

// One rule's combo box: control number, English label, and three (text number, stored action)
// choices. The action goes into the item data, and writeTo stores that data.
struct RuleList {
    int id;
    const char* label;
    int choices[3][2]; // text, stored action
};

// Entries are in the order newer on left, newer right, only left, only right, matching m_stored,
// showRules and the fields array in writeTo.
constexpr RuleList kRuleLists[4] = {
    {1033,
     "File newer on left:",
     {{kTextDoNothing, kActionNone},
      {kTextCopyLeftToRight, kActionCopyLeftToRight},
      {kTextCopyRightToLeft, kActionCopyRightToLeft}}},
    {1034,
     "File newer on right:",
     {{kTextDoNothing, kActionNone},
      {kTextCopyLeftToRight, kActionCopyLeftToRight},
      {kTextCopyRightToLeft, kActionCopyRightToLeft}}},
    {1035,
     "File only on left:",
     {{kTextDoNothing, kActionNone},
      {kTextCopyLeftToRight, kActionCopyLeftToRight},
      {kTextDeleteLeftFile, kActionDeleteLeft}}},
    {1036,
     "File only on right:",
     {{kTextDoNothing, kActionNone},
      {kTextCopyRightToLeft, kActionCopyRightToLeft},
      {kTextDeleteRightFile, kActionDeleteRight}}},
};

} // namespace

// m_stored keeps the record's four rules so that choosing Custom again brings them back after a
// preset has replaced what is shown.
CPageRules::CPageRules(const STaskRecord& task, QWidget* parent)
    : CTaskPage(parent), m_stored{task.RuleNewerLeft, task.RuleNewerRight, task.RuleOnlyLeft,
                                  task.RuleOnlyRight} {
    auto* form = new QFormLayout(this);
    m_preset = new QComboBox(this);
    setControlId(m_preset, 1045);
    // The preset index is used as the task kind: the constructor selects index task.kind, and
    // writeTo stores the index as the kind.
    m_preset->addItems(
        {text(kTextTwoWaySynchronization), text(kTextOneWaySynchronization), text(kTextCustom)});
    auto* presetLabel = control<QLabel>(this, 1210, "Preset:");
    presetLabel->setBuddy(m_preset);
    form->addRow(presetLabel, m_preset);
    for (int i = 0; i < 4; ++i) {
        m_rules[i] = new QComboBox(this);
        setControlId(m_rules[i], kRuleLists[i].id);
        for (const auto& [textNumber, action] : kRuleLists[i].choices) {
            m_rules[i]->addItem(text(textNumber), action);
        }
        auto* label = control<QLabel>(this, 1211 + i, kRuleLists[i].label);
        label->setBuddy(m_rules[i]);
        form->addRow(label, m_rules[i]);
    }
    // A kind beyond Custom selects nothing (-1), and writeTo then leaves the kind unchanged.
    m_preset->setCurrentIndex(task.kind <= kTaskCustom ? task.kind : -1);
    showRules(m_stored);
    for (QComboBox* rule : m_rules) {
        // The rule boxes can be edited only for Custom; a preset shows its rules read-only.
        rule->setEnabled(task.kind == kTaskCustom);
    }
    connect(m_preset, &QComboBox::activated, this, &CPageRules::presetChosen);
}

void CPageRules::showRules(const std::uint8_t (&rules)[4]) {
    for (int i = 0; i < 4; ++i) {
        // findData gives -1 for a stored action that no choice holds, which leaves that box blank;
        // writeTo then keeps the stored value.
        m_rules[i]->setCurrentIndex(m_rules[i]->findData(rules[i]));
    }
}

// Connected to activated, which fires only on a choice by the person. Custom shows the record's
// own rules, not those of the preset shown last.
void CPageRules::presetChosen(int index) {
    if (index == kTaskCustom) {
        showRules(m_stored);
    } else {
        // A scratch record whose applyRulePreset fills the four rules for the chosen kind, so the
        // preset values come from a single place.
        STaskRecord preset;
        preset.kind = static_cast<std::uint8_t>(index);
        preset.applyRulePreset();
        const std::uint8_t rules[4] = {preset.RuleNewerLeft, preset.RuleNewerRight,
                                       preset.RuleOnlyLeft, preset.RuleOnlyRight};
        showRules(rules);
    }
    for (QComboBox* rule : m_rules) {
        rule->setEnabled(index == kTaskCustom);
    }
}

void CPageRules::writeTo(STaskRecord& task) const {
    // With no preset selected the kind is kept.
    if (m_preset->currentIndex() >= 0) {
        task.kind = static_cast<std::uint8_t>(m_preset->currentIndex());
    }
    std::uint8_t* fields[4] = {&task.RuleNewerLeft, &task.RuleNewerRight, &task.RuleOnlyLeft,
                               &task.RuleOnlyRight};
    for (int i = 0; i < 4; ++i) {
        // A stored value that no list entry shows is kept as it was.
        if (m_rules[i]->currentIndex() >= 0) {
            *fields[i] = static_cast<std::uint8_t>(m_rules[i]->currentData().toInt());
        }
    }
}

// Advanced ------------------------------------------------------------------------------------

CPageAdvanced::CPageAdvanced(const STaskRecord& task, QWidget* parent)
    : CTaskPage(parent), m_storedTolerance(task.TimeTolerance) {
    // m_storedTolerance keeps the exact stored value, since the picker clamps values outside one
    // day.
    auto* layout = new QVBoxLayout(this);
    m_compareCrc = control<QCheckBox>(this, 1080,
                                      "Compare files' CRC checksums (detect identical files that "
                                      "have different timestamps)");
    m_verifyCrc = control<QCheckBox>(this, 1074, "Verify files' CRC checksums after synchronizing");
    m_tolerate = control<QCheckBox>(this, 1075, "Tolerate time differences of up to:");
    m_compareCrc->setChecked(task.CompareCRC);
    m_verifyCrc->setChecked(task.VerifyCRC);
    m_tolerate->setChecked(task.TolerateTimeDiff);
    layout->addWidget(m_compareCrc);
    layout->addWidget(m_verifyCrc);
    auto* row = new QHBoxLayout;
    m_tolerance = durationPicker(this, 1077, task.TimeTolerance);
    m_tolerance->setAccessibleName(QStringLiteral("Tolerate time differences of up to"));
    m_toleranceLabel = control<QLabel>(this, 1215, "[HH:MM:SS]");
    row->addWidget(m_tolerate);
    row->addWidget(m_tolerance);
    row->addWidget(m_toleranceLabel);
    row->addStretch();
    layout->addLayout(row);
    layout->addStretch();
    // Enables the picker and its hint with the checkbox; it is called once for the starting state
    // and then on every toggle.
    auto follow = [this] {
        m_tolerance->setEnabled(m_tolerate->isChecked());
        m_toleranceLabel->setEnabled(m_tolerate->isChecked());
    };
    follow();
    connect(m_tolerate, &QCheckBox::toggled, this, follow);
}

void CPageAdvanced::writeTo(STaskRecord& task) const {
    task.CompareCRC = m_compareCrc->isChecked();
    task.VerifyCRC = m_verifyCrc->isChecked();
    task.TolerateTimeDiff = m_tolerate->isChecked();
    // Example: a stored 100000 is shown as 23:59:59 (86399). Left as it is, 100000 is stored
    // again; changed to 00:00:30, 30 is stored.
    const int shown = secondsOf(m_tolerance->time());
    // A stored value the picker cannot show stays as long as the picker was not changed.
    task.TimeTolerance = shown == secondsOf(timeOf(m_storedTolerance)) ? m_storedTolerance : shown;
}

// Commands ------------------------------------------------------------------------------------

CPageCommands::CPageCommands(const STaskRecord& task, QWidget* parent) : CTaskPage(parent) {
    // Each command takes two grid rows: the label on row 2r, then the field and its button on row
    // 2r+1; row 4 takes the extra height.
    auto* layout = new QGridLayout(this);
    const auto addRow = [&](int row, int id, int labelId, const char* english,
                            const std::string& value) {
        auto* label = control<QLabel>(this, labelId, english);
        auto* field = new QLineEdit(qs(value), this);
        setControlId(field, id);
        label->setBuddy(field);
        auto* pick = new QPushButton(QStringLiteral("..."), this);
        // Example: "Before applying:" gives "Choose a program for Before applying".
        pick->setAccessibleName(QStringLiteral("Choose a program for ") +
                                QString::fromUtf8(english).remove(QLatin1Char(':')));
        connect(pick, &QPushButton::clicked, this, [this, field] {
            // The picker starts from the field's text; an empty result leaves the field unchanged.
            const QString program = QFileDialog::getOpenFileName(this, QString(), field->text());
            if (!program.isEmpty()) {
                // A path with blanks stays one word for the shell that runs the command.
                field->setText(program.contains(QLatin1Char(' '))
                                   ? QLatin1Char('"') + program + QLatin1Char('"')
                                   : program);
            }
        });
        layout->addWidget(label, row * 2, 0, 1, 2);
        layout->addWidget(field, row * 2 + 1, 0);
        layout->addWidget(pick, row * 2 + 1, 1);
        return field;
    };
    m_before = addRow(0, 1102, 1216, "Before applying:", task.CmdBefore);
    m_after = addRow(1, 1103, 1217, "After applying:", task.CmdAfter);
    layout->setRowStretch(4, 1);
}

void CPageCommands::writeTo(STaskRecord& task) const {
    task.CmdBefore = ss(m_before->text());
    task.CmdAfter = ss(m_after->text());
}

// Logging -------------------------------------------------------------------------------------

namespace {
// One folder for the whole process, shared by every Logging page. Once a folder has been picked,
// later Browse clicks start there instead of at the field's path.
QString& lastPickedLogFolder() {
    static QString folder;
    return folder;
}
} // namespace

CPageLogging::CPageLogging(const STaskRecord& task, QWidget* parent)
    : CTaskPage(parent), m_task(task) {
    auto* layout = new QGridLayout(this);
    m_useLog = control<QCheckBox>(this, 2213, "Log task progress details to file");
    m_useLog->setChecked(task.UseLog);
    layout->addWidget(m_useLog, 0, 0, 1, 3);

    auto* pathLabel = control<QLabel>(this, 1218, "Log file path:");
    // An empty LogPath shows the default folder. The field is read-only, so only Browse changes
    // it.
    m_path = new QLineEdit(qs(task.LogPath.empty() ? defaultLogFolder() : task.LogPath), this);
    m_path->setReadOnly(true);
    setControlId(m_path, 1078);
    pathLabel->setBuddy(m_path);
    auto* browse = control<QPushButton>(this, 1020, "&Browse");
    connect(browse, &QPushButton::clicked, this, [this] {
        const QString start =
            lastPickedLogFolder().isEmpty() ? m_path->text() : lastPickedLogFolder();
        const QString folder = QFileDialog::getExistingDirectory(this, QString(), start);
        if (!folder.isEmpty()) {
            lastPickedLogFolder() = folder;
            m_path->setText(folder);
        }
    });
    auto* open = control<QPushButton>(this, 1219, "&Open");
    connect(open, &QPushButton::clicked, this,
            [this] { QDesktopServices::openUrl(QUrl::fromLocalFile(qs(logFilePath(m_task)))); });
    // Checked once, when the page is built; choosing another folder does not enable or disable
    // Open.
    open->setEnabled(QFileInfo::exists(qs(logFilePath(task))));
    layout->addWidget(pathLabel, 1, 0, 1, 3);
    layout->addWidget(m_path, 2, 0);
    layout->addWidget(browse, 2, 1);
    layout->addWidget(open, 2, 2);

    auto* sizeLabel = control<QLabel>(this, 1220, "Max size (KB):");
    m_size = new QLineEdit(QString::number(task.MaxLogSize), this);
    // Empty, negative or non-numeric text is not acceptable input, so validate() refuses it.
    m_size->setValidator(new QIntValidator(0, INT_MAX, m_size));
    setControlId(m_size, 1085);
    sizeLabel->setBuddy(m_size);
    auto* sizeRow = new QHBoxLayout;
    sizeRow->addWidget(sizeLabel);
    sizeRow->addWidget(m_size);
    sizeRow->addStretch();
    layout->addLayout(sizeRow, 3, 0, 1, 3);
    layout->setRowStretch(4, 1);
    // These follow the checkbox; the Open button stays enabled whatever the checkbox shows.
    m_dependents = {pathLabel, m_path, browse, sizeLabel, m_size};
    followUseLog();
    connect(m_useLog, &QCheckBox::toggled, this, &CPageLogging::followUseLog);
}

void CPageLogging::followUseLog() {
    for (QWidget* widget : m_dependents) {
        widget->setEnabled(m_useLog->isChecked());
    }
}

// Runs from the dialog's accept() even when logging is off and the size field is disabled; on
// failure the caller opens this page and focus goes to the size field.
bool CPageLogging::validate() {
    if (m_size->hasAcceptableInput()) {
        return true;
    }
    showMessage(this, MessageKind::Error, QStringLiteral("Please enter an integer."));
    m_size->setFocus();
    return false;
}

void CPageLogging::writeTo(STaskRecord& task) const {
    task.UseLog = m_useLog->isChecked();
    // What the page shows is what is kept: an empty path shows the default folder, and OK
    // stores that folder.
    task.LogPath = ss(m_path->text());
    // Reached only after validate() accepted the text, so toInt converts it successfully.
    task.MaxLogSize = m_size->text().toInt();
}

// Exceptions ----------------------------------------------------------------------------------

CPageExceptions::CPageExceptions(STaskRecord& task, QWidget* parent)
    : CTaskPage(parent), m_task(task) {
    // This page holds the record itself, not a copy: add, removeSelected and clear change
    // m_task.exceptions at once, keeping list row i equal to exceptions[i].
    auto* layout = new QGridLayout(this);
    m_list = listControl(this, 1053, {{kTextException, 300}, {kTextRegex, 50}});
    m_list->setAccessibleName(text(kTextPageExceptions));
    auto* remove = control<QPushButton>(this, 1023, "&Remove");
    auto* clearButton = control<QPushButton>(this, 1019, "&Clear");
    m_pattern = new QLineEdit(this);
    // Patterns longer than 4095 characters cannot be typed or pasted.
    m_pattern->setMaxLength(4095);
    m_pattern->setAccessibleName(text(kTextException));
    setControlId(m_pattern, 1055);
    m_regex = control<QCheckBox>(this, 1054, "Regular Expressions");
    auto* addButton = control<QPushButton>(this, 1021, "&Add");
    auto* howTheyMatch = new QLabel(text(kTextExceptionsMatchHow), this);
    howTheyMatch->setWordWrap(true);
    howTheyMatch->setObjectName(QStringLiteral("exceptionsMatchHow"));
    layout->addWidget(m_list, 0, 0, 3, 2);
    layout->addWidget(remove, 0, 2);
    layout->addWidget(clearButton, 1, 2);
    layout->addWidget(m_pattern, 3, 0, 1, 2);
    layout->addWidget(m_regex, 4, 0);
    layout->addWidget(howTheyMatch, 5, 0, 1, 3);
    layout->addWidget(addButton, 3, 2);
    layout->setRowStretch(2, 1);
    for (const SException& exception : task.exceptions) {
        appendRow(exception);
    }
    // The filter sees the field's key presses before the dialog, which is how Enter reaches add()
    // and not OK.
    m_pattern->installEventFilter(this);
    connect(addButton, &QPushButton::clicked, this, &CPageExceptions::add);
    connect(remove, &QPushButton::clicked, this, &CPageExceptions::removeSelected);
    connect(clearButton, &QPushButton::clicked, this, &CPageExceptions::clear);
    connect(m_list, &QTreeWidget::itemSelectionChanged, this, &CPageExceptions::rowSelected);
}

bool CPageExceptions::eventFilter(QObject* watched, QEvent* event) {
    // Enter in the pattern field adds, and must not reach the dialog's OK.
    if (watched == m_pattern && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            add();
            return true;
        }
    }
    // Every other event goes on to the base class unchanged.
    return CTaskPage::eventFilter(watched, event);
}

void CPageExceptions::appendRow(const SException& exception) {
    auto* row = new QTreeWidgetItem(
        m_list, {qs(exception.pattern), text(exception.isRegex ? kTextYes : kTextNo)});
    m_list->addTopLevelItem(row);
}

void CPageExceptions::add() {
    const std::string pattern = ss(m_pattern->text());
    // An empty pattern does nothing and shows no message.
    if (pattern.empty()) {
        return;
    }
    for (const SException& existing : m_task.exceptions) {
        // An exact, case-sensitive duplicate only clears the field, whatever its Regular
        // Expressions setting.
        if (existing.pattern == pattern) {
            m_pattern->clear();
            return;
        }
    }
    const SException exception{pattern, m_regex->isChecked()};
    if (exception.isRegex) {
        // Told now, not found later as a skipped pattern in a run's log.
        const std::string error = ExclusionTest::regexError(pattern);
        if (!error.empty()) {
            showMessage(this, MessageKind::Error,
                        text(kTextInvalidRegex) + QStringLiteral(": ") + qs(error));
            return;
        }
    }
    // The record and the list grow together, so their indexes stay in step.
    m_task.exceptions.push_back(exception);
    appendRow(exception);
    m_pattern->clear();
    m_list->clearSelection();
}

void CPageExceptions::rowSelected() {
    const QList<QTreeWidgetItem*> selected = m_list->selectedItems();
    if (selected.isEmpty()) {
        return;
    }
    // Copies the first selected row back into the field, so a pattern can be corrected and added
    // again.
    m_pattern->setText(selected.front()->text(0));
    if (selected.front()->text(1).compare(text(kTextYes), Qt::CaseInsensitive) == 0) {
        m_regex->setChecked(true);
    }
}

void CPageExceptions::removeSelected() {
    // Last row first, so each erase index still names the same entry in both the list and the
    // record.
    for (const int row : selectedRowsLastFirst(m_list)) {
        delete m_list->takeTopLevelItem(row);
        m_task.exceptions.erase(m_task.exceptions.begin() + row);
    }
}

void CPageExceptions::clear() {
    // Empties the list, the record's exceptions and the field, with no confirmation.
    m_list->clear();
    m_task.exceptions.clear();
    m_pattern->clear();
}

void CPageExceptions::writeTo(STaskRecord& /*task*/) const {
    // The list was edited in place as the person went.
}

// Times ---------------------------------------------------------------------------------------

namespace {

void setClockFormat(QTimeEdit* picker, bool twentyFourHour) {
    // Example: 14:05 shows as "14:05" in 24-hour form and as "02:05 PM" otherwise.
    picker->setDisplayFormat(twentyFourHour ? QStringLiteral("HH:mm") : QStringLiteral("hh:mm AP"));
}

QString clockText(std::int8_t hour, std::int8_t minute, bool twentyFourHour) {
    // timeOfDayText takes a twelve-hour flag, hence the negation.
    return qs(timeOfDayText(hour, minute, !twentyFourHour));
}

} // namespace

CPageTimes::CPageTimes(const STaskRecord& task, bool twentyFourHour, QWidget* parent)
    : CTaskPage(parent), m_twentyFourHour(twentyFourHour) {
    auto* layout = new QGridLayout(this);
    // m_trigger is indexed by the trigger values, which writeTo stores as the task's Trigger.
    m_trigger[kTriggerManual] = control<QRadioButton>(this, 1056, "Manual run");
    m_trigger[kTriggerRemovableDrive] =
        control<QRadioButton>(this, 2215, "When both folders become available (removable drives)");
    m_trigger[kTriggerRealTime] =
        control<QRadioButton>(this, 1057, "Real Time (when left or right folder is changed)");
    m_trigger[kTriggerScheduled] = control<QRadioButton>(this, 1029, "At these times:");
    layout->addWidget(m_trigger[kTriggerManual], 0, 0, 1, 4);
    layout->addWidget(m_trigger[kTriggerRemovableDrive], 1, 0, 1, 4);
    auto* realTimeRow = new QHBoxLayout;
    realTimeRow->addWidget(m_trigger[kTriggerRealTime]);
    auto* delayLabel = control<QLabel>(this, 1221, "delay:");
    m_delay = new QLineEdit(QString::number(task.RealTimeDelay), this);
    // The validator accepts 0 or more; writeTo stores 0 for text that is not a number, such as an
    // empty field.
    m_delay->setValidator(new QIntValidator(0, INT_MAX, m_delay));
    m_delay->setMaximumWidth(m_delay->fontMetrics().averageCharWidth() * 8);
    setControlId(m_delay, 4218);
    delayLabel->setBuddy(m_delay);
    realTimeRow->addWidget(delayLabel);
    realTimeRow->addWidget(m_delay);
    realTimeRow->addWidget(control<QLabel>(this, 1222, "seconds"));
    realTimeRow->addStretch();
    layout->addLayout(realTimeRow, 2, 0, 1, 4);
    layout->addWidget(m_trigger[kTriggerScheduled], 3, 0, 1, 4);

    m_list = listControl(
        this, 1032, {{kTextDay, 100}, {kTextFrom, 120}, {kTextToColumn, 120}, {kTextEvery, 80}});
    m_list->setAccessibleName(text(kTextPageTimes));
    auto* remove = control<QPushButton>(this, 1023, "&Remove");
    auto* clearButton = control<QPushButton>(this, 1019, "&Clear");
    layout->addWidget(m_list, 4, 0, 3, 3);
    layout->addWidget(remove, 4, 3);
    layout->addWidget(clearButton, 5, 3);
    layout->setRowStretch(6, 1);

    m_day = new QComboBox(this);
    setControlId(m_day, 1031);
    // Index 0 is "every day" and index i is day i - 1, so "every day" is stored as day -1.
    // refillList turns day d back into text number kTextEveryday + d + 1.
    for (int number = kTextEveryday; number <= kTextEveryday + 7; ++number) {
        m_day->addItem(text(number));
    }
    m_day->setAccessibleName(text(kTextDay));
    m_from = new QTimeEdit(this);
    setControlId(m_from, 1034);
    m_to = new QTimeEdit(this);
    setControlId(m_to, 1033);
    auto* fromLabel = control<QLabel>(this, 1223, "From:");
    auto* toLabel = control<QLabel>(this, 1224, "To:");
    fromLabel->setBuddy(m_from);
    toLabel->setBuddy(m_to);
    auto* addButton = control<QPushButton>(this, 1021, "&Add");
    m_twentyFour = control<QCheckBox>(this, 1030, "24-Hour");
    auto* intervalLabel = control<QLabel>(this, 1225, "Interval:");
    // The interval starts at 600 seconds, shown as 00:10:00.
    m_interval = durationPicker(this, 1035, 600);
    intervalLabel->setBuddy(m_interval);
    auto* intervalHint = control<QLabel>(this, 1215, "[HH:MM:SS]");
    auto* pickers = new QGridLayout;
    pickers->addWidget(m_day, 0, 0);
    pickers->addWidget(fromLabel, 0, 1);
    pickers->addWidget(m_from, 0, 2);
    pickers->addWidget(toLabel, 0, 3);
    pickers->addWidget(m_to, 0, 4);
    pickers->addWidget(addButton, 0, 5);
    pickers->addWidget(m_twentyFour, 1, 0);
    pickers->addWidget(intervalLabel, 1, 1);
    pickers->addWidget(m_interval, 1, 2);
    pickers->addWidget(intervalHint, 1, 3, 1, 2);
    layout->addLayout(pickers, 7, 0, 1, 4);
    // Every control of the time list is enabled only while "At these times:" is checked.
    m_scheduleControls = {m_list,        remove,     clearButton, m_day,     fromLabel,
                          m_from,        toLabel,    m_to,        addButton, m_twentyFour,
                          intervalLabel, m_interval, intervalHint};

    m_twentyFour->setChecked(twentyFourHour);
    setClockFormat(m_from, twentyFourHour);
    setClockFormat(m_to, twentyFourHour);
    if (task.Trigger <= kTriggerRemovableDrive) {
        m_trigger[task.Trigger]->setChecked(true);
    }
    // The per-day map becomes one flat list in map order. List row i is always m_rows[i], because
    // refillList rebuilds the list from m_rows.
    for (const auto& [day, entries] : task.schedule.days) {
        for (const SDurInter& entry : entries) {
            m_rows.emplace_back(day, entry);
        }
    }
    // Fills the list before followTrigger runs, so the first enable state covers the filled list.
    refillList();
    followTrigger();

    for (QRadioButton* button : m_trigger) {
        // Every radio button is connected, so a switch runs followTrigger twice (one button off,
        // one on) with the same end state.
        connect(button, &QRadioButton::toggled, this, &CPageTimes::followTrigger);
    }
    connect(addButton, &QPushButton::clicked, this, &CPageTimes::add);
    connect(remove, &QPushButton::clicked, this, &CPageTimes::removeSelected);
    connect(clearButton, &QPushButton::clicked, this, [this] {
        m_rows.clear();
        refillList();
    });
    connect(m_twentyFour, &QCheckBox::toggled, this, &CPageTimes::setTwentyFourHour);
    connect(m_list, &QTreeWidget::itemSelectionChanged, this, &CPageTimes::rowSelected);
}

void CPageTimes::followTrigger() {
    for (QWidget* widget : m_scheduleControls) {
        widget->setEnabled(m_trigger[kTriggerScheduled]->isChecked());
    }
}

void CPageTimes::setTwentyFourHour(bool on) {
    // Only the display changes; stored hours and minutes are always 24-hour values.
    m_twentyFourHour = on;
    setClockFormat(m_from, on);
    setClockFormat(m_to, on);
    refillList();
}

void CPageTimes::refillList() {
    m_list->clear();
    for (const auto& [day, entry] : m_rows) {
        // A whole-day entry shows 00:00 to 23:59, whatever its hour fields hold.
        const bool whole = entry.wholeDay();
        new QTreeWidgetItem(
            m_list,
            {text(kTextEveryday + day + 1),
             clockText(whole ? 0 : entry.fromHour, whole ? 0 : entry.fromMinute, m_twentyFourHour),
             clockText(whole ? 23 : entry.toHour, whole ? 59 : entry.toMinute, m_twentyFourHour),
             qs(durationText(entry.interval))});
    }
}

CTimeLimitsInter CPageTimes::grouped() const {
    CTimeLimitsInter schedule;
    for (const auto& [day, entry] : m_rows) {
        // Within each day, entries keep their order from m_rows.
        schedule.days[day].push_back(entry);
    }
    return schedule;
}

void CPageTimes::add() {
    // No day chosen means nothing is added.
    if (m_day->currentIndex() < 0) {
        return;
    }
    const auto day = static_cast<std::int8_t>(m_day->currentIndex() - 1);
    SDurInter entry;
    entry.fromHour = static_cast<std::int8_t>(m_from->time().hour());
    entry.fromMinute = static_cast<std::int8_t>(m_from->time().minute());
    entry.toHour = static_cast<std::int8_t>(m_to->time().hour());
    entry.toMinute = static_cast<std::int8_t>(m_to->time().minute());
    entry.interval = secondsOf(m_interval->time());
    CTimeLimitsInter schedule = grouped();
    // addScheduleEntry works on a grouped copy and returns a text number to refuse the entry, or 0
    // after changing the copy. A refusal leaves m_rows and the list untouched.
    if (const int refusal = addScheduleEntry(schedule, day, entry); refusal != 0) {
        showMessage(this, MessageKind::Information, text(refusal));
        return;
    }
    // The rows the rule kept stay where they were; what is left of the schedule is the new entry.
    std::vector<Row> kept;
    // Each old row still found in the copy is kept in place and removed from the copy. Example:
    // rows A (Monday) and B (Tuesday), then C added on Monday: the copy holds Monday [A, C] and
    // Tuesday [B], so A and B are kept, only C is left over, and the rows become A, B, C.
    for (const Row& row : m_rows) {
        auto found = schedule.days.find(row.first);
        if (found == schedule.days.end()) {
            continue;
        }
        auto& entries = found->second;
        auto same = std::find(entries.begin(), entries.end(), row.second);
        if (same != entries.end()) {
            entries.erase(same);
            kept.push_back(row);
        }
    }
    // Whatever the copy still holds is appended after the kept rows.
    for (const auto& [leftDay, entries] : schedule.days) {
        for (const SDurInter& added : entries) {
            kept.emplace_back(leftDay, added);
        }
    }
    m_rows = std::move(kept);
    refillList();
}

void CPageTimes::rowSelected() {
    const QList<QTreeWidgetItem*> selected = m_list->selectedItems();
    if (selected.isEmpty()) {
        return;
    }
    const auto& [day, entry] =
        m_rows[static_cast<std::size_t>(m_list->indexOfTopLevelItem(selected.front()))];
    m_day->setCurrentIndex(day + 1);
    // A whole-day entry leaves the From and To pickers as they were.
    if (!entry.wholeDay()) {
        m_from->setTime(QTime(entry.fromHour, entry.fromMinute));
        m_to->setTime(QTime(entry.toHour, entry.toMinute));
    }
    m_interval->setTime(timeOf(entry.interval));
}

void CPageTimes::removeSelected() {
    for (const int row : selectedRowsLastFirst(m_list)) {
        // Last row first, so each erase index still names the row the person selected.
        m_rows.erase(m_rows.begin() + row);
    }
    refillList();
}

void CPageTimes::writeTo(STaskRecord& task) const {
    for (int kind = 0; kind < 4; ++kind) {
        // With no button checked, Trigger keeps its earlier value.
        if (m_trigger[kind]->isChecked()) {
            task.Trigger = static_cast<std::uint8_t>(kind);
        }
    }
    bool number = false;
    const int delay = m_delay->text().toInt(&number);
    task.RealTimeDelay = number ? delay : 0;
    // The schedule is rebuilt from the rows, so this page's edits replace the record's schedule as
    // a whole.
    task.schedule = grouped();
}

// The dialog ----------------------------------------------------------------------------------

CDlgTaskSettings::CDlgTaskSettings(STaskRecord& task, const QString& caption, bool twentyFourHour,
                                   bool openAtTimes, QWidget* parent)
    : QDialog(parent), m_task(task) {
    // The layout puts the page tree on the left across two rows, the title band above the page
    // stack, and OK and Cancel below both.
    setWindowTitle(caption);
    auto* layout = new QGridLayout(this);
    m_tree = new QTreeWidget(this);
    m_tree->setHeaderHidden(true);
    m_tree->setRootIsDecorated(false);
    m_tree->setAccessibleName(text(kTextSettings));
    m_tree->setMaximumWidth(m_tree->fontMetrics().averageCharWidth() * 22);
    m_title = new QLabel(this);
    m_title->setAutoFillBackground(true);
    QPalette band = m_title->palette();
    // A dark blue band with white bold text, one and a half times the normal size.
    band.setColor(QPalette::Window, QColor(0, 0, 128));
    band.setColor(QPalette::WindowText, Qt::white);
    m_title->setPalette(band);
    QFont titleFont = m_title->font();
    titleFont.setBold(true);
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.5);
    m_title->setFont(titleFont);
    m_title->setContentsMargins(6, 3, 6, 3);
    m_stack = new QStackedWidget(this);

    const bool backup = task.kind == kTaskBackup;
    // Each page is stored with its tree text number, shown in the stack, and given a tree item
    // whose data holds that number. page() and pageChosen find pages by it, and the order of these
    // calls sets the tree order and the validation order.
    const auto addPage = [this](int treeText, CTaskPage* page) {
        m_pages.emplace_back(treeText, page);
        m_stack->addWidget(page);
        auto* item = new QTreeWidgetItem(m_tree, {text(treeText)});
        item->setData(0, Qt::UserRole, treeText);
    };
    // For backup tasks no Rules or Advanced page is built, so page() returns null for them and
    // accept() skips them.
    addPage(kTextPageGeneral, backup ? static_cast<CTaskPage*>(new CPageGeneralBackup(task, this))
                                     : new CPageGeneralSync(task, this));
    if (!backup) {
        addPage(kTextPageRules, new CPageRules(task, this));
    }
    addPage(kTextPageExceptions, new CPageExceptions(task, this));
    // Kept apart so twentyFourHour() can read the Times page's current setting.
    m_times = new CPageTimes(task, twentyFourHour, this);
    addPage(kTextPageTimes, m_times);
    if (!backup) {
        addPage(kTextPageAdvanced, new CPageAdvanced(task, this));
    }
    addPage(kTextPageCommands, new CPageCommands(task, this));
    addPage(kTextPageLogging, new CPageLogging(task, this));

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    setControlId(buttons->button(QDialogButtonBox::Ok), 1);
    setControlId(buttons->button(QDialogButtonBox::Cancel), 2);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(m_tree, 0, 0, 2, 1);
    layout->addWidget(m_title, 0, 1);
    layout->addWidget(m_stack, 1, 1);
    layout->addWidget(buttons, 2, 0, 1, 2);
    layout->setColumnStretch(1, 1);

    TranslateControls(this);
    nameControlsByText(this);
    // Connected before the first page is selected below, so pageChosen runs for it and fills the
    // title and the stack.
    connect(m_tree, &QTreeWidget::currentItemChanged, this, &CDlgTaskSettings::pageChosen);
    // The caller's openAtTimes picks the Times page; otherwise General opens first.
    const int first = openAtTimes ? kTextPageTimes : kTextPageGeneral;
    for (int i = 0; i < m_tree->topLevelItemCount(); ++i) {
        if (m_tree->topLevelItem(i)->data(0, Qt::UserRole).toInt() == first) {
            m_tree->setCurrentItem(m_tree->topLevelItem(i));
        }
    }
    // The schedule list shows its four columns without scrolling.
    setMinimumWidth(fontMetrics().averageCharWidth() * 110);
}

void CDlgTaskSettings::pageChosen(QTreeWidgetItem* current, QTreeWidgetItem* previous) {
    // Only the current page's tree entry is bold; the previous entry loses its bold.
    if (previous != nullptr) {
        QFont normal = previous->font(0);
        normal.setBold(false);
        previous->setFont(0, normal);
    }
    if (current == nullptr) {
        return;
    }
    QFont bold = current->font(0);
    bold.setBold(true);
    current->setFont(0, bold);
    m_title->setText(current->text(0));
    // The stack page is found by the text number stored in the tree item.
    m_stack->setCurrentWidget(page(current->data(0, Qt::UserRole).toInt()));
}

// A linear search over the pages; it returns null when the page was not built for this task kind.
CTaskPage* CDlgTaskSettings::page(int treeText) const {
    for (const auto& [number, page] : m_pages) {
        if (number == treeText) {
            return page;
        }
    }
    return nullptr;
}

int CDlgTaskSettings::currentPageText() const {
    const QTreeWidgetItem* item = m_tree->currentItem();
    // -1 when no page is selected.
    return item == nullptr ? -1 : item->data(0, Qt::UserRole).toInt();
}

bool CDlgTaskSettings::twentyFourHour() const {
    return m_times->twentyFourHour();
}

void CDlgTaskSettings::accept() {
    // Pages validate in tree order. The first failure selects its tree item, which shows that page
    // through pageChosen, and returns without writing anything or closing.
    for (const auto& [number, page] : m_pages) {
        if (!page->validate()) {
            for (int i = 0; i < m_tree->topLevelItemCount(); ++i) {
                if (m_tree->topLevelItem(i)->data(0, Qt::UserRole).toInt() == number) {
                    m_tree->setCurrentItem(m_tree->topLevelItem(i));
                }
            }
            return;
        }
    }
    // The order in which the pages hand their values back.
    const int order[] = {kTextPageTimes,    kTextPageCommands, kTextPageLogging,
                         kTextPageAdvanced, kTextPageRules,    kTextPageGeneral};
    for (const int number : order) {
        if (CTaskPage* shown = page(number)) {
            shown->writeTo(m_task);
        }
    }
    // Closes with Accepted only after every page has written into the record.
    QDialog::accept();
}

} // namespace tdv
