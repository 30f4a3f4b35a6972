/*
 * Reads one fuzz input as XML until the end or the first error, then seeks to half the number of
 * records read, such as 2 after 5, and reads once more.
 */
#include "fuzz_common.hpp"
#include "import/xml_source.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto path = fuzz::write_input(data, size, ".xml");
    auto reader = import::xml_source::XmlReader::open(path);
    if (!reader) {
        (void)reader.error().display();
        return 0;
    }
    std::uint64_t records = 0;
    for (;;) {
        auto next = reader->next_record();
        if (!next) {
            (void)next.error().display();
            break;
        }
        if (!*next) {
            break;
        }
        (void)(*next)->dump();
        ++records;
    }
    if (records > 0) {
        (void)reader->seek(records / 2);
        (void)reader->next_record();
    }
    return 0;
}
