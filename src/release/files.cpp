#include "release/files.hpp"

#include "common/json.hpp"
#include "common/os_error.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "errlog/errlog.hpp"
#include "groups/groups.hpp"
#include "release/assembly.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>

namespace release {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Makes every temporary name unique within the process, with the process id across processes.
std::atomic<std::uint64_t> SEQ{0};

// Serialises placing and folder upkeep of every writer of the process; guards no data.
std::mutex PLACE_FILES;

// Writes all of `bytes` to `path` (created or truncated); the system's text on failure.
common::Result<void> write_whole(const fs::path& path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return common::fail(common::errno_text(errno));
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote < 0) {
            if (errno == EINTR) {
                continue;
            }
            const int error = errno;
            ::close(fd);
            return common::fail(common::errno_text(error));
        }
        done += static_cast<std::size_t>(wrote);
    }
    if (::close(fd) != 0) {
        return common::fail(common::errno_text(errno));
    }
    return common::ok();
}

bool is_regular(const fs::path& path) {
    std::error_code ignored;
    return fs::is_regular_file(fs::symlink_status(path, ignored));
}

// The guide selection document of an entry: the six catalogue keys of each work of the "guides"
// release file.
common::Result<std::string> guide_selection(const PendingReleaseFiles& entry) {
    json works = json::array();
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

// Writes one file under its temporary name and notes it in `staged`.
common::Result<void> stage_one(const fs::path& final_path,
                               std::string_view bytes,
                               std::vector<StagedReleaseFiles::File>& staged) {
    const fs::path folder = final_path.parent_path();
    if (folder.empty()) {
        return common::fail("a release file has no folder");
    }
    std::error_code made;
    fs::create_directories(folder, made);
    if (made) {
        return common::fail(
            "the releases folder {} cannot be written: {}", folder.string(), made.message());
    }
    const std::string name = final_path.filename().string();
    if (name.empty() || !common::is_utf8(name)) {
        return common::fail("a release file has no name");
    }
    const fs::path temporary =
        folder / fmt::format(".{}.sending-{}-{}", name, ::getpid(), SEQ.fetch_add(1));
    if (auto written = write_whole(temporary, bytes); !written) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        return common::fail("the release file {} cannot be written: {}",
                            final_path.string(),
                            written.failure_text());
    }
    staged.push_back({.temporary = temporary, .final_path = final_path});
    return common::ok();
}

common::Result<void> stage_entry(const PendingReleaseFiles& entry,
                                 std::vector<StagedReleaseFiles::File>& staged) {
    std::vector<std::pair<fs::path, std::string>> files;
    for (const auto& [place, payload] : entry.payloads) {
        if (!plain_file_name(payload.file)) {
            return common::fail("a release file has no name");
        }
        files.emplace_back(entry.ctx.releases_folder / payload.file, payload.bytes);
    }
    if (std::find(entry.places.begin(), entry.places.end(), "guides") != entry.places.end()) {
        TC_ASSIGN_OR_RETURN(std::string name, guide_selection_file_name(entry.group));
        TC_ASSIGN_OR_RETURN(std::string bytes, guide_selection(entry));
        files.emplace_back(entry.ctx.releases_folder / "guides" / name, std::move(bytes));
    }
    for (const auto& [path, bytes] : files) {
        TC_TRY(stage_one(path, bytes, staged));
    }
    return common::ok();
}

common::Result<void> write_index(const fs::path& folder, std::string_view bytes) {
    const fs::path temporary = folder / fmt::format(".index.json.writing-{}", ::getpid());
    TC_TRY(write_whole(temporary, bytes));
    std::error_code renamed;
    fs::rename(temporary, folder / "index.json", renamed);
    if (renamed) {
        return common::fail(renamed.message());
    }
    return common::ok();
}

} // namespace

void StagedReleaseFiles::discard() && {
    for (const File& file : files_) {
        std::error_code ignored;
        fs::remove(file.temporary, ignored);
    }
    files_.clear();
}

bool plain_file_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

common::Result<std::string> guide_selection_file_name(const GroupCore& group) {
    TC_TRY(groups::check_file_name_parts(group.kind, group.slug));
    return fmt::format("selection-{}-{}.json", group.kind, group.slug);
}

common::Result<StagedReleaseFiles>
stage_pending_files(std::span<const PendingReleaseFiles> pending) {
    StagedReleaseFiles staged;
    for (const PendingReleaseFiles& entry : pending) {
        if (entry.payloads.empty()) {
            continue;
        }
        if (auto written = stage_entry(entry, staged.files_); !written) {
            std::move(staged).discard();
            return common::fail(written.error());
        }
    }
    return staged;
}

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
    for (const StagedReleaseFiles::File& file : staged.files()) {
        std::error_code renamed;
        fs::rename(file.temporary, file.final_path, renamed);
        if (renamed) {
            return common::fail("the release is recorded, but its file {} could not be put in "
                                "place: {}",
                                file.final_path.string(),
                                renamed.message());
        }
    }
    for (const PendingReleaseFiles& entry : pending) {
        TC_TRY(sync_files(db, entry.ctx.releases_folder, entry.ctx.meta, log));
    }
    return common::ok();
}

