/*
 * Carries release files from their payloads to the releases folder and keeps that folder in step
 * with the releases table. stage_pending_files writes and syncs temporaries before the commit;
 * after it, place_staged_files renames them to their final names and calls sync_files, which moves
 * the files of ended releases under "ended" and rewrites index.json. When the commit fails,
 * discard removes the temporaries. tidy_at_open finishes or removes what dead processes left
 * behind, then calls sync_files as well. Placing and tidying hold PLACE_FILES while they work.
 */
#include "release/files.hpp"

#include "common/files.hpp"
#include "common/files_at.hpp"
#include "common/json.hpp"
#include "common/os_error.hpp"
#include "common/sha256.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "errlog/errlog.hpp"
#include "groups/groups.hpp"
#include "release/assembly.hpp"

#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>

namespace release {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Serialises placing and folder upkeep of every writer of the process; guards no data.
std::mutex PLACE_FILES;

// write_staged puts this tag into temporary names, and final_name_of and tidy_at_open look for it.
// After a change of the tag, leftovers that carry the old one are no longer recognised.
constexpr std::string_view sending_tag = "sending";

// The open releases folder and, on demand, its subfolders, each opened without following a link.
class ReleasesFolder {
public:
    static common::Result<ReleasesFolder> open(const fs::path& path) {
        TC_ASSIGN_OR_RETURN(common::UniqueFd fd, common::open_folder_no_link(path, true));
        ReleasesFolder folder;
        folder.path_ = path;
        // The folder itself is stored under the empty key, which is where the recursion of at and
        // existing ends.
        folder.fds_.emplace(std::string(), std::move(fd));
        return folder;
    }

    // "" for the folder itself, else a "/"-separated path of subfolders ("ended/guides").
    common::Result<int> at(const std::string& sub) {
        // Descriptors are opened once and kept, and the number returned is only lent: it is valid
        // while this object lives, and callers must not close it.
        if (const auto found = fds_.find(sub); found != fds_.end()) {
            return found->second.get();
        }
        const std::size_t slash = sub.rfind('/');
        const std::string parent =
            slash == std::string::npos ? std::string() : sub.substr(0, slash);
        const std::string name = slash == std::string::npos ? sub : sub.substr(slash + 1);
        // The parent is opened first, one level for each call: "ended/guides" asks for "ended",
        // which asks for "", which is already there. Each name is then opened relative to its
        // parent's descriptor, so no level is reached through a link.
        TC_ASSIGN_OR_RETURN(const int above, at(parent));
        TC_ASSIGN_OR_RETURN(common::UniqueFd fd,
                            common::open_subfolder_no_link(above, name, path_ / sub, true));
        // The number is read before the move into the map, because fd no longer holds it
        // afterwards.
        const int opened = fd.get();
        fds_.emplace(sub, std::move(fd));
        return opened;
    }

    // The subfolder when it is there (never made), or -1; a link refused.
    common::Result<int> existing(const std::string& sub) {
        if (fds_.contains(sub)) {
            return fds_.at(sub).get();
        }
        const std::size_t slash = sub.rfind('/');
        const std::string parent =
            slash == std::string::npos ? std::string() : sub.substr(0, slash);
        const std::string name = slash == std::string::npos ? sub : sub.substr(slash + 1);
        TC_ASSIGN_OR_RETURN(const int above, existing(parent));
        if (above < 0) {
            return -1;
        }

        struct stat info {};

        // Any failure of fstatat counts as not there. A link does pass this test, since it is
        // looked at and not followed, and is then refused when at opens it.
        if (::fstatat(above, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            return -1;
        }
        return at(sub);
    }

    // Gives the path for messages and for the staged file list. An empty name gives the
    // subfolder's path with a trailing separator, as the calls to sync_folder use it.
    [[nodiscard]] fs::path shown(const std::string& sub, std::string_view name) const {
        return (sub.empty() ? path_ : path_ / sub) / std::string(name);
    }

    [[nodiscard]] const fs::path& path() const { return path_; }

private:
    fs::path path_;
    std::map<std::string, common::UniqueFd> fds_;
};

// The names in an open folder with what lstat says of each; "." and ".." left out.
std::vector<std::pair<std::string, struct stat>> list_folder(int folder) {
    std::vector<std::pair<std::string, struct stat>> listed;
    // closedir closes the descriptor its stream was given, so the stream gets a duplicate and the
    // caller's stays open. The duplicate shares the read position, which is why the stream is
    // rewound: a second listing of the same folder would otherwise start where the first ended.
    const int copy = ::dup(folder);
    // A folder that cannot be listed comes back as an empty list, so move_ended and tidy_at_open
    // then leave its files alone.
    if (copy < 0) {
        return listed;
    }
    DIR* dir = ::fdopendir(copy);
    if (dir == nullptr) {
        ::close(copy);
        return listed;
    }
    ::rewinddir(dir);
    // The stream is this call's own: no other thread reads it.
    // NOLINTNEXTLINE(concurrency-mt-unsafe)
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }

