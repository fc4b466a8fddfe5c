// CFtpProvider: the provider of FTP locations, on libcurl. One easy handle is kept between
// requests, so one login serves a whole tree. TLS is used whenever the server offers it, with its
// certificate checked, for the data connections too; a server once reached over TLS is refused
// without it.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "providers/ServerProvider.h"

using CURL = void;
using CURLM = void;

namespace tdv {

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

class CFtpProvider : public CServerProvider {
public:
    explicit CFtpProvider(SProviderSettings settings);
    ~CFtpProvider() override;
    CFtpProvider(const CFtpProvider&) = delete;
    CFtpProvider& operator=(const CFtpProvider&) = delete;

    [[nodiscard]] int CreateFolder(const std::string& path, const StopToken& stop) override;
    [[nodiscard]] int Download(const std::string& path, int fd, const StopToken& stop) override;
    [[nodiscard]] int Upload(const std::string& path, const std::string& nameText, int fd,
                             const std::tm& modifiedUtc, const StopToken& stop) override;
    [[nodiscard]] int Delete(const std::string* identifier, const std::string& path, bool isFolder,
                             const StopToken& stop) override;
    [[nodiscard]] int List(const std::string& folder, const StopToken& stop) override;
    [[nodiscard]] bool SetsTimes() const override { return m_serversWithoutTimes.empty(); }

    // The listing reader, as the transfer feeds it: the data in pieces as they arrive (false
    // once the owner stopped the listing), then the end: kCloudOk, kCloudCancelled when onEntry
    // stopped it, or kCloudUnreadable (reported through onError) when a line was not understood
    // or the last line has no line end. now: seconds since 1970, for dates without a year.
    void beginListing(const std::string& folder, bool machineListing, std::int64_t now);
    bool listingData(std::string_view data);
    [[nodiscard]] int endListing();

private:
    struct Request;
    static std::size_t writeListing(char* data, std::size_t size, std::size_t count, void* self);
    static std::size_t writeFile(char* data, std::size_t size, std::size_t count, void* request);
    static std::size_t readFile(char* data, std::size_t size, std::size_t count, void* request);
    static int progress(void* request, std::int64_t downloadTotal, std::int64_t downloadDone,
                        std::int64_t uploadTotal, std::int64_t uploadDone);
    static int watchControl(CURL* handle, int type, char* data, std::size_t size, void* self);
    static int beforeRequest(void* self, char* serverAddress, char* localAddress, int serverPort,
                             int localPort);
    // After a request that met a server refusing PROT P: reports it and returns true.
    [[nodiscard]] bool reportProtRefused();

    [[nodiscard]] bool prepare(const std::string& url, Request& request);
    // After a request: remembers a server that accepted TLS.
    void rememberTls(int code);
    // After an upload: a server that refused to set the time is named once.
    void noteRefusedTime();
    // The text that reports a failed request.
    [[nodiscard]] std::string failureText(int code) const;
    [[nodiscard]] int perform(Request& request);
    // Runs the prepared request; the transfer library's result code.
    [[nodiscard]] int transfer(const Request& request);
    [[nodiscard]] int list(const std::string& folder, bool machineListing, const StopToken& stop);
    [[nodiscard]] int command(const std::string& folderUrl, const std::string& line,
                              const StopToken& stop);
    void listedLine(std::string_view line);
    void listingNotUnderstood(const std::string& why, std::string_view line);

    CURL* m_curl = nullptr;
    CURLM* m_multi = nullptr;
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
    std::string m_tlsKey;         // the server of the request being made ("ftp://host:port")
    bool m_tlsRequired = false;   // it is remembered as a TLS server
    bool m_authSent = false;      // the last command sent was AUTH
    bool m_tlsStarted = false;    // the server accepted AUTH during this request
    bool m_protSent = false;      // the last command sent was PROT P
    bool m_dataProtected = false; // the server accepted PROT P during this request
    // It accepted AUTH but refused PROT P: the request ends before any data connection, and
    // the connection is not used again.
    bool m_protRefused = false;
    bool m_forgetConnection = false;
    bool m_timeSent = false;    // the last command sent was MFMT
    bool m_timeRefused = false; // the server answered it with an error
    // Servers already named in the log for refusing to set times.
    std::set<std::string> m_timeRefusedServers;
    // The first listing asks the server for its features (FEAT): whether it has MFMT.
    bool m_featuresAsked = false;
    bool m_featSent = false;      // the reply to FEAT is being read
    bool m_featNamesMfmt = false; // a line of it names MFMT
    // Servers that cannot set times: without MFMT in FEAT, or refusing it.
    std::set<std::string> m_serversWithoutTimes;
};

} // namespace tdv
