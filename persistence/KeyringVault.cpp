#include "persistence/KeyringVault.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QEventLoop>
#include <QThread>
#include <QTimer>
#include <qt6keychain/keychain.h>

#include "platform/Paths.h"
#include "platform/Utf.h"

namespace tdv {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kProbeWait{2000};
constexpr milliseconds kBusCallWait{1000};
constexpr milliseconds kOperationWait{60000};
// Keys that are not plain text go to the keyring hex-encoded behind this prefix; text keys that
// happen to start with it are encoded too, so the mapping stays one-to-one.
constexpr std::string_view kEncodedKeyPrefix = "tandrevel-hex:";

QString keyringKey(const std::string& key) {
    const QByteArray bytes = QByteArray::fromStdString(key);
    QString text = QString::fromUtf8(bytes);
    // The keyring keeps keys as NUL-terminated UTF-8 attributes.
    if (!bytes.contains('\0') && text.toUtf8() == bytes && !key.starts_with(kEncodedKeyPrefix)) {
        return text;
    }
    return QString::fromLatin1(kEncodedKeyPrefix.data(),
                               static_cast<qsizetype>(kEncodedKeyPrefix.size())) +
           QString::fromLatin1(bytes.toHex());
}

enum class Operation { Read, Write, Delete };

struct Outcome {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    QKeychain::Error error = QKeychain::OtherError;
    QByteArray data;
};

// Application thread only. The job deletes itself when it finishes, also after the caller gave
// up waiting: its backend may still call back into it, so it must not be deleted earlier.
void startJob(Operation operation, const QString& service, const QString& key,
              const QByteArray& secret, const std::shared_ptr<Outcome>& outcome, QEventLoop* loop) {
    QKeychain::Job* job = nullptr;
    switch (operation) {
    case Operation::Read:
        job = new QKeychain::ReadPasswordJob(service);
        break;
    case Operation::Write: {
        auto* write = new QKeychain::WritePasswordJob(service);
        // Binary: stored base64-encoded, so NUL bytes and empty secrets survive.
        write->setBinaryData(secret);
        job = write;
        break;
    }
    case Operation::Delete:
        job = new QKeychain::DeletePasswordJob(service);
        break;
    }
    job->setAutoDelete(true);
    job->setInsecureFallback(false);
    job->setKey(key);
    QObject::connect(
        job, &QKeychain::Job::finished, job, [operation, outcome](QKeychain::Job* finishedJob) {
            const std::lock_guard lock(outcome->mutex);
            outcome->error = finishedJob->error();
            if (operation == Operation::Read) {
                outcome->data = static_cast<QKeychain::ReadPasswordJob*>(finishedJob)->binaryData();
            }
            outcome->done = true;
            outcome->finished.notify_all();
        });
    if (loop != nullptr) {
        QObject::connect(job, &QKeychain::Job::finished, loop, &QEventLoop::quit);
    }
    job->start();
}

// Runs one job and waits for it; nothing when there is no application or it did not finish
// in time.
std::optional<std::pair<QKeychain::Error, QByteArray>>
runJob(Operation operation, const QString& service, const std::string& key,
       const std::string& secret, milliseconds wait) {
    QCoreApplication* application = QCoreApplication::instance();
    if (application == nullptr) {
        return std::nullopt;
    }
    auto outcome = std::make_shared<Outcome>();
    const QString keyText = keyringKey(key);
    const QByteArray secretBytes = QByteArray::fromStdString(secret);
    if (QThread::currentThread() == application->thread()) {
        QEventLoop loop;
        QTimer::singleShot(wait, &loop, &QEventLoop::quit);
        startJob(operation, service, keyText, secretBytes, outcome, &loop);
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    } else {
        QMetaObject::invokeMethod(
            application,
            [operation, service, keyText, secretBytes, outcome] {
                startJob(operation, service, keyText, secretBytes, outcome, nullptr);
            },
            Qt::QueuedConnection);
        std::unique_lock lock(outcome->mutex);
        outcome->finished.wait_for(lock, wait, [&] { return outcome->done; });
    }
    const std::lock_guard lock(outcome->mutex);
    if (!outcome->done) {
        return std::nullopt;
    }
    return std::make_pair(outcome->error, outcome->data);
}

// The session bus's address: the one the environment names, else the user's bus socket. Empty
// when there is none (libdbus would otherwise try to start a bus through dbus-launch).
std::string sessionBusAddress() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        address != nullptr && *address != '\0') {
        return address;
    }
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime != '/') {
        return {};
    }
    const std::string path = std::string(runtime) + "/bus";
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) ? "unix:path=" + path
                                                                      : std::string();
}

// The text before the first separator (or all of it), removed from the text with the separator.
std::string_view takeUntil(std::string_view& text, char separator) {
    const std::size_t end = std::min(text.find(separator), text.size());
    const std::string_view head = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    return head;
}

