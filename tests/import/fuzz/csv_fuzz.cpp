/*
 * Checks one fuzz input in two passes over the same scratch file. The first traces it under each
 * of the three scans and aborts on a difference, which the fuzzer records as a crash. The second
 * reads it record by record, renders each record or error to text, then seeks back to a saved
 * position and reads on to the end.
 */
#include "csv_trace.hpp"
#include "fuzz_common.hpp"
#include "import/csv_source.hpp"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto path = fuzz::write_input(data, size, ".csv");
    // The block scan and the scalar scan must read every input as the general byte rules do.
    using import::csv_source::internal::CsvScan;
    const auto rules = csv_trace::trace(path, CsvScan::rules);
    if (csv_trace::trace(path, CsvScan::scalar) != rules ||
        csv_trace::trace(path, CsvScan::wide) != rules) {
        std::fprintf(stderr, "the CSV reader's scans disagree on this input\n");
        std::abort();
    }
    auto reader = import::csv_source::CsvReader::open(path);
    if (!reader) {
        (void)reader.error().display();
        return 0;
    }
    std::optional<std::uint64_t> middle;
    for (int i = 0; i < 100000; ++i) {
        auto next = reader->next_record();
        if (next && !*next) {
            break;
        }
        if (next) {
            (void)(*next)->to_json().dump();
        } else {
            (void)next.error().display();
        }
        if (i == 2) {
            // Taken after the third outcome, whether record or error; an input that ends sooner
            // leaves this empty and skips the seek.
            middle = reader->position();
        }
    }
    if (middle && reader->seek(*middle)) {
        while (true) {
            auto next = reader->next_record();
            if (next && !*next) {
                break;
            }
        }
    }
    return 0;
}
