/*
 * Reads one fuzz input as JSON Lines to its end, going on past errors, then seeks back to a
 * position saved on the way and reads the rest again.
 */
#include "fuzz_common.hpp"
#include "import/jsonl_source.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto path = fuzz::write_input(data, size, ".jsonl");
    auto reader = import::jsonl_source::JsonlReader::open(path);
    if (!reader) {
        return 0;
    }
    std::optional<std::uint64_t> middle;
    for (int i = 0; i < 100000; ++i) {
        auto next = reader->next_record();
        if (next && !*next) {
            break;
        }
        if (next) {
            (void)(*next)->dump();
        } else {
            (void)next.error().display();
        }
        if (i == 1) {
            // Holds the position after the second outcome, so the seek needs at least two.
            middle = reader->position();
        }
    }
    if (middle && reader->seek(*middle)) {
        for (;;) {
            auto next = reader->next_record();
            if (next && !*next) {
                break;
            }
        }
    }
    return 0;
}
