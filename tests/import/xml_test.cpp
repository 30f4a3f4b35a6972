/*
 * Runs the XML reader over stored exports and over small byte strings written to a temporary
 * folder, and compares what comes out as text. A whole reading is flattened into a list of
 * strings, one for each record and one for an error, so that records, their order and the way the
 * reading ended are checked by a single comparison. The fixture class adds the step from bytes to
 * file and turns a failed opening into the same kind of text. Two groups of tests follow: stored
 * exports read whole or from a seek position, and hand-written inputs that pin down refusals,
 * encodings, record rules and limits.
 */
#include "import/xml_source.hpp"
#include "import_test_support.hpp"
#include "support/temp_folder.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

using import::xml_source::XmlReader;
using import_test::fixture;
using nlohmann::json;

// Every outcome until the end: the record's JSON, or "! " and the error's text (reading stops
// there).
std::vector<std::string> read_all(XmlReader& reader) {
    std::vector<std::string> out;
    for (;;) {
        // The result has two layers: outside, success or a failure to read; inside, an optional
        // that is empty at the end of the export. The failure has to be looked at first, because
        // *next may be used only on success.
        auto next = reader.next_record();
        if (!next) {
            out.push_back("! " + next.error().display());
            break;
        }
        if (!*next) {
            break;
        }
        out.push_back((*next)->dump());
    }
    return out;
}

// Each expected line is parsed and dumped again, so spacing in the JSONL fixture makes no
// difference.
std::vector<std::string> expected_records(std::string_view name) {
    std::vector<std::string> out;
    for (const auto& record : import_test::read_jsonl(fixture(name))) {
        out.push_back(record.dump());
    }
    return out;
}

TEST(XmlExports, GeneratedExportsReadToTheirRecords) {
    const struct {
        const char* file;
        const char* expected;
        import::xml_source::Dialect dialect;
    } cases[] = {
        {"adlib.xml", "adlib.expected.jsonl", import::xml_source::Dialect::adlib},
        {"adlib_prefixed.xml", "adlib_prefixed.expected.jsonl", import::xml_source::Dialect::adlib},
        {"museumplus.xml", "museumplus.expected.jsonl", import::xml_source::Dialect::museum_plus},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto reader = XmlReader::open(fixture(c.file));
        ASSERT_TRUE(reader) << reader.error().display();
        EXPECT_EQ(reader->dialect(), c.dialect);
        const auto records = read_all(*reader);
        const auto expected = expected_records(c.expected);
        // The sizes are asserted before the loop because it indexes expected with positions taken
        // from records.
        ASSERT_EQ(records.size(), expected.size());
        for (std::size_t i = 0; i < records.size(); ++i) {
            // Both sides are parsed again so that records compare by content and not by the order
            // of their keys. The message counts records from 1.
            ASSERT_EQ(json::parse(records[i]), json::parse(expected[i])) << "record " << i + 1;
        }
        // After a reading to the end, the reader's count is the number of records it gave.
        EXPECT_EQ(reader->count(), expected.size());
    }
}

// Seeking to a record count and reading on gives the tail of one full read.
TEST(XmlExports, SeekingToARecordCountContinuesWithTheNextRecord) {
    for (const char* name : {"adlib_prefixed.xml", "museumplus.xml"}) {
        SCOPED_TRACE(name);
        auto full = XmlReader::open(fixture(name));
        ASSERT_TRUE(full);
        const auto records = read_all(*full);
        // Every k costs a new opening and a reading of the rest, so a large export is only
        // sampled. With 500 records the loop tries 0, 173 and 346, the multiples of 173, and then
        // 498, 499 and 500, where k + 2 is no longer below the size. An export under 100 records
        // is tried at every count.
        const bool every = records.size() < 100;
        for (std::size_t k = 0; k <= records.size(); ++k) {
            if (!every && k % 173 != 0 && k + 2 < records.size()) {
                continue;
            }
            auto resumed = XmlReader::open(fixture(name));
            ASSERT_TRUE(resumed);
            ASSERT_TRUE(resumed->seek(k));
            EXPECT_EQ(resumed->count(), k);
            const auto tail = read_all(*resumed);
            // At k equal to the number of records the expected tail is empty, so the end itself is
            // a valid place to seek to.
            ASSERT_EQ(tail,
                      std::vector<std::string>(records.begin() + static_cast<std::ptrdiff_t>(k),
                                               records.end()))
                << "after " << k;
        }
        auto beyond = XmlReader::open(fixture(name));
        // Seeking past the end succeeds too. The reading then gives an empty list, which means
        // neither a record nor an error came.
        ASSERT_TRUE(beyond->seek(records.size() + 5));
        EXPECT_EQ(read_all(*beyond), std::vector<std::string>{});
    }
}

