#pragma once

#include "backup/seal.hpp"

namespace backup_test {

// A fixed key; different `first` values give different keys.
inline backup::seal::Key key_of(unsigned char first) {
    backup::seal::Key key{};
    for (std::size_t i = 0; i < key.size(); ++i) {
        key[i] = static_cast<unsigned char>(first + i * 7);
    }
    return key;
}

} // namespace backup_test
