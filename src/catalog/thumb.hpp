#pragma once

// Pictures of works: where the museum's originals folders and the thumbnail folder are (read from
// the application files on every call), the originals folders opened as read-only roots, the
// thumbnail of one work made once by the thumbnail tool and found again by its name, and which
// originals folders can be reached.

#include "common/environment.hpp"
#include "common/result.hpp"
#include "library/registry.hpp"
#include "rings/ring0/originals.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace catalog::thumb {

struct PictureSettings {
    std::vector<std::filesystem::path> roots; // the originals folders, in the settings' order
    std::filesystem::path thumbs;             // the thumbnail folder
};

struct FolderState {
    std::string path;
    bool reachable = false;
};

// The picture settings of one reading of settings.json, with the application-support folder
// (TREZZOLANE_APP_SUPPORT when set and not empty): `pictures.roots` as listed; the thumbnail folder
// from `pictures.thumbs`, else the current library's folder joined with "thumbs", else the support
// folder's "thumbs". A pictures section the snapshot could not read, and a registry file that
// cannot be read or is malformed, count as absent. Never fails.
[[nodiscard]] PictureSettings picture_settings(const library::registry::SettingsSnapshot& read,
                                               const common::Environment& environment);

// The originals folders of the settings that can be opened, in order; the others are left out.
[[nodiscard]] std::vector<rings::ring0::Originals>
picture_originals(const PictureSettings& settings);

// One state per configured originals folder, in the settings' order: reachable when the folder can
// be opened for listing.
[[nodiscard]] std::vector<FolderState> folder_states(const PictureSettings& settings);

// How thumbnails are made: the tool run by absolute path and how long one run may take.
struct Tool {
    std::filesystem::path program;
    std::chrono::milliseconds time_limit{30'000};
};

// The installed thumbnail tool, beside the running program.
[[nodiscard]] Tool installed_tool();

// The longest side of a thumbnail, in pixels.
inline constexpr int thumb_side = 512;
// How many runs of the tool may decode at once in this process, whoever asks: each may take the
// tool's own bound on its address space and a full temporary folder, and a museum's masters run to
// hundreds of megapixels. A request beyond them waits for its turn.
inline constexpr int tools_at_once = 2;
// How many requests that may be told the maker is busy (Waiting::bounded) wait at most, for a turn
// or for another request making the same thumbnail; the next one is answered busy at once and asks
// again later, so a wall of large masters never parks more requests than this, nor the threads
// they run on.
inline constexpr int requests_waiting = 4;
// The largest thumbnail file the tool may write, and the size of its temporary folder.
inline constexpr std::uint64_t tool_output_limit = std::uint64_t{64} << 20;
inline constexpr std::uint64_t tool_scratch_limit = std::uint64_t{512} << 20;

// The thumbnail of the picture `picture_path` (relative to an originals root) named `name` + ".jpg"
// in `thumbs`. An existing thumbnail file is the answer without further looks. Otherwise the
// picture is opened once (rings::ring0::open_original: the first root that holds it as a regular
// file, with no link followed), the tool (confined, see common/child_sandbox.hpp, at the lowest CPU
// priority) reads that descriptor as its standard input and writes the thumbnail to its standard
// output, a temporary sibling made here (".<name>.<random id>.jpg", locked while it is written,
// see sweep_partials), which is renamed into place, so a half-written file is never found. While
// one request of this process makes the thumbnail of a picture file, another for the same name and
// the same file waits for it and shares its outcome: the file is decoded once. None when no root
// holds the picture, the path leaves its root, or the tool fails, writes nothing or runs out of
// time (nothing is left behind, and the next request tries again). Fails only when the thumbnail
// folder or the temporary file cannot be made or the tool cannot be started.
[[nodiscard]] common::Result<std::optional<std::string>>
make_thumb(const std::vector<rings::ring0::Originals>& roots,
           const std::filesystem::path& picture_path,
           std::string_view name,
           const std::filesystem::path& thumbs,
           const Tool& tool = installed_tool());

// What a request does when every turn of the tool is taken, or another request is making the same
// thumbnail: wait, or, when `requests_waiting` requests already wait, give up at once and say the
// maker is busy.
enum class Waiting {
    always,
    bounded,
};

// A picture's upright size in pixels, as the thumbnail tool measured it.
struct PictureSize {
    std::int32_t width = 0;
    std::int32_t height = 0;

    friend bool operator==(const PictureSize&, const PictureSize&) = default;
};

struct Made {
    std::optional<std::string> path;
    // Only when this call ran the tool and it reported a size.
    std::optional<PictureSize> size;
    // Nothing was made because the tool's turns and its waiting places were all taken (only with
    // Waiting::bounded); a later request may make it.
    bool busy = false;
};

// make_thumb, with the picture's size when the thumbnail was made by this call, waiting for a turn
// of the tool as `waiting` says.
[[nodiscard]] common::Result<Made>
make_thumb_measured(const std::vector<rings::ring0::Originals>& roots,
                    const std::filesystem::path& picture_path,
                    std::string_view name,
                    const std::filesystem::path& thumbs,
                    const Tool& tool = installed_tool(),
                    Waiting waiting = Waiting::always);

// Removes from the thumbnail folder `thumbs` the temporary files of thumbnails that a killed
// process left: regular files (no link is followed) named as make_thumb names them while they are
// written, which no live process holds locked. Another copy of the program making a thumbnail in
// the same folder keeps its file. Whatever cannot be opened or removed stays; a folder that cannot
// be read is left alone. Gives how many files went.
int sweep_partials(const std::filesystem::path& thumbs);

// The size the tool printed ("W H" and a line end), or none for anything else.
[[nodiscard]] std::optional<PictureSize> size_of_output(std::string_view output);

} // namespace catalog::thumb