class XmlReaders : public ::testing::Test {
protected:
    std::filesystem::path write(std::string_view bytes) {
        const auto path = folder_.path() / "export.xml";
        import_test::write_file(path, bytes);
        return path;
    }

    // Success gives the word "opened", so a case that is wrongly accepted shows up as a text
    // difference like any other.
    std::string open_failure(std::string_view bytes) {
        auto reader = XmlReader::open(write(bytes));
        return reader ? std::string("opened") : reader.error().display();
    }

    // A failed opening gives one entry that starts with "! open: ", while a failure met during
    // reading starts with "! " alone, so the expected texts also say at which stage the input was
    // refused.
    std::vector<std::string> records(std::string_view bytes) {
        auto reader = XmlReader::open(write(bytes));
        if (!reader) {
            return {"! open: " + reader.error().display()};
        }
        return read_all(*reader);
    }

    support::TempFolder folder_;
};

TEST_F(XmlReaders, FilesThatAreNoExportAreRefused) {
    // Offsets in the error texts count from 0: in "<a <b>" the second "<" stands after three
    // bytes, hence byte 3. The root element's name is compared with its case, so <adlibxml> is
    // refused although <adlibXML> is an export.
    const struct {
        std::string_view bytes;
        std::string text;
    } cases[] = {
        {"\xFF\xFE<\0a\0", "the export is UTF-16; save it again as UTF-8"},
        {"\xFE\xFF\0<", "the export is UTF-16; save it again as UTF-8"},
        {"<?xml version=\"1.0\"?>\n<!-- nothing -->\n", "the file holds no XML element"},
        {"", "the file holds no XML element"},
        {"<adlibxml/>",
         "the root element <adlibxml> is neither an Adlib/Axiell export (<adlibXML>) nor a "
         "MuseumPlus "
         "export (<application>)"},
        {"<a <b>", "XML is broken at byte 3: not well-formed (invalid token)"},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(open_failure(std::string(c.bytes.data(), c.bytes.size())), c.text);
    }
    // The root is recognised by its local name, whatever namespace prefix it carries. A document
    // type that merely points to an outside file is accepted as well; one with declarations of its
    // own is refused, as the last test shows.
    EXPECT_EQ(open_failure("<m:application xmlns:m=\"urn:x\"/>"), "opened");
    EXPECT_EQ(open_failure("<!DOCTYPE adlibXML SYSTEM \"adlib.dtd\"><adlibXML/>"), "opened");
}

