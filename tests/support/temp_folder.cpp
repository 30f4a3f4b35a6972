/*
 * Gives a test a folder of its own for as long as a value lives, and lists a folder's names in a
 * stable order.
 */
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <system_error>

namespace support {

TempFolder::TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tc-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the six X characters in place.
    if (mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp failed for " << pattern;
    }
    path_ = std::filesystem::canonical(pattern);
}

TempFolder::~TempFolder() {
    // Taking the error code keeps the destructor from throwing.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> names_in(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no fixed order.
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace support
