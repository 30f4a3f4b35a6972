#pragma once

// The release steps of the collection's writers: applying the three release changes through
// release_apply, rebuilding the live releases whose works may no longer be sent, and the files
// that follow (staged before the commit, placed after it).

#include "common/result.hpp"
#include "door/pg.hpp"
#include "release/context.hpp"
#include "release/files.hpp"
#include "rings/ring1/release_steps.hpp"
#include "rings/ring1/source_db.hpp"
#include "rings/workspace/change.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace release {

inline constexpr std::string_view no_open_library_text =
    "writing or withdrawing a release file needs an open library (releases folder)";
inline constexpr std::string_view folder_not_open_text =
    "this change affects works shown in a public release, but the library folder is not open — "
    "open the library and try again";

// One release change on the writer's transaction: claims the release writer token (the batch),
// then "send" per place of a SendRelease (after the library's ban on sending and the group's
// existence were checked: "no release file is ever written from this library", "no group {id}"),
// "withdraw" for a WithdrawRelease, "restore" of the prior release under a new release id for a
// RestoreReleaseLive (a withdrawal without one). Gives the files job; none for a change that is
// not a release change. Fails with the text of the step that failed.
[[nodiscard]] common::Result<std::optional<PendingReleaseFiles>>
apply_release_op(door::pg::Connection& in_transaction,
                 const rings::workspace::Change& change,
                 const ReleaseBuildContext& context,
                 const ReleaseSite& site,
                 std::string_view actor,
                 std::string_view batch);

// Rebuilds every live release that carries any of `works` as a new live release of the same group
// and place: the release's own works in its own order, those it held still held with their
// reasons, `works` held with left_out_reason and every other work that may no longer be sent held
// with may_send's reason, through release_apply "replace" with `reason`; one job per rebuilt
// release. Every read runs in the writer's transaction.
[[nodiscard]] common::Result<std::vector<PendingReleaseFiles>>
rebuild_live_releases_without_works(door::pg::Connection& in_transaction,
                                    const ReleaseBuildContext& context,
                                    std::span<const std::string> works,
                                    std::string_view actor,
                                    std::string_view receipt,
                                    std::string_view reason);

// Finds the works this transaction changed (archive events stamped with its start or carrying
// `receipt`) that live releases sent and may_send no longer allows, and rebuilds their releases;
// nothing without the release schema or such works. Fails with folder_not_open_text when the
// library of the transaction's database is not open here.
[[nodiscard]] common::Result<std::vector<PendingReleaseFiles>>
end_unsendable_in_live_releases(door::pg::Connection& in_transaction,
                                const ReleaseSite& site,
                                std::string_view actor,
                                std::string_view receipt,
                                std::string_view reason);

// When the library of `database` opens here: tidy_at_open on its releases folder (nothing when the
// library is not open here or has no release tables); a failure goes to the error log.
void tidy_releases_at_open(const door::Pool& pool,
                           const ReleaseSite& site,
                           std::string_view database);

// The release steps the program installs for its writers.
class WriterReleases final : public rings::ring1::ReleaseSteps {
public:
    explicit WriterReleases(ReleaseSite site)
        : site_(std::move(site)) {}

    [[nodiscard]] std::unique_ptr<rings::ring1::ReleaseSession>
    begin(const door::Pool& pool, std::string_view database) const override;

private:
    ReleaseSite site_;
};

} // namespace release
