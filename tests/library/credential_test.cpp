/*
 * Checks how the library's secrets are made, cached, read back and refused, with a key store held
 * in memory in place of the system's keyring. The store counts its reads and writes and can be
 * told to refuse, so the tests see both what Credentials returns and how often it went to the
 * store.
 */
#include "library/credential.hpp"
#include "support/memory_secret_store.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using library::credential::app_role_item;
using library::credential::backup_key_item;
using library::credential::Credentials;

bool lower_hex_64(const std::string& value) {
    return value.size() == 64 && value.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The first call finds nothing, makes the secret and writes it, which is one read and one write.
// The second call is served without a further read, so both counters still stand at 1.
TEST(Credentials, MakesEachSecretOnceAndServesItFromTheCache) {
    auto store = std::make_shared<support::MemorySecretStore>();
    Credentials credentials(store);
    auto made = credentials.app_password();
    ASSERT_TRUE(made) << made.failure_text();
    EXPECT_TRUE(lower_hex_64(*made));
    EXPECT_EQ(store->items.at({"Trezzolane Collection library database", "tc_app"}), *made);
    auto again = credentials.app_password();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *made);
    EXPECT_EQ(store->reads, 1);
    EXPECT_EQ(store->writes, 1);

    // Concurrent first calls ask the store once.
    auto other_store = std::make_shared<support::MemorySecretStore>();
    Credentials shared(other_store);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        // Eight threads ask for the key at once. A single read at the end shows that the first
        // caller's work is shared and not repeated by those that came while it ran.
        threads.emplace_back([&] { EXPECT_TRUE(shared.backup_key()); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(other_store->reads, 1);
}

TEST(Credentials, AcceptsEitherCaseAndRefusesMalformedItems) {
    const std::string lower = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
    std::string upper = lower;
    for (char& c : upper) {
        c = static_cast<char>(std::toupper(c));
    }
    // Plants a stored text for the backup key and reads it back through new Credentials, so no
    // cache from an earlier case can answer.
    auto key_of = [](const std::string& stored) {
        auto store = std::make_shared<support::MemorySecretStore>();
        store->items[{backup_key_item().service, backup_key_item().account}] = stored;
        return Credentials(store).backup_key();
    };
    auto from_lower = key_of(lower);
    auto from_upper = key_of(upper);
    ASSERT_TRUE(from_lower && from_upper);
    EXPECT_EQ(*from_lower, *from_upper);
    // Two hex digits make a byte: the first pair 00 gives byte 0, and the sixteenth pair ff gives
    // byte 15.
    EXPECT_EQ((*from_lower)[0], 0x00);
    EXPECT_EQ((*from_lower)[15], 0xff);

    // The bad values are one that is too short, one that is a newline too long, one of the right
    // length with a letter outside hex, and one whose first two bytes are not valid UTF-8.
    for (const std::string& bad : {lower.substr(0, 32),
                                   lower + "\n",
                                   std::string(64, 'g'),
                                   std::string("\xff\xfe") + lower.substr(2)}) {
        SCOPED_TRACE(bad);
        for (const auto* item : {&app_role_item(), &backup_key_item()}) {
            auto store = std::make_shared<support::MemorySecretStore>();
            store->items[{item->service, item->account}] = bad;
            Credentials credentials(store);
            auto loaded = item == &app_role_item() ? credentials.app_password()
                                                   : credentials.load_or_create(backup_key_item());
            ASSERT_FALSE(loaded);
            EXPECT_EQ(loaded.failure_text(),
                      "the keyring item \"" + item->service +
                          "\" holds something this app did not write");
            // A malformed item is left as it was found. Writing a new secret over it would lose
            // what stood there.
            EXPECT_EQ(store->items.at({item->service, item->account}), bad);
            if (item == &backup_key_item()) {
                // Asking for the stored backup key answers a malformed item with success and no
                // key, unlike the calls that load or create, which fail.
                auto stored = credentials.stored_backup_key();
                ASSERT_TRUE(stored);
                EXPECT_FALSE(*stored);
            }
        }
    }
}

TEST(Credentials, StoredBackupKeyNeverCreates) {
    auto store = std::make_shared<support::MemorySecretStore>();
    Credentials credentials(store);
    // On an empty store this gives no key and writes nothing. The key appears once backup_key has
    // been called, and both calls then agree on it.
    auto none = credentials.stored_backup_key();
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    EXPECT_TRUE(store->items.empty());
    auto made = credentials.backup_key();
    ASSERT_TRUE(made);
    auto stored = credentials.stored_backup_key();
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, *made);
}

TEST(Credentials, StoreFailuresNameTheItemAndAreNotCached) {
    auto store = std::make_shared<support::MemorySecretStore>();
    store->refusal = "Cannot autolaunch D-Bus without X11 $DISPLAY";
    Credentials credentials(store);
    auto refused = credentials.app_password();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.failure_text(),
              "the library database's password could not be read from the keyring: Cannot "
              "autolaunch D-Bus without "
              "X11 $DISPLAY");
    auto key = credentials.backup_key();
    ASSERT_FALSE(key);
    EXPECT_EQ(key.failure_text(),
              "the backups' key could not be read from the keyring: Cannot autolaunch D-Bus "
              "without X11 $DISPLAY");
    auto stored = credentials.stored_backup_key();
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.failure_text(), key.failure_text());

    // The same Credentials object succeeds as soon as the store answers again, which it could not
    // do if the earlier failure had been kept.
    store->refusal.reset();
    auto later = credentials.app_password();
    ASSERT_TRUE(later) << later.failure_text();
    EXPECT_TRUE(lower_hex_64(*later));
}

} // namespace
