// CSftpProvider: the provider of SFTP locations, on libssh2 (providers/SftpSession.h). One SSH
// session is kept between requests, so one login serves a whole tree.
#pragma once

#include <memory>
#include <string>

#include "providers/ServerProvider.h"

namespace tdv {

class CSftpSession;
struct SSftpLogin;

class CSftpProvider : public CServerProvider {
public:
    explicit CSftpProvider(SProviderSettings settings);
    ~CSftpProvider() override;
    CSftpProvider(const CSftpProvider&) = delete;
    CSftpProvider& operator=(const CSftpProvider&) = delete;

    [[nodiscard]] int CreateFolder(const std::string& path, const StopToken& stop) override;
    [[nodiscard]] int Download(const std::string& path, int fd, const StopToken& stop) override;
    [[nodiscard]] int Upload(const std::string& path, const std::string& nameText, int fd,
                             const std::tm& modifiedUtc, const StopToken& stop) override;
    [[nodiscard]] int Delete(const std::string* identifier, const std::string& path, bool isFolder,
                             const StopToken& stop) override;
    [[nodiscard]] int List(const std::string& folder, const StopToken& stop) override;

private:
    // The login and the server's path of a URL; false (reported) when it names no server.
    [[nodiscard]] bool loginFor(const std::string& url, SSftpLogin& login, std::string& path) const;
    // The session's result as the provider's, its failure reported.
    [[nodiscard]] int result(int sessionResult) const;
    [[nodiscard]] std::function<bool(std::uint64_t, std::uint64_t)> progress() const;

    std::unique_ptr<CSftpSession> m_session;
};

} // namespace tdv