        struct stat info {};

        // An entry that disappears between readdir and this call is left out.
        if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
            listed.emplace_back(name, info);
        }
    }
    ::closedir(dir);
    return listed;
}

bool regular_at(int folder, const std::string& name) {
    struct stat info {};

    // A folder of -1, as existing gives for a missing subfolder, answers false. A link answers
    // false too, even when it points to a regular file.
    return folder >= 0 && ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISREG(info.st_mode);
}

// The whole of a regular file in an open folder, never through a link.
std::optional<std::string> read_at(int folder, const std::string& name) {
    // The reason for a failure is dropped: both callers go on to compare a digest, and having no
    // bytes counts as no match.
    auto bytes = common::read_file_at(folder, name, name, release_file_limit);
    if (!bytes) {
        return std::nullopt;
    }
    return std::move(*bytes);
}

// The guide selection document of an entry: the six catalogue keys of each work of the "guides"
// release file.
common::Result<std::string> guide_selection(const PendingReleaseFiles& entry) {
    json works = json::array();
    // An entry without a "guides" payload still gives a document, with an empty works list.
    const auto guides = entry.payloads.find(std::string_view("guides"));
    if (guides != entry.payloads.end()) {
        auto parsed = common::parse_json_strict(guides->second.bytes);
        if (!parsed) {
            return common::fail(parsed.error().text());
        }
        const auto listed = parsed->find("works");
        if (parsed->is_object() && listed != parsed->end() && listed->is_array()) {
            for (const json& work : *listed) {
                json picked = json::object();
                for (const char* key :
                     {"artist", "date", "position", "source", "source_id", "title"}) {
                    // The six keys are present in each picked work, with null for what is missing:
                    // a work holding only "title" gives that title and five nulls, and a list
                    // element that is not an object gives six nulls.
                    const bool has = work.is_object() && work.contains(key);
                    picked[key] = has ? work.at(key) : json(nullptr);
                }
                works.push_back(std::move(picked));
            }
        }
    }
    const json document{{"slot", nullptr},
                        {"slug", entry.group.slug},
                        {"type", entry.group.kind},
                        {"works", std::move(works)}};
    return pretty_sorted(document);
}

// A release file is written from its payload's bytes (never copied) and must hash to the digest its
// release row records; a guide selection file is built here and carries its own bytes.
struct Planned {
    std::string sub; // "" or "guides"
    std::string name;
    // Points into the payloads of the pending entries, which must outlive the plan. Null marks a
    // guide selection file, and stage_pending_files then has no digest to compare.
    const SendPlacePayload* payload = nullptr;
    std::string own_bytes;

    // The view may point into own_bytes of this object, so it must not be kept while the vector of
    // plans can still grow and move its elements.
    [[nodiscard]] std::string_view bytes() const {
        return payload != nullptr ? std::string_view(payload->bytes) : own_bytes;
    }
};

common::Result<void> plan_entry(const PendingReleaseFiles& entry, std::vector<Planned>& files) {
    for (const auto& [place, payload] : entry.payloads) {
        // The name is about to be joined to the releases folder, so anything but a single plain
        // UTF-8 name fails the whole staging.
        if (!plain_file_name(payload.file) || !common::is_utf8(payload.file)) {
            return common::fail("a release file has no name");
        }
        files.push_back({.sub = "", .name = payload.file, .payload = &payload, .own_bytes = {}});
    }
    // The places of the entry decide whether there is a selection file, not the presence of a
    // "guides" payload.
    if (std::find(entry.places.begin(), entry.places.end(), "guides") != entry.places.end()) {
        const auto guides = entry.payloads.find(std::string_view("guides"));
        std::string name;
        // A plain name recorded in the payload wins. Otherwise the name is built from the group:
        // kind "collection" and slug "spring" give "selection-collection-spring.json".
        if (guides != entry.payloads.end() && guides->second.guide_file &&
            plain_file_name(*guides->second.guide_file)) {
            name = *guides->second.guide_file;
        } else {
            TC_ASSIGN_OR_RETURN(name, guide_selection_file_name(entry.group));
        }
        TC_ASSIGN_OR_RETURN(std::string bytes, guide_selection(entry));
        files.push_back({.sub = "guides", .name = std::move(name), .own_bytes = std::move(bytes)});
    }
    return common::ok();
}

