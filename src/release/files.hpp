#pragma once

// The file side of releases. A writer that records releases stages their files under temporary
// names beside their final names before it commits, discards them when the commit fails, and
// places them after it: each temporary is renamed onto its final name, then the releases folder is
// brought in line with the database (files of releases no longer live move to "ended", index.json
// is rewritten). No file appears for a release whose transaction rolled back.

#include "common/result.hpp"
#include "release/context.hpp"
#include "release/payloads.hpp"
#include "rings/ring1/source_db.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace release {

inline constexpr std::string_view releases_index_format = "trezzolane.releases/1";

// The most a file of the releases folder (a release file, a guide selection, index.json) is read
// at: far beyond any catalogue a release carries; a larger file there was put by someone else.
// The collection a release `r` was sent from, as `g`; when the collection is gone, the last form
// its history recorded, as the JSON `last_group`. Every live release is then listed and may be
// withdrawn, whatever became of its collection.
inline constexpr std::string_view release_group_join_sql = R"sql(
LEFT JOIN collection_groups g ON g.group_id = r.group_id
LEFT JOIN LATERAL (SELECT e.value FROM group_events e
                   WHERE g.group_id IS NULL AND e.group_id = r.group_id
                     AND e.attribute = 'group' AND e.value IS NOT NULL
                   ORDER BY e.id DESC LIMIT 1) last_group ON true)sql";
// The title, slug and kind of that collection, read from either (the title from the file's name
// when even the history lacks it).
inline constexpr std::string_view release_title_sql =
    "coalesce(g.title, last_group.value ->> 'title', r.file)";
inline constexpr std::string_view release_slug_sql =
    "coalesce(g.slug, last_group.value ->> 'slug', '')";
inline constexpr std::string_view release_kind_sql =
    "coalesce(g.kind, last_group.value ->> 'kind', 'collection')";

inline constexpr std::uint64_t release_file_limit = std::uint64_t{512} << 20;

// What one release operation of a writer's transaction wants on disk. An entry without payloads
// writes no file but still has the folder brought up to date after the commit.
struct PendingReleaseFiles {
    ReleaseBuildContext ctx;
    GroupCore group;
    std::vector<std::string> places;
    SendPayloads payloads;

    friend bool operator==(const PendingReleaseFiles&, const PendingReleaseFiles&) = default;
};

// What one staging wrote: (temporary, final) pairs in staging order. The caller owns the
// temporaries until it places or discards them; nothing removes them on its own.
class StagedReleaseFiles {
public:
    struct File {
        std::filesystem::path temporary;
        std::filesystem::path final_path;

        friend bool operator==(const File&, const File&) = default;
    };

    StagedReleaseFiles() = default;
    StagedReleaseFiles(StagedReleaseFiles&&) noexcept = default;
    StagedReleaseFiles& operator=(StagedReleaseFiles&&) noexcept = default;
    StagedReleaseFiles(const StagedReleaseFiles&) = delete;
    StagedReleaseFiles& operator=(const StagedReleaseFiles&) = delete;
    ~StagedReleaseFiles() = default;

    [[nodiscard]] const std::vector<File>& files() const { return files_; }

    [[nodiscard]] bool empty() const { return files_.empty(); }

    // Removes every temporary, in order; a file that cannot be removed is left. Never fails.
    void discard() &&;

private:
    friend common::Result<StagedReleaseFiles>
    stage_pending_files(std::span<const PendingReleaseFiles> pending);

    std::vector<File> files_;
};

// Writes every file of `pending` (entries without payloads are skipped) under a private temporary
// name "." + name + ".sending-" + process id + "-" + random hex beside its final name (made with
// O_EXCL|O_NOFOLLOW, mode 0600, flushed to disk, and the folder flushed too), with the guide
// selection file of each entry that goes to "guides". The releases folder and "guides" are opened
// without following a link. Fails with "a release file has no folder", "a release file has no
// name", "the releases folder {} cannot be written: {}" (a link there is named), "the release file
// {} cannot be written: {}", the parser's text for guides bytes that are not JSON, or
// groups::check_file_name_parts's sentence for a kind or slug that cannot name the guide selection
// file; on failure nothing of this call is left on disk.
[[nodiscard]] common::Result<StagedReleaseFiles>
stage_pending_files(std::span<const PendingReleaseFiles> pending);

// Writes the error log's "release" entries.
[[nodiscard]] std::function<void(std::string_view)> release_error_log();

// After the commit, one placement at a time in the process: renames each temporary onto its final
// name in staging order, stopping at the first failure with "the release is recorded, but its file
// {} could not be put in place: {}" (the renames done stay; that temporary and the later ones are
// left, and the folder is not brought up to date); then runs sync_files once per entry of
// `pending` and returns its first failure. `log` takes the messages of missing live files.
[[nodiscard]] common::Result<void>
place_staged_files(StagedReleaseFiles staged,
                   std::span<const PendingReleaseFiles> pending,
                   const rings::ring1::SourceDb& db,
                   const std::function<void(std::string_view)>& log = release_error_log());

// Brings the releases folder in line with the live releases: logs every live release whose file
// is missing (or whose stored name is not a plain file name inside the folder), moves release files
// and guide selection files no longer live into "ended" and "ended/guides" (a live guides release
// keeps the selection file named when it was sent), and rewrites index.json through the atomic
// write. The folder and its subfolders are opened without following a link. Fails with the
// system's text, the refusal of a link, or the display text of a failed read.
[[nodiscard]] common::Result<void>
sync_files(const rings::ring1::SourceDb& db,
           const std::filesystem::path& releases_folder,
           const LibraryReleaseMeta& meta,
           const std::function<void(std::string_view)>& log = release_error_log());

// When a library opens: the temporaries a send of a process that no longer runs left behind are put
// in place when a live release names them and they are whole (the commit went through, the rename
// did not), and removed otherwise; then sync_files.
[[nodiscard]] common::Result<void>
tidy_at_open(const rings::ring1::SourceDb& db,
             const std::filesystem::path& releases_folder,
             const LibraryReleaseMeta& meta,
             const std::function<void(std::string_view)>& log = release_error_log());

// The bytes of a release file as it was sent, from the releases folder or "ended", when they still
// hash to `sha256`; none otherwise. Never read through a link.
[[nodiscard]] std::optional<std::string> release_file_back(
    const std::filesystem::path& releases_folder, std::string_view file, std::string_view sha256);

enum class EndedForm {
    releases_folder, // index.json is never moved
    plain,
};

// "selection-{kind}-{slug}.json", after groups::check_file_name_parts accepted both.
[[nodiscard]] common::Result<std::string> guide_selection_file_name(const GroupCore& group);

// Whether a file name read back from the database names one file directly inside the folder: not
// empty, not "." or "..", no "/" and no NUL.
[[nodiscard]] bool plain_file_name(std::string_view name);

} // namespace release
