#include "catalog/thumb.hpp"

#include "common/app_support.hpp"
#include "common/child.hpp"
#include "common/child_sandbox.hpp"
#include "common/files.hpp"
#include "common/install_paths.hpp"
#include "common/json_tree.hpp"
#include "common/os_error.hpp"
#include "common/unique_fd.hpp"
#include "common/uuid.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace catalog::thumb {

namespace {

namespace fs = std::filesystem;
namespace jt = common::json_tree;
using common::Result;

// ---- The lenient reader of the registry ----
//
// It reads only the keys pictures need and ignores every other; a repeated known key, a value of
// the wrong type or a library entry without its id or folder makes the whole file count as absent.

struct Registry {
    std::optional<std::string> current;
    std::vector<std::pair<std::string, fs::path>> libraries; // id, folder
};

Result<std::string> string_of(const jt::Node& node, std::string_view key) {
    if (node.kind != jt::Node::Kind::string) {
        return jt::wrong_type(node, key, "a string");
    }
    return node.text;
}

Result<std::string> uuid_of(const jt::Node& node, std::string_view key) {
    TC_ASSIGN_OR_RETURN(std::string text, string_of(node, key));
    if (!common::is_uuid(text)) {
        return jt::wrong_type(node, key, "a UUID");
    }
    return text;
}

Result<Registry> read_registry(const jt::Node& node) {
    TC_ASSIGN_OR_RETURN(const jt::Members members,
                        jt::Members::of(node, "struct Registry", {"current", "libraries"}));
    Registry registry;
    if (const jt::Node* current = members.optional("current")) {
        TC_ASSIGN_OR_RETURN(registry.current, uuid_of(*current, "current"));
    }
    if (const jt::Node* libraries = members.optional("libraries")) {
        if (libraries->kind != jt::Node::Kind::array) {
            return jt::wrong_type(*libraries, "libraries", "a sequence");
        }
        for (const jt::Node& item : libraries->items) {
            TC_ASSIGN_OR_RETURN(const jt::Members entry,
                                jt::Members::of(item, "struct LibraryEntry", {"id", "folder"}));
            TC_ASSIGN_OR_RETURN(const jt::Node* id, entry.required("id"));
            TC_ASSIGN_OR_RETURN(const jt::Node* folder, entry.required("folder"));
            TC_ASSIGN_OR_RETURN(std::string id_text, uuid_of(*id, "id"));
            TC_ASSIGN_OR_RETURN(std::string folder_text, string_of(*folder, "folder"));
            registry.libraries.emplace_back(std::move(id_text), fs::path(std::move(folder_text)));
        }
    }
    return registry;
}

// The file read with `reader`, or none when it cannot be read or parsed.
template <typename Reader>
auto read_leniently(const fs::path& path, Reader reader)
    -> std::optional<typename decltype(reader(std::declval<const jt::Node&>()))::value_type> {
    auto text = common::read_file(path, common::record_file_limit);
    if (!text) {
        return std::nullopt;
    }
    auto tree = jt::parse_tree(*text);
    if (!tree) {
        return std::nullopt;
    }
    auto read = reader(*tree);
    if (!read) {
        return std::nullopt;
    }
    return std::move(*read);
}

// Whether `folder` can be opened for listing its entries.
bool can_list(const fs::path& folder) {
    DIR* listing = ::opendir(folder.c_str());
    if (listing == nullptr) {
        return false;
    }
    ::closedir(listing);
    return true;
}

bool regular_file(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(path, error);
}

// The name is the work id the page sent, checked to be one plain file name so the thumbnail can
// only land in the thumbnail folder.
bool plain_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// The tool starts through nice, inside the sandbox, so it and anything it starts decode at the
// lowest priority of the ordinary scheduling class. Not the idle class: there a decode gets no
// time at all while anything else keeps the cores busy (a bring-in, a backup) and would run into
// its time limit; at nice 19 it still gets a sliver, and commands get the rest.
constexpr std::string_view nice_program = "/usr/bin/nice";
constexpr int lowest_priority = 19;

// The tool's turns of this process, and the requests waiting for one.
class ToolTurns {
public:
    static ToolTurns& shared() {
        static ToolTurns turns;
        return turns;
    }

    // Holds one turn for as long as it lives.
    class Turn {
    public:
        explicit Turn(ToolTurns& turns)
            : turns_(&turns) {}

