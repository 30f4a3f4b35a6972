// libFuzzer target: any bytes given to the mapping reader end in a mapping or a refusal sentence,
// never a crash, a hang or a leak; and an accepted mapping survives writing and reading again.

#include "import/mapping/mapping.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

const import::mapping::Record& sample_record() {
    static const auto* record = new import::mapping::Record(import::mapping::Record::parse(R"({
        "ObjectID": "17", "Title": "  Moon ", "died": "1890-1955", "rights": "Public domain",
        "authors": [{"name": "Ada"}, {"name": "Grace"}], "a.b": {"c": [1, 2, {"d": null}]}
    })"));
    return *record;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    common::Result<import::mapping::Mapping> mapping = import::mapping::Mapping::read(text);
    if (!mapping) {
        return 0;
    }
    for (const std::string& written :
         {import::mapping::to_pretty_text(*mapping), import::mapping::to_compact_text(*mapping)}) {
        common::Result<import::mapping::Mapping> again = import::mapping::Mapping::read(written);
        if (!again || !(*again == *mapping)) {
            std::abort();
        }
    }
    (void)mapping->validate();
    const auto& record = sample_record();
    (void)mapping->identifier.value(record);
    for (const auto& [name, from] : mapping->fields) {
        (void)import::mapping::lookup(record, name);
        (void)from.value(record);
    }
    auto now = std::chrono::system_clock::time_point(std::chrono::hours(24 * 365 * 56));
    import::mapping::Rights rights = mapping->rights_of(record, now);
    (void)mapping->rights_basis(record, rights, now);
    (void)mapping->statement_of(record);
    return 0;
}
