// Runs against a real gnome-keyring on a private session bus (see with_keyring.sh).

#include "library/credential.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {

using library::credential::Credentials;
using library::credential::SecretServiceStore;

std::string secret_tool_lookup(const std::string& service, const std::string& account) {
    const std::string command =
        "secret-tool lookup service '" + service + "' account '" + account + "'";
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return out;
    }
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) {
        out += buffer;
    }
    pclose(pipe);
    return out;
}

TEST(Keyring, StoresAndReadsBackThroughTheSecretService) {
    auto store = std::make_shared<SecretServiceStore>();
    auto missing = store->read(library::credential::backup_key_item());
    ASSERT_TRUE(missing) << missing.failure_text();
    EXPECT_FALSE(*missing);

    Credentials first(store);
    auto made = first.app_password();
    ASSERT_TRUE(made) << made.failure_text();
    EXPECT_EQ(made->size(), 64u);
    // Another tool sees the same item, and a new process (a new Credentials) reads it back.
    EXPECT_EQ(secret_tool_lookup("Trezzolane Collection library database", "tc_app"), *made);
    Credentials second(std::make_shared<SecretServiceStore>());
    auto read_back = second.app_password();
    ASSERT_TRUE(read_back) << read_back.failure_text();
    EXPECT_EQ(*read_back, *made);
}

} // namespace
