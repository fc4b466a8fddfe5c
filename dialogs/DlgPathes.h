// CDlgPathes: the folder-list dialog of a backup task's sources or destinations. A path field
// with the folder picker, "&Add" (also Enter), the list, "&Remove" and "&Clear". Adding refuses
// a folder that does not exist and a folder nested in (or holding) one already listed, so that
// the list never names the same files twice.
#pragma once

#include <functional>
#include <optional>

#include <QDialog>
#include <QString>
#include <QStringList>

class QLineEdit;
class QTreeWidget;

namespace tdv {

class CDlgPathes : public QDialog {
    Q_OBJECT

public:
    // caption: the caller's (text 82 "Choose Source Folders:" or 83 "Choose Destination
    // Folders:"). paths: the list as it starts, in its order.
    CDlgPathes(const QString& caption, const QStringList& paths, QWidget* parent = nullptr);

    // The list in its order.
    [[nodiscard]] QStringList paths() const;

    // Adds the field's text by the rules above; a refusal is told in a message box.
    void add();
    // The selected entry goes; "Nothing selected" when there is none.
    void removeSelected();
    void clear();

    [[nodiscard]] QLineEdit* pathField() const { return m_path; }
    [[nodiscard]] QTreeWidget* list() const { return m_list; }

    // The whole round for a caller that keeps the list as one text (a task's left or right
    // path): splits joined at "|", runs the dialog, and gives the edited list joined with
    // " | ", or nothing when cancelled. Runs on the GUI thread.
    [[nodiscard]] static std::optional<QString> edit(QWidget* parent, const QString& caption,
                                                     const QString& joined);

    // While set, edit() shows no dialog: the hook gets the caption and the list and answers for
    // the person (nothing = Cancel).
    using EditHookForTesting =
        std::function<std::optional<QStringList>(const QString& caption, const QStringList& paths)>;
    static void setEditHookForTesting(EditHookForTesting hook);

private:
    void browse();

    QLineEdit* m_path;
    QTreeWidget* m_list;
};

// "a | b" ⇄ {"a", "b"}: the form a backup task keeps its folders in.
[[nodiscard]] QStringList splitFolderList(const QString& joined);
[[nodiscard]] QString joinFolderList(const QStringList& paths);

} // namespace tdv
