#pragma once

#include "backup/restore_library.hpp"
#include "backup/seal.hpp"

#include <filesystem>
#include <string>

namespace backup_test {

// A fixed key; different `first` values give different keys.
inline backup::seal::Key key_of(unsigned char first) {
    backup::seal::Key key{};
    for (std::size_t i = 0; i < key.size(); ++i) {
        key[i] = static_cast<unsigned char>(first + i * 7);
    }
    return key;
}

// A restore of the sealed backup `file` as a new library `name` in `folder`, its key the stored
// key_of(5), the backup's own code not trusted.
inline backup::restore::Request sealed_request(const std::filesystem::path& file,
                                               const std::string& name,
                                               const std::filesystem::path& folder) {
    return backup::restore::Request{
        .file = file,
        .name = name,
        .folder = folder,
        .recovery_key = std::nullopt,
        .stored_key = [] { return common::Result<std::optional<backup::seal::Key>>(key_of(5)); },
        .trusted = false,
        .statement_limit = std::nullopt};
}

} // namespace backup_test
