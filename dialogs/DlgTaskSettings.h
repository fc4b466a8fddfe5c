// CDlgTaskSettings: the settings of one task, a tree of pages on the left and the chosen page on
// the right. Each page fills its controls from the task record when the dialog opens and writes
// them back on OK; Cancel drops them, except the exception list, which its page edits in place.
#pragma once

#include <utility>
#include <vector>

#include <QDialog>
#include <QString>

#include "model/TaskRecord.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QRadioButton;
class QStackedWidget;
class QTimeEdit;
class QTreeWidget;
class QTreeWidgetItem;

namespace tdv {

class CTaskPage : public QWidget {
    Q_OBJECT

public:
    using QWidget::QWidget;
    // Hands the control values back into the record.
    virtual void writeTo(STaskRecord& task) const = 0;
    // False when a control holds a value that OK must refuse; the page says why.
    [[nodiscard]] virtual bool validate() { return true; }
};

class CPageGeneralSync : public CTaskPage {
    Q_OBJECT
public:
    CPageGeneralSync(const STaskRecord& task, QWidget* parent);
    void writeTo(STaskRecord& task) const override;

private:
    QLineEdit* m_name;
    QRadioButton* m_delete[3];
    QCheckBox* m_moveToOld;
    QCheckBox* m_copyAcl;
    QCheckBox* m_emptyFolders;
};

class CPageGeneralBackup : public CTaskPage {
    Q_OBJECT
public:
    CPageGeneralBackup(const STaskRecord& task, QWidget* parent);
    void writeTo(STaskRecord& task) const override;

private:
    QLineEdit* m_name;
    QRadioButton* m_newFolders;
    QRadioButton* m_sameFolder;
    QCheckBox* m_compress;
    QCheckBox* m_copyAcl;
    QCheckBox* m_emptyFolders;
};

class CPageRules : public CTaskPage {
    Q_OBJECT
public:
    CPageRules(const STaskRecord& task, QWidget* parent);
    void writeTo(STaskRecord& task) const override;

private:
    void presetChosen(int index);
    void showRules(const std::uint8_t (&rules)[4]);

    QComboBox* m_preset;
    QComboBox* m_rules[4];
    std::uint8_t m_stored[4];
};

class CPageAdvanced : public CTaskPage {
    Q_OBJECT
public:
    CPageAdvanced(const STaskRecord& task, QWidget* parent);
    void writeTo(STaskRecord& task) const override;

private:
    QCheckBox* m_compareCrc;
    QCheckBox* m_verifyCrc;
    QCheckBox* m_tolerate;
    QTimeEdit* m_tolerance;
    QLabel* m_toleranceLabel;
    std::int32_t m_storedTolerance;
};

class CPageCommands : public CTaskPage {
    Q_OBJECT
public:
    CPageCommands(const STaskRecord& task, QWidget* parent);
    void writeTo(STaskRecord& task) const override;

private:
    QLineEdit* m_before;
    QLineEdit* m_after;
};

class CPageLogging : public CTaskPage {
    Q_OBJECT
public:
    CPageLogging(const STaskRecord& task, QWidget* parent);
    void writeTo(STaskRecord& task) const override;
    bool validate() override;

private:
    void followUseLog();

    QCheckBox* m_useLog;
    QLineEdit* m_path;
    QLineEdit* m_size;
    std::vector<QWidget*> m_dependents;
    STaskRecord m_task; // for "Open" of the current log
};

// Edits the task's exception list directly.
class CPageExceptions : public CTaskPage {
    Q_OBJECT
public:
    CPageExceptions(STaskRecord& task, QWidget* parent);
    void writeTo(STaskRecord& task) const override;

    void add();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void appendRow(const SException& exception);
    void rowSelected();
    void removeSelected();
    void clear();

    STaskRecord& m_task;
    QTreeWidget* m_list;
    QLineEdit* m_pattern;
    QCheckBox* m_regex;
};

class CPageTimes : public CTaskPage {
    Q_OBJECT
public:
    CPageTimes(const STaskRecord& task, bool twentyFourHour, QWidget* parent);
    void writeTo(STaskRecord& task) const override;
    [[nodiscard]] bool twentyFourHour() const { return m_twentyFourHour; }

    void add();

private:
    using Row = std::pair<std::int8_t, SDurInter>;
    void followTrigger();
    void setTwentyFourHour(bool on);
    void refillList();
    void rowSelected();
    void removeSelected();
    [[nodiscard]] CTimeLimitsInter grouped() const;

    QRadioButton* m_trigger[4];
    QLineEdit* m_delay;
    QTreeWidget* m_list;
    QComboBox* m_day;
    QTimeEdit* m_from;
    QTimeEdit* m_to;
    QTimeEdit* m_interval;
    QCheckBox* m_twentyFour;
    std::vector<QWidget*> m_scheduleControls;
    std::vector<Row> m_rows; // the working copy, in the list's order
    bool m_twentyFourHour;
};

class CDlgTaskSettings : public QDialog {
    Q_OBJECT

public:
    // task: edited in place on OK. twentyFourHour: the option "24h".
    CDlgTaskSettings(STaskRecord& task, const QString& caption, bool twentyFourHour,
                     bool openAtTimes, QWidget* parent = nullptr);

    // The "24-Hour" choice of the Times page, for the caller to keep.
    [[nodiscard]] bool twentyFourHour() const;

    // The page shown under a tree text (kTextPage...), null when the task has none.
    [[nodiscard]] CTaskPage* page(int treeText) const;
    [[nodiscard]] QTreeWidget* pageTree() const { return m_tree; }
    [[nodiscard]] int currentPageText() const;

    void accept() override;

private:
    void pageChosen(QTreeWidgetItem* current, QTreeWidgetItem* previous);

    STaskRecord& m_task;
    QTreeWidget* m_tree;
    QStackedWidget* m_stack;
    QLabel* m_title;
    std::vector<std::pair<int, CTaskPage*>> m_pages; // tree text, page; in tree order
    CPageTimes* m_times = nullptr;
};

} // namespace tdv
