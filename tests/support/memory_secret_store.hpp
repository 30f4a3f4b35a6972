#pragma once

// The tests' secret store: the keyring interface over a map, with a switch that makes every call
// fail as a locked keyring would. Never linked into the programs.

#include "library/credential.hpp"

#include <map>
#include <optional>
#include <string>
#include <utility>

namespace support {

class MemorySecretStore : public library::credential::SecretStore {
public:
    common::Result<std::optional<std::string>>
    read(const library::credential::KeychainItem& item) override {
        ++reads;
        if (refusal) {
            return common::fail(*refusal);
        }
        auto found = items.find({item.service, item.account});
        if (found == items.end()) {
            return std::optional<std::string>();
        }
        return std::optional<std::string>(found->second);
    }

    common::Result<void> write(const library::credential::KeychainItem& item,
                               std::string_view value) override {
        ++writes;
        if (refusal) {
            return common::fail(*refusal);
        }
        items[{item.service, item.account}] = std::string(value);
        return common::ok();
    }

    std::map<std::pair<std::string, std::string>, std::string> items;
    // When set, every read and write fails with this message.
    std::optional<std::string> refusal;
    int reads = 0;
    int writes = 0;
};

} // namespace support