        ~Turn() { turns_->give_back(); }

        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;

    private:
        ToolTurns* turns_;
    };

    // Takes a turn, waiting for one; with Waiting::bounded, gives false at once when
    // `requests_waiting` requests already wait.
    bool take(Waiting waiting) {
        std::unique_lock hold(mutex_);
        if (running_ >= tools_at_once) {
            if (waiting == Waiting::bounded && bounded_waiting_ >= requests_waiting) {
                return false;
            }
            const int counted = waiting == Waiting::bounded ? 1 : 0;
            bounded_waiting_ += counted;
            freed_.wait(hold, [&] { return running_ < tools_at_once; });
            bounded_waiting_ -= counted;
        }
        ++running_;
        return true;
    }

private:
    void give_back() {
        {
            const std::lock_guard hold(mutex_);
            --running_;
        }
        freed_.notify_one();
    }

    std::mutex mutex_;
    std::condition_variable freed_;
    int running_ = 0;
    int bounded_waiting_ = 0;
};

// Runs the tool confined: no network, no file of this computer's but the system's programs and
// the tool itself, the picture as its standard input and the thumbnail's file as its standard
// output, so it can neither read another file nor write anywhere else.
Result<common::Completed> run_tool(const Tool& tool, int picture, int output) {
    const std::string program = tool.program.string();
    if (::access(program.c_str(), X_OK) != 0) {
        return common::fail(common::errno_failure(fmt::format("starting {}", program), errno));
    }
    std::error_code error;
    const fs::path resolved = fs::canonical(tool.program, error);
    if (error) {
        return common::fail("starting {}: {}", program, error.message());
    }
    namespace confined = common::child_sandbox;
    const auto seconds =
        std::max<std::int64_t>(std::chrono::ceil<std::chrono::seconds>(tool.time_limit).count(), 1);
    confined::Profile profile{
        // The tool bounds its own address space.
        .limits = {.address_space = std::nullopt,
                   .file_size = tool_output_limit,
                   .open_files = 256,
                   .processes = 64,
                   // Its time limit on every core: a backstop behind the time limit itself.
                   .cpu_seconds = static_cast<std::uint64_t>(seconds) *
                                  std::max(1U, std::thread::hardware_concurrency()),
                   .scratch_bytes = tool_scratch_limit},
        .environment = {},
        .mounts = {},
        .working_folder = std::nullopt,
        // At the lowest CPU priority: a large master decodes for seconds on every core it is
        // given, and the commands of the program and its database must answer meanwhile.
        .command = {std::string(nice_program),
                    "-n",
                    fmt::format("{}", lowest_priority),
                    resolved.string()}};
    // The image library keeps large intermediate images in temporary files. The folder comes
    // first, so a tool that lies below /tmp is bound over it.
    confined::add_scratch(profile.mounts, profile.limits, "/tmp");
    profile.mounts.insert(profile.mounts.end(),
                          {"--ro-bind", resolved.string(), resolved.string()});
    common::SpawnOptions streams{.standard_input = common::Stream::given,
                                 .standard_output = common::Stream::given,
                                 .standard_error = common::Stream::pipe,
                                 .given = {picture, output, -1}};
    TC_ASSIGN_OR_RETURN(common::Child child,
                        confined::spawn(confined::arguments(profile), std::move(streams)));
    return child.communicate({}, tool.time_limit);
}

} // namespace

PictureSettings picture_settings(const library::registry::SettingsSnapshot& read,
                                 const common::Environment& environment) {
    const fs::path support = common::app_support_dir(environment);
    const auto pictures = read.pictures.value_or(library::registry::SettingsSnapshot::Pictures{});
    const Registry registry =
        read_leniently(support / "libraries.json", read_registry).value_or(Registry{});

    PictureSettings settings{.roots = {pictures.roots.begin(), pictures.roots.end()},
                             .thumbs = support / "thumbs"};
    if (pictures.thumbs) {
        settings.thumbs = *pictures.thumbs;
    } else if (registry.current) {
        for (const auto& [id, folder] : registry.libraries) {
            if (id == *registry.current) {
                settings.thumbs = folder / "thumbs";
                break;
            }
        }
    }
    return settings;
}