// The socket name of the first unix-socket entry of a D-Bus address list ("unix:path=..." or
// "unix:abstract=...", values %-escaped); abstract names start with NUL. Empty for other
// transports, which are not checked and so not used.
std::string unixSocketName(std::string_view addresses) {
    while (!addresses.empty()) {
        std::string_view entry = takeUntil(addresses, ';');
        if (!entry.starts_with("unix:")) {
            continue;
        }
        entry.remove_prefix(5);
        while (!entry.empty()) {
            std::string_view pair = takeUntil(entry, ',');
            std::string name;
            if (pair.starts_with("abstract=")) {
                name += '\0';
                pair.remove_prefix(9);
            } else if (pair.starts_with("path=")) {
                pair.remove_prefix(5);
            } else {
                continue;
            }
            for (std::size_t i = 0; i < pair.size(); ++i) {
                if (pair[i] != '%') {
                    name += pair[i];
                    continue;
                }
                if (i + 2 >= pair.size() || hexDigitValue(pair[i + 1]) < 0 ||
                    hexDigitValue(pair[i + 2]) < 0) {
                    return {};
                }
                name +=
                    static_cast<char>(hexDigitValue(pair[i + 1]) * 16 + hexDigitValue(pair[i + 2]));
                i += 2;
            }
            return name;
        }
    }
    return {};
}

// Whether a bus listens on the socket and answers the opening of the D-Bus handshake in time.
// Qt and libdbus wait without limit on a bus that takes the connection but never answers.
bool busAnswers(const std::string& socketName) {
    sockaddr_un address{};
    if (socketName.empty() || socketName.size() >= sizeof address.sun_path) {
        return false;
    }
    if (socketName[0] != '\0') {
        refuseForbiddenUserFolder(socketName);
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socketName.data(), socketName.size());
    // An abstract name is counted exactly; a path includes its terminating NUL.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketName.size() +
                                               (socketName[0] == '\0' ? 0 : 1));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    // A NUL byte, then AUTH without a mechanism: a bus answers with the mechanisms it offers.
    static constexpr char kHello[] = "\0AUTH\r\n";
    constexpr auto kHelloSize = sizeof kHello - 1;
    bool answered = false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0 &&
        ::send(fd, kHello, kHelloSize, MSG_NOSIGNAL) == static_cast<ssize_t>(kHelloSize)) {
        pollfd wait{fd, POLLIN, 0};
        char reply[16];
        answered = ::poll(&wait, 1, static_cast<int>(kBusCallWait.count())) == 1 &&
                   ::recv(fd, reply, sizeof reply, 0) > 0;
    }
    ::close(fd);
    return answered;
}

QStringList busNames(QDBusConnection& bus, const char* method) {
    const QDBusMessage reply =
        bus.call(QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                                QStringLiteral("/org/freedesktop/DBus"),
                                                QStringLiteral("org.freedesktop.DBus"),
                                                QString::fromLatin1(method)),
                 QDBus::Block, static_cast<int>(kBusCallWait.count()));
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        return {};
    }
    return reply.arguments().constFirst().toStringList();
}

// Whether a keyring service runs on the session bus or can be started by it.
bool keyringServiceOnBus() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        return false;
    }
    static const QStringList kKeyringServices = {
        QStringLiteral("org.freedesktop.secrets"), QStringLiteral("org.kde.kwalletd6"),
        QStringLiteral("org.kde.kwalletd5"), QStringLiteral("org.kde.kwalletd")};
    for (const char* method : {"ListNames", "ListActivatableNames"}) {
        const QStringList names = busNames(bus, method);
        for (const QString& service : kKeyringServices) {
            if (names.contains(service)) {
                return true;
            }
        }
    }
    return false;
}

class KeyringVault final : public CredentialVault {
public:
    KeyringVault(std::unique_ptr<CredentialVault> fileVault, QString service)
        : m_fileVault(std::move(fileVault)), m_service(std::move(service)) {}

    bool store(const std::string& key, const std::string& secret) override {
        const auto result = runJob(Operation::Write, m_service, key, secret, kOperationWait);
        if (!result || result->first != QKeychain::NoError) {
            return false;
        }
        if (m_fileVault) {
            m_fileVault->remove(key);
        }
        return true;
    }

    std::optional<std::string> load(const std::string& key) override {
        const auto result = runJob(Operation::Read, m_service, key, {}, kOperationWait);
        if (result && result->first == QKeychain::NoError) {
            return result->second.toStdString();
        }
        if (m_fileVault) {
            return m_fileVault->load(key);
        }
        return std::nullopt;
    }

    bool remove(const std::string& key) override {
        const auto result = runJob(Operation::Delete, m_service, key, {}, kOperationWait);
        const bool removed = result && (result->first == QKeychain::NoError ||
                                        result->first == QKeychain::EntryNotFound);
        const bool removedFromFile = !m_fileVault || m_fileVault->remove(key);
        return removed && removedFromFile;
    }

    std::string kind() const override { return "keyring"; }

private:
    std::unique_ptr<CredentialVault> m_fileVault;
    QString m_service;
};

} // namespace

std::unique_ptr<CredentialVault> openKeyringVault(std::unique_ptr<CredentialVault> fileVault,
                                                  const std::string& service) {
    const QString serviceName = QString::fromStdString(service);
    if (QCoreApplication::instance() == nullptr ||
        !busAnswers(unixSocketName(sessionBusAddress())) || !keyringServiceOnBus()) {
        return nullptr;
    }
    const auto probe = runJob(Operation::Read, serviceName, "tandrevel-probe", {}, kProbeWait);
    if (!probe ||
        (probe->first != QKeychain::NoError && probe->first != QKeychain::EntryNotFound)) {
        return nullptr;
    }
    return std::make_unique<KeyringVault>(std::move(fileVault), serviceName);
}

} // namespace tdv
