// CMyCURL: the provider of FTP and SFTP locations. Paths are full URLs ("ftp://host:21/dir/",
// folders with a trailing "/"). FTP goes through one libcurl handle kept between requests, so one
// login serves a whole tree; SFTP through one SSH session (CSftpSession), kept the same way.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "providers/Cloud.h"
#include "providers/FtpListParser.h"

using CURL = void;
using CURLM = void;

namespace tdv {

class CSftpSession;

// One line of an MLSD answer ("type=file;size=12;modify=20210101000000; name"); false when the
// line names no entry. name points into line.
struct SMlsdEntry {
    std::string_view name;
    bool selfOrParent = false; // "type=cdir" or "type=pdir": understood, and no entry
    bool folder = false;
    bool link = false;
    bool sizeKnown = false;
    std::uint64_t size = 0;
    std::int64_t modified = 0; // 100-ns units since 1601; 0 when not given
};
[[nodiscard]] bool parseMlsdLine(std::string_view line, SMlsdEntry& entry);

class CMyCURL : public CCloud {
public:
    CMyCURL();
    ~CMyCURL() override;
    CMyCURL(const CMyCURL&) = delete;
    CMyCURL& operator=(const CMyCURL&) = delete;

    void Abort() override;
    void JoinPath(std::string& path, const std::string& name) const override;
    void JoinFolder(std::string& path, const std::string& name) const override;
    void ToLocalPath(std::string& base, const std::string& relative) const override;
    void ToRemoteFolder(std::string& base, const std::string& relative) const override;
    void Init(const std::string& clientId, const std::string& clientSecret,
              unsigned redirectPort) override;
    int Connect(std::vector<std::string>& credentials, bool nonInteractive) override;
    int CreateFolder(const std::string& path, const std::string* parentId,
                     std::string* newId) override;
    int Download(const std::string& path, int fd, std::uint64_t firstByte,
                 std::uint64_t lastByte) override;
    int Upload(const std::string& path, const std::string& nameText, int fd,
               const std::tm& modifiedUtc) override;
    int Delete(const std::string* identifier, const std::string& path, bool isFolder,
               bool toTrash) override;
    int List(const std::string& folder) override;

    // The FTP listing reader, as the transfer feeds it: the data in pieces as they arrive (false
    // once the owner stopped the listing), then the end: kCloudOk, kCloudCancelled when onEntry
    // stopped it, or kCloudUnreadable (reported through onError) when a line was not understood
    // or the last line has no line end. now: seconds since 1970, for dates without a year.
    void beginListing(const std::string& folder, bool machineListing, std::int64_t now);
    bool listingData(std::string_view data);
    [[nodiscard]] int endListing();

    // FTP over TLS checks the server's certificate against the system's store, or against this
    // file of CA certificates when it is set (a private CA).
    std::string caFile;
    // The FTP servers once reached over TLS (providers/ServerTrust.h): a server listed there is
    // refused without TLS; one that accepts TLS is added. Empty: nothing is remembered.
    std::string tlsServersFile;
    // SFTP: the program's own known-hosts file, and a private key for public-key logins (empty:
    // the agent and the user's usual keys).
    std::string knownHostsFile;
    std::string privateKeyFile;

private:
    struct Request;
    static std::size_t writeListing(char* data, std::size_t size, std::size_t count, void* self);
    static std::size_t writeFile(char* data, std::size_t size, std::size_t count, void* request);
    static std::size_t readFile(char* data, std::size_t size, std::size_t count, void* request);
    static int progress(void* request, std::int64_t downloadTotal, std::int64_t downloadDone,
                        std::int64_t uploadTotal, std::int64_t uploadDone);
    static int watchControl(CURL* handle, int type, char* data, std::size_t size, void* self);

    bool prepare(const std::string& url);
    // After an FTP request: remembers a server that accepted TLS.
    void rememberTls(int code);
    // The text that reports a failed FTP request.
    std::string failureText(int code) const;
    int perform();
    // Runs the prepared request; the transfer library's result code.
    int transfer();
    int ftpList(const std::string& folder, bool machineListing);
    int ftpCommand(const std::string& folderUrl, const std::string& command);
    void listedLine(std::string_view line);
    void listingNotUnderstood(const std::string& why, std::string_view line);
    bool deliver(std::string_view name, const SCloudEntry& entry);
    int sftpResult(int result);
    // A name for an upload in progress; listings leave such names out.
    static std::string temporaryName();

    CURL* m_curl = nullptr;
    CURLM* m_multi = nullptr;
    std::string m_user;
    std::string m_password;
    std::string m_carry; // the unfinished last line of a listing
    bool m_carryCut = false;
    std::string m_listingFolder;
    bool m_machineListing = false;
    bool m_mlsdRefused = false;
    bool m_listingStopped = false;
    bool m_listingUnreadable = false;
    bool m_lastLineNamed = false; // the line before named an entry (m_lastListedName)
    std::string m_lastListedName;
    std::int64_t m_now = 0;
    char m_errorText[256] = {};
    std::string m_tlsKey;       // the server of the request being made ("ftp://host:port")
    bool m_tlsRequired = false; // it is remembered as a TLS server
    bool m_authSent = false;    // the last command sent was AUTH
    bool m_tlsStarted = false;  // the server accepted AUTH during this request
    std::unique_ptr<CSftpSession> m_sftp;
    Request* m_request = nullptr;
};

} // namespace tdv
