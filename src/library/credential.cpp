/*
 * Makes, stores and serves two secrets held as 64 hexadecimal digits in the keyring. Credentials
 * answers from its cache first, then asks the SecretStore, and makes a new value only when the
 * store reports no item at all. SecretServiceStore carries these reads and writes to libsecret and
 * turns its errors into failures. Each secret has its own mutex and cache, so waiting on the
 * keyring for one does not hold up the other. The stored_ variants only look: they neither create
 * a secret nor fill a cache.
 */
#include "library/credential.hpp"

#include "common/hex.hpp"

#include <libsecret/secret.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace library::credential {

namespace {

// The schema is static because callers receive a pointer to it, and it is built once on the first
// call.
const SecretSchema* schema() {
    // Matched by attributes only, so an item stored by another tool under the same service and
    // account is the same item.
    static const SecretSchema value = [] {
        // The zero fill matters: libsecret takes the first attribute without a name as the end of
        // the list.
        SecretSchema made{};
        made.name = "org.trezzolane.collection.Secret";
        made.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        made.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        made.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return made;
    }();
    return &value;
}

// Takes ownership of `error`, which must not be null or used afterwards. The message is copied
// before the error that holds it is freed.
std::string take_message(GError* error) {
    std::string message = error->message != nullptr ? error->message : "unknown error";
    g_error_free(error);
    return message;
}

// Needs 64 hexadecimal digits, since it indexes up to 63 without a check; callers pass only text
// that passed stored_form_ok or was just made. Two digits give one byte: "a3" becomes 10 * 16 + 3
// = 163.
BackupKey key_from_text(std::string_view text) {
    BackupKey key{};
    for (std::size_t i = 0; i < key.size(); ++i) {
        key[i] = static_cast<unsigned char>(common::hex_value(text[2 * i]) * 16 +
                                            common::hex_value(text[2 * i + 1]));
    }
    return key;
}

common::Result<std::string> random_hex_secret() {
    std::array<unsigned char, 32> bytes{};
    std::size_t filled = 0;
    // getrandom may give fewer bytes than asked or be interrupted by a signal, so the loop goes on
    // from `filled` until all 32 are there.
    while (filled < bytes.size()) {
        const ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return common::fail("random bytes for a password: {}", std::strerror(errno));
        }
        filled += static_cast<std::size_t>(got);
    }
    return common::to_hex(bytes);
}

} // namespace

common::Result<std::string> new_password() {
    return random_hex_secret();
}

// The form is checked before the cache is touched, so a refused password leaves the earlier one in
// force. Once accepted, app_password answers from the cache without asking the keyring.
common::Result<void> use_process_password(Credentials& credentials, std::string_view password) {
    if (!stored_form_ok(password)) {
        return common::fail("not a password this app made");
    }
    credentials.remember_app_password(std::string(password));
    return common::ok();
}

// Service and account together are the lookup key. If either changes, the stored password is no
// longer found and load_or_create makes another.
const KeychainItem& app_role_item() {
    static const KeychainItem item{.service = "Trezzolane Collection library database",
                                   .account = "tc_app",
                                   .label = "the library database's password"};
    return item;
}

// A changed service or account would hide the existing key, and backup_key would then make a new
// one that does not match backups sealed before.
const KeychainItem& backup_key_item() {
    static const KeychainItem item{.service = "Trezzolane Collection library backups",
                                   .account = "backup-key",
                                   .label = "the backups' key"};
    return item;
}

// 64 digits are the 32 random bytes at two digits each.
bool stored_form_ok(std::string_view value) {
    return common::is_hex(value, 64);
}

// --- SecretServiceStore -------------------------------------------------------------------

common::Result<std::optional<std::string>> SecretServiceStore::read(const KeychainItem& item) {
    GError* error = nullptr;
    // The binary lookup gives the bytes with their length, so a value that is not text still
    // reaches the form check instead of passing for a missing item. The closing null ends the
    // attribute list.
    SecretValue* value = secret_password_lookup_binary_sync(schema(),
                                                            nullptr,
                                                            &error,
                                                            "service",
                                                            item.service.c_str(),
                                                            "account",
                                                            item.account.c_str(),
                                                            nullptr);
    if (error != nullptr) {
        if (value != nullptr) {
            secret_value_unref(value);
        }
        return common::fail(take_message(error));
    }
    // Null without an error means no such item, the one answer on which load_or_create makes a new
    // secret.
    if (value == nullptr) {
        return std::optional<std::string>();
    }
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    // Copied by length, and before the unref, because `bytes` belongs to `value`.
    std::string text(bytes, length);
    secret_value_unref(value);
    return std::optional<std::string>(std::move(text));
}