common::Result<void> move_ended(const fs::path& from,
                                const fs::path& to,
                                const std::set<std::string, std::less<>>& keep,
                                EndedForm form) {
    std::error_code listed;
    fs::directory_iterator entries(from, listed);
    if (listed) {
        return common::ok();
    }
    std::vector<std::string> moving;
    for (const fs::directory_entry& entry : entries) {
        std::error_code status_error;
        const fs::file_status status = entry.symlink_status(status_error);
        if (status_error || !fs::is_regular_file(status)) {
            continue;
        }
        std::string name = entry.path().filename().string();
        if (!common::is_utf8(name) || name.size() <= 5 || !name.ends_with(".json")) {
            continue;
        }
        if ((form == EndedForm::releases_folder && name == "index.json") || keep.contains(name)) {
            continue;
        }
        moving.push_back(std::move(name));
    }
    std::sort(moving.begin(), moving.end());
    for (const std::string& name : moving) {
        std::error_code made;
        fs::create_directories(to, made);
        if (made) {
            return common::fail(made.message());
        }
        std::string_view base = name;
        while (base.ends_with(".json")) {
            base.remove_suffix(5);
        }
        fs::path target = to / name;
        std::error_code ignored;
        for (std::uint64_t n = 1; fs::exists(fs::symlink_status(target, ignored)); ++n) {
            target = to / fmt::format("{}.{}.json", base, n);
        }
        std::error_code renamed;
        fs::rename(from / name, target, renamed);
        if (renamed) {
            return common::fail("an ended release file {} could not be moved aside: {}",
                                (from / name).string(),
                                renamed.message());
        }
    }
    return common::ok();
}

common::Result<void> sync_files(const rings::ring1::SourceDb& db,
                                const fs::path& releases_folder,
                                const LibraryReleaseMeta& meta,
                                const std::function<void(std::string_view)>& log) {
    std::error_code made;
    fs::create_directories(releases_folder, made);
    if (made) {
        return common::fail(made.message());
    }
    auto present = [&](std::string_view file) {
        return plain_file_name(file) && is_regular(releases_folder / std::string(file));
    };

    auto live = db.query("SELECT id, file, file_sha256 FROM releases WHERE state = 'live'");
    if (!live) {
        return common::fail(live.error().display());
    }
    std::set<std::string, std::less<>> keep;
    for (int row = 0; row < live->row_count(); ++row) {
        const std::string_view file = live->text(row, 1);
        if (!present(file)) {
            log(fmt::format("live release {}: its file {} is missing from the releases folder; it "
                            "is left out of index.json until it is written again",
                            live->text(row, 0),
                            file));
        }
        keep.emplace(file);
    }

    auto guides = db.query(
        "SELECT DISTINCT group_id FROM releases WHERE state = 'live' AND place = 'guides'");
    if (!guides) {
        return common::fail(guides.error().display());
    }
    std::set<std::string, std::less<>> keep_guides;
    for (int row = 0; row < guides->row_count(); ++row) {
        auto group = rings::ring1::read_group_core(db, guides->text(row, 0));
        if (!group) {
            return common::fail(group.error().display());
        }
        if (*group) {
            // A kind or slug that cannot name a file never had a selection file to keep.
            if (auto name = guide_selection_file_name(**group)) {
                keep_guides.insert(std::move(*name));
            }
        }
    }

    TC_TRY(
        move_ended(releases_folder, releases_folder / "ended", keep, EndedForm::releases_folder));
    TC_TRY(move_ended(releases_folder / "guides",
                      releases_folder / "ended" / "guides",
                      keep_guides,
                      EndedForm::plain));

    auto listed =
        db.query(R"sql(SELECT r.id, r.group_id, g.slug, g.kind, g.title, r.place, r.sent_at::text,
       r.sent_by, r.works_sent, r.file
FROM releases r
JOIN collection_groups g ON g.group_id = r.group_id
WHERE r.state = 'live'
ORDER BY r.sent_at DESC)sql");
    if (!listed) {
        return common::fail(listed.error().display());
    }
    std::map<std::string, json> entries;
    for (int row = 0; row < listed->row_count(); ++row) {
        const std::string_view file = listed->text(row, 9);
        if (!present(file)) {
            continue;
        }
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
    return write_index(releases_folder, pretty_sorted(index));
}

} // namespace release
