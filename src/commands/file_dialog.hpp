#pragma once

// The native chooser as the command layer sees it. The desktop shell shows GTK's chooser on the
// main thread; tests put their own answers behind the same interface.

#include "common/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace commands {

struct DialogRequest {
    enum class Kind {
        folder,
        file
    };
    Kind kind = Kind::folder;
    std::string title;
    // The file types offered, as extensions without the dot; empty offers every file.
    std::vector<std::string> extensions;
    // Where the chooser opens, when it is an existing folder.
    std::optional<std::filesystem::path> start_folder;
};

class FileDialog {
public:
    virtual ~FileDialog() = default;
    // Blocks the calling thread (never the main thread) until the chooser is closed. Gives the
    // chosen path, none when the user cancelled, or the reason the chooser could not be shown.
    virtual common::Result<std::optional<std::filesystem::path>>
    choose(const DialogRequest& request) = 0;
};

} // namespace commands
