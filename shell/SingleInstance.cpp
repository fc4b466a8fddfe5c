#include "shell/SingleInstance.h"

#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QWidget>

namespace tdv {
namespace {

constexpr int kConnectTimeoutMs = 1000;

// Asks the copy that listens to show its window. False when none listens (no socket, or one
// left behind that refuses the connection).
bool askToShow(const QString& name) {
    QLocalSocket socket;
    socket.connectToServer(name);
    if (!socket.waitForConnected(kConnectTimeoutMs)) {
        return false;
    }
    // No answer is awaited: the request stands in the socket until the copy reads it, even
    // while that copy is busy or shows a modal box.
    socket.write("show\n");
    socket.waitForBytesWritten(kConnectTimeoutMs);
    socket.disconnectFromServer();
    return true;
}

// In a shared temporary folder another user could have put a socket under our name first; its
// owner is not to be asked, nor told to show anything.
bool ownedByAnotherUser(const QString& name) {
    struct stat info {};
    return ::lstat(QFile::encodeName(name).constData(), &info) == 0 && info.st_uid != ::getuid();
}

} // namespace

CSingleInstance::CSingleInstance(QObject* parent) : QObject(parent) {}

CSingleInstance::~CSingleInstance() {
    release();
}

QString CSingleInstance::serverName() {
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (QDir::isAbsolutePath(runtime) && QDir(runtime).exists()) {
        return QDir(runtime).filePath(QStringLiteral("tandrevel.socket"));
    }
    return QDir(QDir::tempPath())
        .filePath(QStringLiteral("tandrevel-%1.socket").arg(static_cast<qulonglong>(::getuid())));
}

bool CSingleInstance::claim() {
    const QString name = serverName();
    if (ownedByAnotherUser(name)) {
        std::fprintf(stderr,
                     "tandrevel: %s belongs to another user; not checking for a running copy\n",
                     qPrintable(name));
        return true;
    }
    // Two starts at the same moment must not both find no copy and both listen: the check and
    // the listening happen under a lock file (a lock left by a crashed copy is taken over).
    QLockFile lock(name + QStringLiteral(".lock"));
    // Without the lock (a folder that refuses it) the start goes on; the race is then possible.
    static_cast<void>(lock.tryLock(10 * kConnectTimeoutMs));
    if (askToShow(name)) {
        return false;
    }
    // Nobody answers: a socket there was left by a copy that ended without removing it.
    QLocalServer::removeServer(name);
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(name)) {
        // The program still works; only a second start would not find this copy.
        std::fprintf(stderr, "tandrevel: cannot listen on %s: %s\n", qPrintable(name),
                     qPrintable(m_server->errorString()));
        delete m_server;
        m_server = nullptr;
        return true;
    }
    connect(m_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* connection = m_server->nextPendingConnection()) {
            connect(connection, &QLocalSocket::disconnected, connection,
                    &QLocalSocket::deleteLater);
            connect(connection, &QLocalSocket::readyRead, this,
                    [this, connection] { answer(connection); });
            answer(connection);
        }
    });
    return true;
}

void CSingleInstance::release() {
    if (m_server != nullptr) {
        m_server->close();
        delete m_server;
        m_server = nullptr;
    }
}

void CSingleInstance::setWindow(QWidget* window) {
    m_window = window;
}

void CSingleInstance::answer(QLocalSocket* connection) {
    while (connection->canReadLine()) {
        const QByteArray request = connection->readLine().trimmed();
        if (request == "show") {
            if (m_window != nullptr) {
                m_window->show();
                m_window->raise();
                m_window->activateWindow();
            }
            emit showRequested();
        } else if (request == "state") {
            const char* state = m_window == nullptr     ? "starting\n"
                                : m_window->isVisible() ? "visible\n"
                                                        : "hidden\n";
            connection->write(state);
        }
    }
}

std::optional<QString> CSingleInstance::ask(const QString& request, int timeoutMs) {
    QLocalSocket socket;
    socket.connectToServer(serverName());
    if (!socket.waitForConnected(timeoutMs)) {
        return std::nullopt;
    }
    socket.write(request.toUtf8() + '\n');
    while (!socket.canReadLine()) {
        if (!socket.waitForReadyRead(timeoutMs)) {
            return std::nullopt;
        }
    }
    return QString::fromUtf8(socket.readLine().trimmed());
}

bool startsHidden(const QStringList& arguments) {
    return arguments.size() == 2 &&
           arguments[1].compare(QStringLiteral("h"), Qt::CaseInsensitive) == 0;
}

} // namespace tdv
