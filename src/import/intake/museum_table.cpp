#include "import/intake/museum_table.hpp"

#include "import/intake/pg_source.hpp"

#include <memory>
#include <optional>

namespace import::intake::engine {

namespace {

class MuseumTable final : public TableSource {
public:
    explicit MuseumTable(PgSource source)
        : source_(std::move(source)) {}

    common::Result<TableBatch> next_batch() override {
        if (!source_) {
            return TableBatch{
                .records = {}, .unreadable = {}, .cursor = nlohmann::json::object(), .more = false};
        }
        TC_ASSIGN_OR_RETURN(PgBatch batch, source_->next_batch());
        return TableBatch{.records = std::move(batch.records),
                          .unreadable = std::move(batch.unreadable),
                          .cursor = source_->cursor(),
                          .more = batch.more};
    }

    common::Result<void> close() override {
        source_.reset();
        return common::ok();
    }

private:
    std::optional<PgSource> source_;
};

} // namespace

common::Result<std::unique_ptr<TableSource>> open_table_source(const TableOpen& open) {
    // The local target connects as the user's own login, as every "local" connection does; only
    // the packed target needs more of the door's set-up.
    const door::Setup setup{
        .real_app_support_dir = open.real_app_support_dir, .environment = {}, .app_password = {}};
    TC_ASSIGN_OR_RETURN(PgSource source, PgSource::open(setup, open.database, open.table));
    // Every key mode is stable across processes, so a run resumes after its stored key whatever it
    // read before.
    TC_TRY(source.start_after(open.cursor));
    return std::unique_ptr<TableSource>(std::make_unique<MuseumTable>(std::move(source)));
}

} // namespace import::intake::engine
