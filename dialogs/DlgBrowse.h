// CDlgBrowse: picks a folder on a remote store and signs in to it at the same time. The store's
// folders show as a tree filled on demand; a folder can be created; "Log out" forgets the stored
// login; OK hands back the location and the login. In login mode it is the login prompt of a
// running task: user and password for a fixed location, no tree.
//
// Every provider call runs on the dialog's worker (dialogs/BrowseWorker.h), so the window stays
// responsive while a server is slow or silent; OK and Cancel never wait for it. A load is the
// kind's sign-in step (Connect with the login, or a cloud service's sign-in) followed by List.
// The dialog keeps nothing itself: the caller stores the login it hands back (in the vault,
// through the task's record).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QDialog>
#include <QHash>

#include "providers/ProviderFactory.h"

class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace tdv {

class CBrowseWorker;

// The question asked before an SFTP server's unknown host key is recorded in knownHostsFile.
[[nodiscard]] QString trustHostKeyQuestion(const std::string& server,
                                           const std::string& fingerprint,
                                           const std::string& knownHostsFile);

class CDlgBrowse : public QDialog {
    Q_OBJECT

public:
    // kind: the location kind (kLocationSftp ... kLocationOneDrive). settings: what the provider
    // reads (known hosts, TLS servers); the dialog makes its own provider with them.
    CDlgBrowse(std::uint8_t kind, SProviderSettings settings, QWidget* parent = nullptr);
    ~CDlgBrowse() override;

    // Inputs, before exec(). An empty location becomes the kind's root text ("sftp://").
    void setLocation(const QString& location);
    void setCredentials(const std::string& first, const std::string& second);
    void setLoginMode(bool loginMode);
    // Called on "Log out", on the GUI thread: the caller forgets the stored login.
    void setSignOut(std::function<void()> signOut) { m_signOut = std::move(signOut); }

    // Outputs, after OK: the location box's text and the login (FTP/SFTP: user and password).
    [[nodiscard]] QString location() const { return m_location; }
    [[nodiscard]] const std::string& firstCredential() const { return m_first; }
    [[nodiscard]] const std::string& secondCredential() const { return m_second; }

    // The folder path a tree item stands for, in the form List takes.
    [[nodiscard]] QString pathOf(const QTreeWidgetItem* item) const;

    [[nodiscard]] QLineEdit* locationBox() const { return m_locationBox; }
    [[nodiscard]] QLineEdit* userBox() const { return m_userBox; }
    [[nodiscard]] QLineEdit* passwordBox() const { return m_passwordBox; }
    [[nodiscard]] QPushButton* goButton() const { return m_go; }
    [[nodiscard]] QToolButton* rootButton() const { return m_root; }
    [[nodiscard]] QPushButton* createFolderButton() const { return m_create; }
    [[nodiscard]] QPushButton* logOutButton() const { return m_logOut; }
    [[nodiscard]] QTreeWidget* tree() const { return m_tree; }
    [[nodiscard]] CBrowseWorker& workerForTesting() const { return *m_worker; }

    void accept() override;
    void reject() override;

signals:
    // A listing or a folder creation has ended and its result is in the tree (or was reported).
    void requestHandled(bool ok);

protected:
    void showEvent(QShowEvent* event) override;
    // Enter goes where the person is: in the location or login boxes it is "Go", in the new
    // folder's name it ends the name; elsewhere it is OK.
    void keyPressEvent(QKeyEvent* event) override;

private:
    enum ItemState { Placeholder = 0, NotLoaded = 1, Loaded = 2 };
    struct Outcome {
        int result = 0;
        bool signedIn = false;
        std::string error;
        std::vector<std::string> folders;
    };

    void buildControls();
    void applyMode();
    void go();
    void goToRoot();
    void startCreateFolder();
    void newFolderEdited(bool accepted);
    void logOut();
    void clearTree();
    void setBusy(bool busy);
    // The sign-in step and one listing, on the worker.
    void postLoad(QTreeWidgetItem* item, const QString& path);
    void onListed(unsigned generation, int itemId, const Outcome& outcome);
    void onCreated(unsigned generation, int itemId, const Outcome& outcome);
    void itemExpanding(QTreeWidgetItem* item);
    QTreeWidgetItem* addFolder(QTreeWidgetItem* parent, const QString& name);
    void removePlaceholder(QTreeWidgetItem* item);
    int remember(QTreeWidgetItem* item);
    void forget(QTreeWidgetItem* item);
    [[nodiscard]] QString rootText() const;
    [[nodiscard]] std::vector<std::string> credentialVector() const;
    void takeLoginFromBoxes();
    void report(const std::string& error, bool signInFailed);

    std::uint8_t m_kind;
    SProviderSettings m_settings;
    bool m_loginMode = false;
    bool m_serverLogin = false; // FTP and SFTP: user and password boxes
    std::function<void()> m_signOut;
    QString m_location;
    std::string m_first;
    std::string m_second;

    QLabel* m_locationLabel = nullptr;
    QLineEdit* m_locationBox = nullptr;
    QLabel* m_userLabel = nullptr;
    QLineEdit* m_userBox = nullptr;
    QLabel* m_passwordLabel = nullptr;
    QLineEdit* m_passwordBox = nullptr;
    QPushButton* m_go = nullptr;
    QToolButton* m_root = nullptr;
    QTreeWidget* m_tree = nullptr;
    QPushButton* m_create = nullptr;
    QPushButton* m_logOut = nullptr;
    QDialogButtonBox* m_buttons = nullptr;

    std::unique_ptr<CBrowseWorker> m_worker;
    // Results for a tree that was cleared since are dropped.
    unsigned m_generation = 0;
    int m_nextItemId = 1;
    QHash<int, QTreeWidgetItem*> m_items;
    QTreeWidgetItem* m_newFolder = nullptr;
    int m_pending = 0; // requests posted and not yet handled
    // The login the worker's session has used since it was made.
    bool m_workerUsed = false;
    std::string m_workerFirst;
    std::string m_workerSecond;
    bool m_started = false;
};

} // namespace tdv
