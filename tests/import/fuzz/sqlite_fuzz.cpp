/*
 * Opens one fuzz input as a SQLite database and, for up to four scannable tables, reads up to 1000
 * rows, then starts a second scan from where the first stopped. An input that does not open or
 * list its tables ends the run early.
 */
#include "fuzz_common.hpp"
#include "import/sqlite_source.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto path = fuzz::write_input(data, size, ".sqlite");
    auto db = import::sqlite_source::SqliteDb::open_immutable(path);
    if (!db) {
        return 0;
    }
    auto tables = db->tables();
    if (!tables) {
        return 0;
    }
    int scanned = 0;
    for (const auto& table : *tables) {
        (void)db->rows_estimate(table);
        auto scan = db->scan_after(table, std::nullopt, std::nullopt);
        if (!scan) {
            continue;
        }
        (void)scan->columns();
        for (int i = 0; i < 1000; ++i) {
            auto row = scan->next_row();
            if (!row || !*row) {
                break;
            }
            (void)(*row)->dump();
        }
        // Passes the first scan's last row id together with an equality filter, so both conditions
        // go into one scan.
        auto resumed =
            db->scan_after(table,
                           scan->last_rowid(),
                           import::sqlite_source::WhereEq{.column = "id", .equals = "1"});
        if (resumed) {
            (void)resumed->next_row();
        }
        if (++scanned == 4) {
            break;
        }
    }
    return 0;
}