// Exports in a legacy single-byte encoding read as UTF-8; an encoding of several bytes a character,
// or one nobody knows, is refused at the start with the reason.
TEST_F(XmlReaders, SingleByteEncodingsAreDecoded) {
    // The declaration's length counts in the offsets expected below. For windows-1252 the first
    // line with its newline takes 46 bytes, <adlibXML> 10, <record> 8, <t> 3 and the letter a 1,
    // so the byte 0x81 stands at 68. The offset is counted in the file's own bytes, not in those
    // of the decoded text.
    const auto declared = [](std::string_view encoding, std::string_view body) {
        return fmt::format(
            "<?xml version=\"1.0\" encoding=\"{}\"?>\n<adlibXML>{}</adlibXML>", encoding, body);
    };

    const struct {
        std::string bytes;
        std::vector<std::string> records;
    } cases[] = {
        {declared("windows-1252",
                  "<record by=\"Fran\xE7ois\"><title>\x80 5 \x93"
                  "Caf\xE9\x94 \x91na\xEFve\x92 \x96 "
                  "\xC5ngstr\xF6m</title></record>"),
         {"{\"@by\":\"Fran\u00E7ois\",\"title\":\"\u20AC 5 \u201CCaf\u00E9\u201D "
          "\u2018na\u00EFve\u2019 \u2013 \u00C5ngstr\u00F6m\"}"}},
        {declared("Windows-1252", "<record><t>\x9Cuvre</t></record>"), {"{\"t\":\"\u0153uvre\"}"}},
        {declared("ISO-8859-15", "<record><t>\xA4 \xBD\xBE</t></record>"),
         {"{\"t\":\"\u20AC \u0153\u0178\"}"}},
        {declared("KOI8-R", "<record><t>\xF0\xC1\xD2\xC9\xD6</t></record>"),
         {"{\"t\":\"\u041F\u0430\u0440\u0438\u0436\"}"}},
        // 0x81 stands for no character in windows-1252: the fault names its offset.
        {declared("windows-1252", "<record><t>a\x81</t></record>"),
         {"! XML is broken at byte 68: not well-formed (invalid token)"}},
        {declared("Shift_JIS", "<record/>"),
         {"! open: the export's encoding \"Shift_JIS\" is not read (only UTF-8 and encodings of "
          "one byte a "
          "character are); save it again as UTF-8"}},
        {declared("ISO-2022-JP", "<record/>"),
         {"! open: the export's encoding \"ISO-2022-JP\" is not read (only UTF-8 and encodings of "
          "one byte a "
          "character are); save it again as UTF-8"}},
        {declared("x-made-up", "<record/>"),
         {"! open: the export's encoding \"x-made-up\" is unknown; save it again as UTF-8"}},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        const auto got = records(c.bytes);
        ASSERT_EQ(got.size(), c.records.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            // Error texts are compared word for word. Records are parsed first, so it does not
            // matter how the reader's JSON or the expected literal spells a character.
            if (c.records[i].rfind("!", 0) == 0) {
                EXPECT_EQ(got[i], c.records[i]);
            } else {
                EXPECT_EQ(json::parse(got[i]), json::parse(c.records[i]));
            }
        }
    }
}

TEST_F(XmlReaders, RecordsFollowTheDialectRules) {
    // Attributes become keys that start with @, and a repeated element becomes an array. An
    // element that holds nothing but <value> elements takes the first one's text, while one with
    // other children stays an object. An undefined entity in text stays as written, but in an
    // attribute it breaks the reading at the start of its tag: 10 bytes of root and 8 of <record>
    // give byte 18. A file that ends between records ends the reading quietly; one that ends
    // inside a record is an error.
    const struct {
        std::string_view bytes;
        std::vector<std::string> records;
    } cases[] = {
        {R"(<adlibXML><record n="1"><a>x</a></record><wrap><record n="2"/></wrap><other><b>skip</b></other></adlibXML>)",
         {R"({"@n":"1","a":"x"})", R"({"@n":"2"})"}},
        {R"(<adlibXML><record><t><value>one</value><value>two</value></t><u><value>v</value><x>y</x></u></record></adlibXML>)",
         {R"({"t":"one","u":{"value":"v","x":"y"}})"}},
        {R"(<adlibXML><record><c>1</c><c>2</c><c>3</c><d><value>a</value></d><d>b</d></record></adlibXML>)",
         {R"({"c":["1","2","3"],"d":["a","b"]})"}},
        {"<adlibXML><record><t>a &amp; b &lt;&#233;&#x4E2D; &nbsp; &copy;</t></record></adlibXML>",
         {"{\"t\":\"a & b <\xC3\xA9\xE4\xB8\xAD &nbsp; &copy;\"}"}},
        {"<adlibXML><record><t a=\"1 &nbsp;\">x</t></record></adlibXML>",
         {"! XML is broken at byte 18: an attribute refers to the entity 'nbsp', which XML does "
          "not predefine"}},
        {"<adlibXML><record><t>cut", {"! XML is broken at byte 24: the file ends inside a record"}},
        {"<adlibXML><record><t>one</t></record><!-- truncated after a record -->",
         {R"({"t":"one"})"}},
        {R"(<application><module name="Object"><moduleItem id="1"/></module><module><moduleItem id="2"/></module></application>)",
         {R"({"@id":"1","@module":"Object"})", R"({"@id":"2"})"}},
        {R"(<application><moduleItem><dataField name="f"><formattedValue>F</formattedValue></dataField>)"
         R"(<repeatableGroup name="g"/><repeatableGroup name="g"><repeatableGroupItem><dataField name="h"><value>1</value></dataField></repeatableGroupItem></repeatableGroup>)"
         R"(<vocabularyReference name="v"/></moduleItem></application>)",
         {R"({"f":"F","g":[[],[{"h":"1"}]],"v":""})"}},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.bytes));
        // The texts are compared exactly here, so the order of keys in a record counts as well.
        EXPECT_EQ(records(c.bytes), c.records);
    }
}

