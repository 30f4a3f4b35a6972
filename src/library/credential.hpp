#pragma once

// The program's two secrets in the user's keyring (the Secret Service): the private cluster's
// login-role password and the key that seals backups. Both are random values this program makes
// on first use; each is read from the store at most once per Credentials value and then served
// from its cache. There is never a fallback to a file.

#include "common/result.hpp"

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace library::credential {

struct KeychainItem {
    std::string service;
    std::string account;
    // The item's name in messages.
    std::string label;
};

const KeychainItem& app_role_item();
const KeychainItem& backup_key_item();

// Generic passwords by service and account. The in-memory store of the tests implements the same
// interface.
class SecretStore {
public:
    virtual ~SecretStore() = default;
    // The stored bytes, or none when there is no such item; fails with the store's own message
    // (locked, no Secret Service running, access denied).
    virtual common::Result<std::optional<std::string>> read(const KeychainItem& item) = 0;
    // Fails with the store's own message.
    virtual common::Result<void> write(const KeychainItem& item, std::string_view value) = 0;
};

// The Secret Service of the session bus, through libsecret, in its default collection.
class SecretServiceStore : public SecretStore {
public:
    common::Result<std::optional<std::string>> read(const KeychainItem& item) override;
    common::Result<void> write(const KeychainItem& item, std::string_view value) override;
};

using BackupKey = std::array<unsigned char, 32>;

// Whether a stored value has the form this program writes: 64 hexadecimal characters, either case.
bool stored_form_ok(std::string_view value);

// The two secrets with their caches; one value per process, shared by everything that needs them.
// Concurrent first calls ask the store once: the cache lock is held across the read.
class Credentials {
public:
    explicit Credentials(std::shared_ptr<SecretStore> store)
        : store_(std::move(store)) {}

    // The stored 64-character value, made (32 random bytes, lower-case hexadecimal) when missing.
    // A malformed item is refused, never replaced.
    common::Result<std::string> load_or_create(const KeychainItem& item);
    // The app role's password (64 hexadecimal characters).
    common::Result<std::string> app_password();
    // The app role's password when the keyring holds one; none when it holds none. Never makes
    // one and never fills the cache; a malformed item is refused as app_password refuses it.
    common::Result<std::optional<std::string>> stored_app_password();
    // The backups' key, made on first use.
    common::Result<BackupKey> backup_key();
    // The backups' key when this computer has one; none when it has none or holds a malformed one.
    // Never makes a key and never fills the cache.
    common::Result<std::optional<BackupKey>> stored_backup_key();
    // The command-line tool's own password for this process, served instead of the store's.
    void remember_app_password(std::string password);

private:
    std::shared_ptr<SecretStore> store_;
    std::mutex app_mutex_;
    std::optional<std::string> app_cache_;
    std::mutex backup_mutex_;
    std::optional<std::string> backup_cache_;
};

// A password for the app role: 32 random bytes as 64 lower-case hexadecimal digits. Fails with
// "random bytes for a password: {cause}".
common::Result<std::string> new_password();

// Makes `password` the app role's password of this process, served instead of the keyring's.
// Refuses "not a password this app made" unless it is 64 hexadecimal digits (either case).
common::Result<void> use_process_password(Credentials& credentials, std::string_view password);

} // namespace library::credential