common::Result<void> SecretServiceStore::write(const KeychainItem& item, std::string_view value) {
    GError* error = nullptr;
    // libsecret needs a null-terminated string, which a string_view does not promise.
    const std::string text(value);
    const gboolean stored = secret_password_store_sync(schema(),
                                                       SECRET_COLLECTION_DEFAULT,
                                                       item.service.c_str(),
                                                       text.c_str(),
                                                       nullptr,
                                                       &error,
                                                       "service",
                                                       item.service.c_str(),
                                                       "account",
                                                       item.account.c_str(),
                                                       nullptr);
    if (error != nullptr) {
        return common::fail(take_message(error));
    }
    // Storing can report FALSE without setting an error, so both are checked.
    if (stored == FALSE) {
        return common::fail("the Secret Service refused to store the item");
    }
    return common::ok();
}

// --- Credentials --------------------------------------------------------------------------

common::Result<std::string> Credentials::load_or_create(const KeychainItem& item) {
    // A failed read must end here: taking it for a missing item would overwrite a good secret when
    // the keyring is merely locked.
    auto stored = store_->read(item);
    if (!stored) {
        return common::fail(
            "{} could not be read from the keyring: {}", item.label, stored.failure_text());
    }
    if (*stored) {
        // Bytes outside ASCII fail this test too, so non-UTF-8 values are refused here.
        if (!stored_form_ok(**stored)) {
            return common::fail("the keyring item \"{}\" holds something this app did not write",
                                item.service);
        }
        return std::move(**stored);
    }
    TC_ASSIGN_OR_RETURN(std::string made, new_password());
    // The new value is handed out only after the store has kept it, so nothing gets sealed or set
    // up with a secret that the next run could not find.
    auto written = store_->write(item, made);
    if (!written) {
        return common::fail(
            "{} could not be kept in the keyring: {}", item.label, written.failure_text());
    }
    return made;
}

// A failure leaves the cache empty, so the next call asks the store again.
common::Result<std::string> Credentials::app_password() {
    std::lock_guard lock(app_mutex_);
    if (!app_cache_) {
        TC_ASSIGN_OR_RETURN(std::string loaded, load_or_create(app_role_item()));
        app_cache_ = std::move(loaded);
    }
    return *app_cache_;
}

common::Result<std::optional<std::string>> Credentials::stored_app_password() {
    {
        // The lock covers only the look at the cache; the store is read without it, so a slow
        // keyring does not block app_password here.
        std::lock_guard lock(app_mutex_);
        if (app_cache_) {
            return std::optional<std::string>(*app_cache_);
        }
    }
    const KeychainItem& item = app_role_item();
    auto stored = store_->read(item);
    if (!stored) {
        return common::fail(
            "{} could not be read from the keyring: {}", item.label, stored.failure_text());
    }
    if (*stored && !stored_form_ok(**stored)) {
        return common::fail("the keyring item \"{}\" holds something this app did not write",
                            item.service);
    }
    return std::move(*stored);
}

void Credentials::remember_app_password(std::string password) {
    std::lock_guard lock(app_mutex_);
    app_cache_ = std::move(password);
}

common::Result<BackupKey> Credentials::backup_key() {
    std::lock_guard lock(backup_mutex_);
    if (!backup_cache_) {
        TC_ASSIGN_OR_RETURN(std::string loaded, load_or_create(backup_key_item()));
        backup_cache_ = std::move(loaded);
    }
    // The cache holds the text form and is filled only from load_or_create, so its 64 digits are
    // assured.
    return key_from_text(*backup_cache_);
}

common::Result<std::optional<BackupKey>> Credentials::stored_backup_key() {
    std::optional<std::string> cached;
    {
        std::lock_guard lock(backup_mutex_);
        cached = backup_cache_;
    }
    if (cached) {
        return std::optional<BackupKey>(key_from_text(*cached));
    }
    auto stored = store_->read(backup_key_item());
    if (!stored) {
        return common::fail("{} could not be read from the keyring: {}",
                            backup_key_item().label,
                            stored.failure_text());
    }
    // A malformed item counts as no key here, whereas backup_key fails on it.
    if (!*stored || !stored_form_ok(**stored)) {
        return std::optional<BackupKey>();
    }
    return std::optional<BackupKey>(key_from_text(**stored));
}

} // namespace library::credential
