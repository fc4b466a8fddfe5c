// The credential vault kept in a file that only the user can read, used where no desktop keyring
// answers (the CLI, a session without a Secret Service).
//
// The file is not encrypted: without the keyring there is nothing to derive a key from that an
// attacker with the file would lack (a key stored beside the file protects nothing). Its
// protection is the file permission: created 0600, tightened to 0600 when found looser, and
// refused when another user owns it.
//
// Format (text, one record a line, keys and secrets lowercase hex so any bytes survive):
//   tandrevel-credentials 1
//   <hex key> <hex secret>        (sorted by key, each key once)
//   end <record count>
// The last line makes a truncated file detectable.
//
// A file that does not parse is never replaced: load() finds nothing in it and store()/remove()
// fail, so the keys it may still hold can be recovered by hand instead of being overwritten.
#pragma once

#include <functional>
#include <map>

#include "persistence/CredentialVault.h"

namespace tdv {

class FileVault final : public CredentialVault {
public:
    explicit FileVault(std::string path);

    // Any thread; several objects and processes may use the same file at once. A store or remove
    // holds an flock on "<path>.lock" while it reads, changes and replaces the file (temporary
    // file 0600 in the same folder, fsync, rename), so concurrent writers keep each other's keys
    // and a crash leaves either the old or the new file whole.
    [[nodiscard]] bool store(const std::string& key, const std::string& secret) override;
    [[nodiscard]] std::optional<std::string> load(const std::string& key) override;
    bool remove(const std::string& key) override;
    [[nodiscard]] std::string kind() const override { return "file"; }

    [[nodiscard]] const std::string& path() const { return m_path; }

    using Records = std::map<std::string, std::string>;
    // The file's bytes for the records, and back; parse is false on any damage.
    [[nodiscard]] static std::string format(const Records& records);
    [[nodiscard]] static bool parse(const std::string& bytes, Records& records);

private:
    enum class ReadResult { Read, Missing, Refused };
    [[nodiscard]] ReadResult readRecords(Records& records) const;
    [[nodiscard]] bool writeRecords(const Records& records) const;
    // Runs change on the current records under the lock; writes them when it returns true.
    [[nodiscard]] bool update(const std::function<bool(Records&)>& change) const;

    std::string m_path;
};

} // namespace tdv