// Streams the file into a private temporary beside its final name in pieces, hashing it as it
// goes.
common::Result<common::TemporaryFileAt::Written>
write_staged(int folder, const Planned& file, const fs::path& shown) {
    // One piece is 1,048,576 bytes. A file of 2.5 MiB takes three appends, the last of half a MiB,
    // because substr stops at the end of the bytes.
    constexpr std::size_t piece = std::size_t{1} << 20;
    TC_ASSIGN_OR_RETURN(common::TemporaryFileAt temporary,
                        common::TemporaryFileAt::create(
                            folder, file.name, sending_tag, common::private_file_mode, shown));
    const std::string_view bytes = file.bytes();
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        TC_TRY(temporary.append(bytes.substr(at, piece)));
    }
    return temporary.finish();
}

// The final name a temporary of this writer stands for, or empty for any other name.
std::string final_name_of(const std::string& temporary) {
    // With the tag "sending", ".a.r1.json.sending-4711-2" gives "a.r1.json". The last marker is
    // taken, so a final name that itself contains ".sending-" stays whole.
    const std::string marker = fmt::format(".{}-", sending_tag);
    const std::size_t at = temporary.rfind(marker);
    // A marker at position 0 or 1 leaves no final name between the leading dot and the marker;
    // stopping there also keeps at - 1 from wrapping below zero.
    if (!temporary.starts_with('.') || at == std::string::npos || at <= 1) {
        return {};
    }
    return temporary.substr(1, at - 1);
}

// Whether a temporary was left by a process that no longer runs: never this process's own, and
// never one whose writer still lives.
bool stale(const std::string& name, std::string_view tag) {
    const long owner = common::temporary_owner(name, tag);
    // Zero and negative numbers must not reach kill, where they stand for groups of processes and
    // not for one process.
    if (owner <= 0) {
        // The names of earlier versions ("….sending-{pid}-{n}", ".index.json.writing-{pid}")
        // have the same shape; anything else is not ours to touch.
        return false;
    }
    // Another thread of this process may be between staging and placing, and its temporaries have
    // to stay.
    if (owner == static_cast<long>(::getpid())) {
        return false;
    }
    // Signal 0 sends nothing and only asks whether the process exists. Only ESRCH means that it
    // does not; a refusal for lack of permission means that it still runs. When the number has
    // been given to a new process, the leftover stays until a later opening.
    return ::kill(static_cast<pid_t>(owner), 0) != 0 && errno == ESRCH;
}

} // namespace

// Failures to remove are ignored, because the caller is already giving up. A temporary that stays
// carries this process's number, so only a later process can tidy it.
void StagedReleaseFiles::discard() && {
    for (const File& file : files_) {
        std::error_code ignored;
        fs::remove(file.temporary, ignored);
    }
    files_.clear();
}

