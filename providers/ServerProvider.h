// CServerProvider: what the FTP and the SFTP provider share. Paths are full URLs
// ("ftp://host:21/dir/", folders with a trailing "/"), joined the same way for both; the login
// is the user and password Connect was given; listed names are checked the same way before the
// owner sees them.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <sys/stat.h>

#include "providers/Cloud.h"
#include "providers/ProviderFactory.h"

namespace tdv {

class CServerProvider : public CCloud {
public:
    void JoinPath(std::string& path, const std::string& name) const override;
    void JoinFolder(std::string& path, const std::string& name) const override;
    void ToRemoteFolder(std::string& base, const std::string& relative) const override;
    // Keeps the login for the requests; nothing crosses the network yet.
    [[nodiscard]] int Connect(std::vector<std::string>& credentials, bool nonInteractive,
                              const StopToken& stop) override;

protected:
    explicit CServerProvider(SProviderSettings settings) : m_settings(std::move(settings)) {}

    // Hands a listed entry to the owner: false once onEntry stopped the listing. Names from the
    // server are untrusted: one that could point outside the folder, or that no later command
    // could name (a line break), is skipped with an error entry; "." and ".." are no entries;
    // temporary uploads go to onTemporary.
    [[nodiscard]] bool deliver(std::string_view name, const SCloudEntry& entry) const;

    // A name for an upload in progress; listings leave such names out.
    [[nodiscard]] static std::string temporaryName();

    SProviderSettings m_settings;
    std::string m_user;
    std::string m_password;
};

// A local file as an upload found it: when its size, modification or change time differs after
// the reading, it was written meanwhile and the bytes sent may mix two versions of it.
struct SSourceState {
    off_t size = 0;
    timespec modified{};
    timespec changed{};
};
[[nodiscard]] bool sourceStateOf(int fd, SSourceState& state);
[[nodiscard]] bool sameSourceState(const SSourceState& before, const SSourceState& after);
// The error entry of an upload whose source changed while it was read (path: the target).
[[nodiscard]] std::string sourceChangedText(const std::string& path);

// Seconds since 1970 (UTC) of a civil date and time.
[[nodiscard]] std::int64_t civilToUnix(std::int64_t year, unsigned month, unsigned day,
                                       unsigned hour, unsigned minute, unsigned second);
[[nodiscard]] std::int64_t unixFromUtc(const std::tm& utc);

// 100-ns units since 1601 of seconds since 1970.
inline constexpr std::int64_t kUnixEpochIn100ns = 116444736000000000LL;

// Text from a server as a log line can show it: control bytes written as escapes, and cut.
[[nodiscard]] std::string printable(std::string_view text);

void trimTrailing(std::string& text, char c);

} // namespace tdv
