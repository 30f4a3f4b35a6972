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
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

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

// The temporary file of a thumbnail being written: ".<name>.<random id>.jpg" beside its
// destination, which no other request shares. It is held under an exclusive lock while it is
// written (by the tool too, whose output it is), so a sweep (sweep_partials) can tell it from one
// that a killed process left. Removed unless put in place.
class Partial {
public:
    static Result<Partial> make(const fs::path& thumbs, std::string_view name) {
        // A sweep may take the file between its making and the lock; a new one is made then.
        for (int attempt = 0; attempt < 3; ++attempt) {
            Partial partial(thumbs / fmt::format(".{}.{}.jpg", name, common::uuid_v4()));
            partial.file_.reset(::open(partial.path_.c_str(),
                                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                       S_IRUSR | S_IWUSR));
            if (!partial.file_) {
                return common::fail(common::errno_failure(
                    fmt::format("creating {}", partial.path_.string()), errno));
            }
            if (!lock(partial.file_.get(), LOCK_EX)) {
                return common::fail(common::errno_failure(
                    fmt::format("locking {}", partial.path_.string()), errno));
            }

            struct stat held {};

            if (::fstat(partial.file_.get(), &held) != 0) {
                return common::fail(common::errno_failure(
                    fmt::format("reading {}", partial.path_.string()), errno));
            }
            if (held.st_nlink > 0) {
                return partial;
            }
            partial.path_.clear();
        }
        return common::fail("creating a thumbnail in {}: its file was taken away each time",
                            thumbs.string());
    }

    Partial(Partial&& other) noexcept
        : path_(std::exchange(other.path_, {}))
        , file_(std::move(other.file_)) {}

    Partial& operator=(Partial&&) = delete;
    Partial(const Partial&) = delete;
    Partial& operator=(const Partial&) = delete;

    // Held until this is dropped, so the lock lasts until the file is in place or removed.
    ~Partial() {
        if (!path_.empty()) {
            ::unlink(path_.c_str());
        }
    }

    [[nodiscard]] int output() const { return file_.get(); }

    [[nodiscard]] bool written() const {
        struct stat now {};

        return ::fstat(file_.get(), &now) == 0 && now.st_size > 0;
    }

    // Renames the whole file into place; false (and the file removed) when it cannot be.
    bool put_in_place(const fs::path& destination) {
        if (::rename(path_.c_str(), destination.c_str()) != 0) {
            return false;
        }
        path_.clear();
        return true;
    }

    // Takes `how` (LOCK_EX, with LOCK_NB or not) on `file`, through interruptions.
    static bool lock(int file, int how) {
        for (;;) {
            if (::flock(file, how) == 0) {
                return true;
            }
            if (errno != EINTR) {
                return false;
            }
        }
    }

private:
    explicit Partial(fs::path path)
        : path_(std::move(path)) {}

    fs::path path_;
    common::UniqueFd file_;
};

// Whether `name` is one a Partial of a work's thumbnail takes: "." + a UUID + "." + a UUID +
// ".jpg". A thumbnail's own name never starts with a dot.
bool partial_name(std::string_view name) {
    constexpr std::size_t uuid = 36;
    constexpr std::string_view suffix = ".jpg";
    if (name.size() != 1 + uuid + 1 + uuid + suffix.size() || name.front() != '.' ||
        !name.ends_with(suffix) || name[1 + uuid] != '.') {
        return false;
    }
    return common::is_uuid(name.substr(1, uuid)) && common::is_uuid(name.substr(2 + uuid, uuid));
}

// The makings of this process: the tool's turns, the requests waiting for one or for another's
// making, and the makings under way, one for each thumbnail of one picture file. A request for a
// thumbnail being made waits for that making and takes its outcome rather than decoding the picture
// again; the outcome is kept only while the making runs, so a failure is tried again by the next
// request and a picture file changed since is a making of its own.
class Makings {
public:
    // A thumbnail's destination and the identity of the picture file it is made of: its device,
    // inode, size and time of change.
    using Key = std::tuple<std::string, dev_t, ino_t, off_t, std::time_t, long>;

    static Makings& shared() {
        static Makings makings;
        return makings;
    }