bool plain_file_name(std::string_view name) {
    // The length 2 is given because the NUL in the literal would otherwise end it and only the
    // slash would be looked for. A slash would lead into another folder, and a NUL would cut the
    // name short in system calls.
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

common::Result<std::string> guide_selection_file_name(const GroupCore& group) {
    // The kind and slug are checked before they become part of a file name, so a group may have no
    // selection name at all; kept_guide_files relies on that failure.
    TC_TRY(groups::check_file_name_parts(group.kind, group.slug));
    return fmt::format("selection-{}-{}.json", group.kind, group.slug);
}

common::Result<StagedReleaseFiles>
stage_pending_files(std::span<const PendingReleaseFiles> pending) {
    StagedReleaseFiles staged;
    // The work runs in a lambda so that each way of failing comes back to one place, where the
    // temporaries staged so far are discarded.
    auto written = [&]() -> common::Result<void> {
        std::optional<fs::path> folder_path;
        std::vector<Planned> files;
        for (const PendingReleaseFiles& entry : pending) {
            // An entry with nothing to write is passed over before its folder is looked at, so it
            // may have an empty one.
            if (entry.payloads.empty()) {
                continue;
            }
            if (entry.ctx.releases_folder.empty()) {
                return common::fail("a release file has no folder");
            }
            // One call serves one releases folder, since the folder is opened once for the files
            // of all entries.
            if (folder_path && *folder_path != entry.ctx.releases_folder) {
                return common::fail("a release file has no folder");
            }
            folder_path = entry.ctx.releases_folder;
            // All entries are planned before the first write, so a bad name or an unreadable
            // guides payload fails with nothing on disk.
            TC_TRY(plan_entry(entry, files));
        }
        if (!folder_path) {
            return common::ok();
        }
        auto opened = ReleasesFolder::open(*folder_path);
        if (!opened) {
            return common::fail("the releases folder {} cannot be written: {}",
                                folder_path->string(),
                                opened.failure_text());
        }
        // Holds descriptors, so each folder is synced once however many files it received. They
        // belong to opened, which stays alive until the lambda returns.
        std::set<int> touched;
        for (const Planned& file : files) {
            const fs::path final_path = opened->shown(file.sub, file.name);
            auto folder = opened->at(file.sub);
            if (!folder) {
                return common::fail("the release file {} cannot be written: {}",
                                    final_path.string(),
                                    folder.failure_text());
            }
            auto temporary = write_staged(*folder, file, final_path);
            if (!temporary) {
                return common::fail("the release file {} cannot be written: {}",
                                    final_path.string(),
                                    temporary.failure_text());
            }
            // The temporary is not in staged yet, so discard would miss it and it is removed here.
            // Comparing before the commit means that no release is recorded for bytes that differ
            // from its digest.
            if (file.payload != nullptr && temporary->sha256 != file.payload->file_sha256) {
                ::unlinkat(*folder, temporary->name.c_str(), 0);
                return common::fail("the release file {} was not written as its release records "
                                    "it (its SHA-256 differs); nothing was sent",
                                    final_path.string());
            }
            // The temporary lies in the same folder as its final name, so placing it later takes
            // only a rename within one directory.
            staged.files_.push_back(
                {.temporary = opened->shown(file.sub, temporary->name), .final_path = final_path});
            touched.insert(*folder);
        }
        // The temporaries' names are on disk before the commit that names their files.
        for (const int folder : touched) {
            TC_TRY(common::sync_folder(folder, opened->path()));
        }
        return common::ok();
    }();
    if (!written) {
        std::move(staged).discard();
        return common::fail(written.error());
    }
    return staged;
}

// Gives a sink that writes to the error log under "release". The result of the write is dropped,
// so a failing log does not fail the work being logged.
std::function<void(std::string_view)> release_error_log() {
    return [](std::string_view message) {
        (void)errlog::record("release", message);
    };
}

common::Result<void> place_staged_files(StagedReleaseFiles staged,
                                        std::span<const PendingReleaseFiles> pending,
                                        const rings::ring1::SourceDb& db,
                                        const std::function<void(std::string_view)>& log) {
    const std::lock_guard hold(PLACE_FILES);
    // Keeps one open descriptor for each parent folder, used for the renames and again for the
    // sync after them.
    std::map<fs::path, common::UniqueFd> folders;
    for (const StagedReleaseFiles::File& file : staged.files()) {
        const fs::path parent = file.final_path.parent_path();
        auto put = [&]() -> common::Result<void> {
            auto found = folders.find(parent);
            if (found == folders.end()) {
                TC_ASSIGN_OR_RETURN(common::UniqueFd fd,
                                    common::open_folder_no_link(parent, false));
                found = folders.emplace(parent, std::move(fd)).first;
            }
            const std::string from = file.temporary.filename().string();
            const std::string to = file.final_path.filename().string();
            // Both names are relative to the same open folder. A file already under the final name
            // is replaced in one step, so a reader finds the old file or the new one.
            if (::renameat(found->second.get(), from.c_str(), found->second.get(), to.c_str()) !=
                0) {
                return common::fail(common::errno_text(errno));
            }
            return common::ok();
        }();
        // The release is already committed at this point, so the text says that it is recorded.
        // Later files are not tried, and neither the folder sync nor index.json is reached.
        if (!put) {
            return common::fail("the release is recorded, but its file {} could not be put in "
                                "place: {}",
                                file.final_path.string(),
                                put.failure_text());
        }
    }
    // The renames are synced before sync_files writes an index that names these files.
    for (const auto& [path, fd] : folders) {
        TC_TRY(common::sync_folder(fd.get(), path));
    }
    // Entries without payloads were passed over in staging but are included here: sync_files works
    // from the table and moves aside the files that are no longer live.
    for (const PendingReleaseFiles& entry : pending) {
        TC_TRY(sync_files(db, entry.ctx.releases_folder, entry.ctx.meta, log));
    }
    return common::ok();
}

namespace {

// Moves the regular files of the open folder `from` whose UTF-8 names end in ".json" (and are
// longer than that) and are not in `keep` into the subfolder `to`, as "{name}" or, when taken,
// "{name less .json}.{n}.json" for the first free n.
common::Result<void> move_ended(ReleasesFolder& folder,
                                const std::string& from,
                                const std::string& to,
                                const std::set<std::string, std::less<>>& keep,
                                EndedForm form) {
    TC_ASSIGN_OR_RETURN(const int source, folder.existing(from));
    if (source < 0) {
        return common::ok();
    }
    std::vector<std::string> moving;
    // The list is complete before the first rename, so moving files cannot disturb the reading of
    // the folder.
    for (const auto& [name, info] : list_folder(source)) {
        if (!S_ISREG(info.st_mode)) {
            continue;
        }
        if (!common::is_utf8(name) || name.size() <= 5 || !name.ends_with(".json")) {
            continue;
        }
        // index.json is spared only in the releases folder itself. Under the plain form, used for
        // "guides", a file of that name is treated like the others.
        if ((form == EndedForm::releases_folder && name == "index.json") || keep.contains(name)) {
            continue;
        }
        moving.push_back(name);
    }
    // Sorting makes the order of the moves, and so the numbers given to names already taken,
    // independent of the order in which the system lists the folder.
    std::sort(moving.begin(), moving.end());
    if (moving.empty()) {
        return common::ok();
    }
    // The target is opened only now, when there is something to move.
    TC_ASSIGN_OR_RETURN(const int target, folder.at(to));
    for (const std::string& name : moving) {
        // All trailing ".json" endings go, not just one: when "a.json.json" is taken in the
        // target, the next name tried is "a.1.json".
        std::string_view base = name;
        while (base.ends_with(".json")) {
            base.remove_suffix(5);
        }
        std::string chosen = name;

        struct stat info {};

        // A rename would replace a file already there, so a free name is looked for first. With
        // "a.r1.json" and "a.r1.1.json" in the target, a further "a.r1.json" becomes
        // "a.r1.2.json".
        for (std::uint64_t n = 1;
             ::fstatat(target, chosen.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
             ++n) {
            chosen = fmt::format("{}.{}.json", base, n);
        }
        if (::renameat(source, name.c_str(), target, chosen.c_str()) != 0) {
            return common::fail("an ended release file {} could not be moved aside: {}",
                                folder.shown(from, name).string(),
                                common::errno_text(errno));
        }
    }
    // A move changes both folders, so both are synced.
    TC_TRY(common::sync_folder(source, folder.shown(from, "")));
    return common::sync_folder(target, folder.shown(to, ""));
}

// The name of the guide selection file a live guides release keeps: the one recorded when it was
// sent, or for a release recorded before that, the one its group's slug gives now.
common::Result<std::set<std::string, std::less<>>>
kept_guide_files(const rings::ring1::SourceDb& db) {
    auto guides = db.query(R"sql(SELECT DISTINCT r.group_id::text, r.guide_file
FROM releases r WHERE r.state = 'live' AND r.place = 'guides')sql");
    if (!guides) {
        return common::fail(guides.error().display());
    }
    std::set<std::string, std::less<>> keep;
    for (int row = 0; row < guides->row_count(); ++row) {
        // The name is worked out from the group only when none was recorded. A recorded name that
        // is not plain is passed over without falling back to the group.
        if (!guides->is_null(row, 1)) {
            const std::string_view recorded = guides->text(row, 1);
            if (plain_file_name(recorded)) {
                keep.emplace(recorded);
            }
            continue;
        }
        auto group = rings::ring1::read_group_core(db, guides->text(row, 0));
        if (!group) {
            return common::fail(group.error().display());
        }
        // A group that no longer exists gives no name, so nothing is kept for it.
        if (*group) {
            // A kind or slug that cannot name a file never had a selection file to keep.
            if (auto name = guide_selection_file_name(**group)) {
                keep.insert(std::move(*name));
            }
        }
    }
    return keep;
}

} // namespace

// Takes no lock itself. place_staged_files and tidy_at_open call it while holding PLACE_FILES, and
// a std::mutex must not be locked again by the thread that holds it.
common::Result<void> sync_files(const rings::ring1::SourceDb& db,
                                const fs::path& releases_folder,
                                const LibraryReleaseMeta& meta,
                                const std::function<void(std::string_view)>& log) {
    TC_ASSIGN_OR_RETURN(ReleasesFolder folder, ReleasesFolder::open(releases_folder));
    TC_ASSIGN_OR_RETURN(const int top, folder.at(""));
    auto present = [&](std::string_view file) {
        return plain_file_name(file) && regular_at(top, std::string(file));
    };

    auto live = db.query("SELECT id, file, file_sha256 FROM releases WHERE state = 'live'");
    if (!live) {
        return common::fail(live.error().display());
    }
    std::set<std::string, std::less<>> keep;
    for (int row = 0; row < live->row_count(); ++row) {
        const std::string_view file = live->text(row, 1);
        // A missing file is logged and does not stop the upkeep, and its name still goes into
        // keep. The same test further down leaves it out of the index.
        if (!present(file)) {
            log(fmt::format("live release {}: its file {} is missing from the releases folder; it "
                            "is left out of index.json until it is written again",
                            live->text(row, 0),
                            file));
        }
        keep.emplace(file);
    }
    // Both keep sets are complete before the first move, so a failed query leaves the files where
    // they are.
    TC_ASSIGN_OR_RETURN(const auto keep_guides, kept_guide_files(db));

    TC_TRY(move_ended(folder, "", "ended", keep, EndedForm::releases_folder));
    // Selection files have names of their own, so "guides" is compared with keep_guides and not
    // with the release files' names.
    TC_TRY(move_ended(folder, "guides", "ended/guides", keep_guides, EndedForm::plain));

    auto listed =
        db.query(fmt::format(R"sql(SELECT r.id, r.group_id, {slug}, {kind}, {title}, r.place,
       r.sent_at::text, r.sent_by, r.works_sent, r.file
FROM releases r {group}
WHERE r.state = 'live'
ORDER BY r.sent_at DESC)sql",
                             fmt::arg("slug", release_slug_sql),
                             fmt::arg("kind", release_kind_sql),
                             fmt::arg("title", release_title_sql),
                             fmt::arg("group", release_group_join_sql)));
    if (!listed) {
        return common::fail(listed.error().display());
    }
    // The map puts the releases of index.json in the order of their ids as text and holds one
    // entry for each id.
    std::map<std::string, json> entries;
    for (int row = 0; row < listed->row_count(); ++row) {
        const std::string_view file = listed->text(row, 9);
        if (!present(file)) {
            continue;
        }
        // A count that cannot be read fails the call before index.json is written, so the earlier
        // index stays.
        TC_ASSIGN_OR_RETURN(const std::int64_t works, listed->int64(row, 8));
        const std::string id(listed->text(row, 0));
        entries.insert_or_assign(id,
                                 json{{"collection_id", std::string(listed->text(row, 1))},
                                      {"file", std::string(file)},
                                      {"kind", std::string(listed->text(row, 3))},
                                      {"places", json::array({std::string(listed->text(row, 5))})},
                                      {"release_id", id},
                                      {"sent_by", std::string(listed->text(row, 7))},
                                      {"since", std::string(listed->text(row, 6))},
                                      {"slug", std::string(listed->text(row, 2))},
                                      {"title", std::string(listed->text(row, 4))},
                                      {"works", works}});
    }
    json releases = json::array();
    for (auto& [id, entry] : entries) {
        releases.push_back(std::move(entry));
    }
    const json index{{"format", releases_index_format},
                     {"generated_at", common::format_rfc3339(common::now())},
                     {"library", json{{"id", meta.id}, {"label", meta.label}, {"name", meta.name}}},
                     {"releases", std::move(releases)}};
    // The index comes last, after the moves and with only files found present, so a failure in an
    // earlier step leaves the previous index.json in place.
    return common::write_atomically_at(top,
                                       "index.json",
                                       pretty_sorted(index),
                                       common::private_file_mode,
                                       releases_folder / "index.json");
}

std::optional<std::string>
release_file_back(const fs::path& releases_folder, std::string_view file, std::string_view sha256) {
    if (!plain_file_name(file)) {
        return std::nullopt;
    }
    auto folder = ReleasesFolder::open(releases_folder);
    if (!folder) {
        return std::nullopt;
    }
    // The releases folder is tried first, then "ended", where move_ended puts a file once its
    // release is no longer live. A file whose digest differs does not end the search.
    for (const std::string sub : {"", "ended"}) {
        auto at = folder->existing(sub);
        if (!at || *at < 0) {
            continue;
        }
        auto bytes = read_at(*at, std::string(file));
        if (bytes && common::sha256_hex(*bytes) == sha256) {
            return bytes;
        }
    }
    return std::nullopt;
}

common::Result<void> tidy_at_open(const rings::ring1::SourceDb& db,
                                  const fs::path& releases_folder,
                                  const LibraryReleaseMeta& meta,
                                  const std::function<void(std::string_view)>& log) {
    // Held to the end, across the call to sync_files, so no placing in this process comes between
    // the tidying and the new index.
    const std::lock_guard hold(PLACE_FILES);
    {
        TC_ASSIGN_OR_RETURN(ReleasesFolder folder, ReleasesFolder::open(releases_folder));
        // A release without a recorded guide file gives an empty name here. It matches no
        // leftover, because an empty final name is never looked up.
        auto live = db.query(R"sql(SELECT file, file_sha256, coalesce(guide_file, '')
FROM releases WHERE state = 'live')sql");
        if (!live) {
            return common::fail(live.error().display());
        }
        std::map<std::string, std::string, std::less<>> live_files; // name -> SHA-256
        std::set<std::string, std::less<>> live_guides;
        for (int row = 0; row < live->row_count(); ++row) {
            live_files.emplace(live->text(row, 0), live->text(row, 1));
            live_guides.emplace(live->text(row, 2));
        }
        for (const std::string sub : {"", "guides"}) {
            TC_ASSIGN_OR_RETURN(const int at, folder.existing(sub));
            if (at < 0) {
                continue;
            }
            for (const auto& [name, info] : list_folder(at)) {
                // Temporaries of release files and of the index are both looked for. final_name_of
                // knows only the sending tag, so one tagged "writing" has no final name and is
                // removed.
                if (!S_ISREG(info.st_mode) ||
                    !(stale(name, sending_tag) || stale(name, "writing"))) {
                    continue;
                }
                // A file whose commit went through but whose rename never came is put in place
                // when the live release names it and it is whole; every other leftover goes.
                const std::string final_name = final_name_of(name);
                bool finish = false;
                // When the final name is already a regular file, the leftover is not needed and is
                // removed.
                if (!final_name.empty() && !regular_at(at, final_name)) {
                    if (sub.empty()) {
                        const auto recorded = live_files.find(final_name);
                        const auto bytes = recorded != live_files.end()
                                               ? read_at(at, name)
                                               : std::optional<std::string>();
                        // bytes is set only when a live release names the file, so recorded can be
                        // read on the right of the test. A partly written file has another digest
                        // and is removed.
                        finish = bytes && common::sha256_hex(*bytes) == recorded->second;
                    } else {
                        // A selection file has no recorded digest to compare, so its name among
                        // those of the live releases decides.
                        finish = live_guides.contains(final_name);
                    }
                }
                const bool done = finish ? ::renameat(at, name.c_str(), at, final_name.c_str()) == 0
                                         : ::unlinkat(at, name.c_str(), 0) == 0;
                // A failure is logged and the loop goes on, so one stubborn file does not keep the
                // others from being tidied.
                if (!done) {
                    log(fmt::format("a release file left by an interrupted send, {}, could not be "
                                    "tidied: {}",
                                    folder.shown(sub, name).string(),
                                    common::errno_text(errno)));
                }
            }
            TC_TRY(common::sync_folder(at, folder.shown(sub, "")));
        }
    }
    // Runs after the renames above, so files just put in place count as present and are listed in
    // index.json.
    return sync_files(db, releases_folder, meta, log);
}

} // namespace release
