/*
 * Builds the per-user folder's path from the environment, with the user database as a fallback for
 * the home folder. The override is read in one function only, which otherwise defers to the other.
 */
#include "common/app_support.hpp"

#include "common/app_identity.hpp"
#include "common/text.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common {

namespace {

std::optional<std::string> home_from_user_database() {
    const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when there is no fixed limit; 16384 bytes are used then.
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // A user without an entry can give 0 with found left null, so both are tested.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
        return std::nullopt;
    }
    // pw_dir points into buffer, so the text is copied out before buffer is destroyed.
    return std::string(found->pw_dir);
}

} // namespace

std::filesystem::path real_app_support_dir(const Environment& environment) {
    const std::string_view bundle = bundle_identifier;
    const auto data_home = environment.get("XDG_DATA_HOME");
    // A relative value such as "data" is passed over, and HOME is tried next.
    if (data_home && data_home->starts_with('/')) {
        return std::filesystem::path(*data_home) / bundle;
    }
    auto home = environment.get("HOME");
    if (!home || home->empty()) {
        home = home_from_user_database();
    }
    if (home && !home->empty()) {
        return std::filesystem::path(*home) / ".local" / "share" / bundle;
    }
    return std::filesystem::path(".") / bundle;
}

std::filesystem::path app_support_dir(const Environment& environment) {
    const auto chosen = environment.get("TREZZOLANE_APP_SUPPORT");
    if (chosen && !chosen->empty() && is_utf8(*chosen)) {
        return std::filesystem::path(*chosen);
    }
    return real_app_support_dir(environment);
}

} // namespace common