TEST_F(XmlReaders, NestingIsLimitedTo256LevelsWithinARecord) {
    // The record element is the first level, so the loops start at 1 and add depth - 1 elements:
    // nested(256) holds 255 <e> inside <record>.
    const auto nested = [](int depth) {
        std::string text = "<adlibXML><record>";
        for (int i = 1; i < depth; ++i) {
            text += "<e>";
        }
        for (int i = 1; i < depth; ++i) {
            text += "</e>";
        }
        return text + "</record></adlibXML>";
    };
    const auto fine = records(nested(256));
    ASSERT_EQ(fine.size(), 1u);
    EXPECT_FALSE(fine[0].starts_with("!")) << fine[0];
    const auto deep = records(nested(257));
    ASSERT_EQ(deep.size(), 1u);
    EXPECT_TRUE(deep[0].ends_with(": a record is nested more than 256 levels deep")) << deep[0];
}

// A document type with nested entity declarations ("billion laughs") is refused at its declaration,
// before any entity is expanded, and reading stays within a small memory ceiling.
TEST_F(XmlReaders, BillionLaughsIsRefusedWithinAFixedCeiling) {
    // Each entity stands for ten of the one before it. Entity a is 10 letters, b is 100, and k,
    // the eleventh, would be 10 to the 11th letters if anything expanded it.
    std::string laughs =
        "<?xml version=\"1.0\"?>\n<!DOCTYPE adlibXML [\n<!ENTITY a \"aaaaaaaaaa\">\n";
    for (char e = 'b'; e <= 'k'; ++e) {
        std::string value;
        for (int i = 0; i < 10; ++i) {
            // e - 1 is an int, and without the cast fmt would print its number instead of the
            // letter.
            value += fmt::format("&{};", static_cast<char>(e - 1));
        }
        laughs += fmt::format("<!ENTITY {} \"{}\">\n", e, value);
    }
    laughs += "]>\n<adlibXML><record><t>&k;</t><u a=\"&k;\"/></record></adlibXML>\n";
    const auto path = write(laughs);
    // The reading runs under a limit of 16u << 20, which is 16,777,216 or 16 MiB in bytes, and its
    // outcome comes back as text.
    const auto outcome = import_test::run_contained(16u << 20, [&] {
        auto reader = XmlReader::open(path);
        if (!reader) {
            return reader.error().display();
        }
        const auto all = read_all(*reader);
        return all.empty() ? std::string("none") : all.front();
    });
    EXPECT_TRUE(outcome.finished) << outcome.output;
    // Byte 41 is the opening bracket of the document type: 22 bytes for the first line and its
    // newline, 10 for "<!DOCTYPE " and 9 for "adlibXML ". The text has no "! " in front, so the
    // refusal came from open and not from reading a record.
    EXPECT_EQ(outcome.output,
              "XML is broken at byte 41: the document type declares entities or other markup of "
              "its own, which is not read; export the file again without a document type");
}

} // namespace