std::vector<rings::ring0::Originals> picture_originals(const PictureSettings& settings) {
    std::vector<rings::ring0::Originals> roots;
    for (const fs::path& folder : settings.roots) {
        if (auto opened = rings::ring0::Originals::open(folder)) {
            roots.push_back(std::move(*opened));
        }
    }
    return roots;
}

std::vector<FolderState> folder_states(const PictureSettings& settings) {
    std::vector<FolderState> states;
    for (const fs::path& folder : settings.roots) {
        states.push_back(FolderState{.path = folder.string(), .reachable = can_list(folder)});
    }
    return states;
}

Tool installed_tool() {
    return Tool{.program = common::install_prefix() / "bin" / "trezzolane-thumb"};
}

Result<std::optional<std::string>> make_thumb(const std::vector<rings::ring0::Originals>& roots,
                                              const fs::path& picture_path,
                                              std::string_view name,
                                              const fs::path& thumbs,
                                              const Tool& tool) {
    TC_ASSIGN_OR_RETURN(Made made, make_thumb_measured(roots, picture_path, name, thumbs, tool));
    return std::move(made.path);
}

std::optional<PictureSize> size_of_output(std::string_view output) {
    // The size is the tool's last line; the image library may warn on the lines before it.
    if (output.size() > 1) {
        const std::size_t line_end = output.rfind('\n', output.size() - 2);
        if (line_end != std::string_view::npos) {
            output.remove_prefix(line_end + 1);
        }
    }
    constexpr std::int32_t largest = 1'000'000;
    std::int32_t sides[2] = {0, 0};
    const char* at = output.data();
    const char* const end = output.data() + output.size();
    for (int side = 0; side < 2; ++side) {
        const auto [next, error] = std::from_chars(at, end, sides[side]);
        if (error != std::errc() || sides[side] <= 0 || sides[side] > largest) {
            return std::nullopt;
        }
        at = next;
        if (side == 0) {
            if (at == end || *at != ' ') {
                return std::nullopt;
            }
            ++at;
        }
    }
    if (std::string_view(at, static_cast<std::size_t>(end - at)) != "\n") {
        return std::nullopt;
    }
    return PictureSize{.width = sides[0], .height = sides[1]};
}

Result<Made> make_thumb_measured(const std::vector<rings::ring0::Originals>& roots,
                                 const fs::path& picture_path,
                                 std::string_view name,
                                 const fs::path& thumbs,
                                 const Tool& tool,
                                 Waiting waiting) {
    if (!plain_name(name)) {
        return Made{};
    }
    std::error_code error;
    fs::create_directories(thumbs, error);
    if (error) {
        return common::fail("creating {}: {}", thumbs.string(), error.message());
    }
    const fs::path destination = thumbs / (std::string(name) + ".jpg");
    if (regular_file(destination)) {
        return Made{.path = destination.string(), .size = {}};
    }

    // Opened once, beneath its folder and through no link: the tool reads this descriptor, so the
    // thumbnail and the size it reports are of the file found here, whatever is swapped in later.
    const std::optional<rings::ring0::OpenedOriginal> picture =
        rings::ring0::open_original(roots, picture_path, rings::ring0::Use::reading);
    if (!picture) {
        return Made{};
    }
    ToolTurns& turns = ToolTurns::shared();
    if (!turns.take(waiting)) {
        return Made{.path = {}, .size = {}, .busy = true};
    }
    const ToolTurns::Turn turn(turns);
    // A sibling no other request shares, made here so the tool never names a file; the rename puts
    // a whole file in place or nothing.
    const fs::path partial = thumbs / fmt::format(".{}.{}.jpg", name, common::uuid_v4());
    common::UniqueFd output(::open(
        partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
    if (!output) {
        return common::fail(
            common::errno_failure(fmt::format("creating {}", partial.string()), errno));
    }
    auto done = run_tool(tool, picture->file.get(), output.get());
    output.reset();
    if (!done) {
        fs::remove(partial, error);
        return common::fail(done.failure_text());
    }
    if (done->timed_out || !done->exit.success() || fs::file_size(partial, error) == 0) {
        fs::remove(partial, error);
        return Made{};
    }
    fs::rename(partial, destination, error);
    if (error) {
        fs::remove(partial, error);
        return Made{};
    }
    return Made{.path = destination.string(), .size = size_of_output(done->standard_error)};
}

} // namespace catalog::thumb