    // The outcome of `make` for `key`: run here, holding a turn of the tool, or by the request
    // already making it, whose outcome is shared (its picture size stays with the one that made
    // it); busy when, with Waiting::bounded, this request would have to wait and `requests_waiting`
    // requests already do.
    template <typename Make>
    Result<Made> once(const Key& key, Waiting waiting, Make&& make) {
        std::unique_lock hold(mutex_);
        if (const auto found = makings_.find(key); found != makings_.end()) {
            const std::shared_ptr<Making> making = found->second;
            if (!wait_counted(hold, waiting, making->finished, [&] { return making->done; })) {
                return busy();
            }
            if (!making->outcome) {
                return common::fail(making->outcome.error());
            }
            return Made{.path = making->outcome->path, .size = {}};
        }
        auto making = std::make_shared<Making>();
        makings_.emplace(key, making);
        if (!wait_counted(hold, waiting, freed_, [&] { return running_ < tools_at_once; })) {
            // Still under the lock since the making was noted, so no one has joined it.
            makings_.erase(key);
            return busy();
        }
        ++running_;
        hold.unlock();

        // The turn and the making end however `make` does.
        struct Finish {
            Makings& makings;
            const Key& key;
            Making& making;

            ~Finish() {
                {
                    const std::lock_guard held(makings.mutex_);
                    --makings.running_;
                    making.done = true;
                    makings.makings_.erase(key);
                }
                makings.freed_.notify_one();
                making.finished.notify_all();
            }
        };

        const Finish finish{*this, key, *making};
        making->outcome = make();
        return making->outcome;
    }

private:
    struct Making {
        bool done = false;
        Result<Made> outcome = common::fail("the thumbnail was not made");
        std::condition_variable finished;
    };

    static Made busy() { return Made{.path = {}, .size = {}, .busy = true}; }

    // Waits on `signal` under `hold` until `ready`; with Waiting::bounded, gives false at once
    // when it would have to wait and `requests_waiting` requests already do.
    template <typename Ready>
    bool wait_counted(std::unique_lock<std::mutex>& hold,
                      Waiting waiting,
                      std::condition_variable& signal,
                      Ready ready) {
        if (ready()) {
            return true;
        }
        if (waiting == Waiting::bounded && bounded_waiting_ >= requests_waiting) {
            return false;
        }
        const int counted = waiting == Waiting::bounded ? 1 : 0;
        bounded_waiting_ += counted;
        signal.wait(hold, ready);
        bounded_waiting_ -= counted;
        return true;
    }

    std::mutex mutex_;
    std::condition_variable freed_;
    int running_ = 0;
    int bounded_waiting_ = 0;
    std::map<Key, std::shared_ptr<Making>> makings_;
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

    struct stat seen {};

    if (::fstat(picture->file.get(), &seen) != 0) {
        return Made{};
    }
    // One making at a time for each thumbnail of one picture file: a request for the same
    // thumbnail of this very file, unchanged since, joins it; a file changed or replaced since is
    // decoded again.
    const Makings::Key key{destination.string(),
                           seen.st_dev,
                           seen.st_ino,
                           seen.st_size,
                           seen.st_mtim.tv_sec,
                           seen.st_mtim.tv_nsec};
    return Makings::shared().once(key, waiting, [&]() -> Result<Made> {
        // A making that ended while this request looked has put its file in place.
        if (regular_file(destination)) {
            return Made{.path = destination.string(), .size = {}};
        }
        TC_ASSIGN_OR_RETURN(Partial partial, Partial::make(thumbs, name));
        auto done = run_tool(tool, picture->file.get(), partial.output());
        if (!done) {
            return common::fail(done.failure_text());
        }
        if (done->timed_out || !done->exit.success() || !partial.written()) {
            return Made{};
        }
        if (!partial.put_in_place(destination)) {
            return Made{};
        }
        return Made{.path = destination.string(), .size = size_of_output(done->standard_error)};
    });
}

int sweep_partials(const fs::path& thumbs) {
    const common::UniqueFd folder(::open(thumbs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) {
        return 0;
    }
    std::vector<std::string> names;
    {
        const int listed = ::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0);
        DIR* listing = listed >= 0 ? ::fdopendir(listed) : nullptr;
        if (listing == nullptr) {
            if (listed >= 0) {
                ::close(listed);
            }
            return 0;
        }
        // The stream is this call's own: no other thread reads it.
        // NOLINTNEXTLINE(concurrency-mt-unsafe)
        while (const dirent* entry = ::readdir(listing)) {
            if (partial_name(entry->d_name)) {
                names.emplace_back(entry->d_name);
            }
        }
        ::closedir(listing);
    }
    int removed = 0;
    for (const std::string& name : names) {
        // A regular file, reached through no link: nothing else is opened, let alone removed.
        struct stat listed {};

        if (::fstatat(folder.get(), name.c_str(), &listed, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(listed.st_mode)) {
            continue;
        }
        // For writing, as a lock over NFS asks; nothing is written.
        const common::UniqueFd file(::openat(
            folder.get(), name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));

        struct stat opened {};

        if (!file || ::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode) ||
            opened.st_dev != listed.st_dev || opened.st_ino != listed.st_ino) {
            continue;
        }
        // A live maker holds its file locked until it is in place or removed, and so does the
        // tool that writes it.
        if (!Partial::lock(file.get(), LOCK_EX | LOCK_NB)) {
            continue;
        }

        // Still the file held here: a maker that made it and has yet to lock it finds it gone
        // once it gets the lock, and makes another.
        struct stat now {};

        if (::fstatat(folder.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
            now.st_dev != opened.st_dev || now.st_ino != opened.st_ino) {
            continue;
        }
        if (::unlinkat(folder.get(), name.c_str(), 0) == 0) {
            ++removed;
        }
    }
    return removed;
}

} // namespace catalog::thumb
