/*
 * Reads one fuzz input as a workbook: its sheet names, then up to 1000 records, then one more
 * record after a seek, which also runs when the first loop reached the end.
 */
#include "fuzz_common.hpp"
#include "import/xlsx_source.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto path = fuzz::write_input(data, size, ".xlsx");
    (void)import::xlsx_source::sheet_names(path);
    auto reader = import::xlsx_source::XlsxReader::open(path, std::nullopt);
    if (!reader) {
        (void)reader.error().display();
        return 0;
    }
    int records = 0;
    while (auto record = reader->next_record()) {
        (void)record->dump();
        if (++records == 1000) {
            break;
        }
    }
    reader->seek(1);
    (void)reader->next_record();
    return 0;
}
