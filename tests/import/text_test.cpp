/*
 * Points five readers at things that are not regular files and expects a prompt refusal in words,
 * then checks that NUL characters inside JSON are replaced. Each open runs on its own thread with
 * a time limit, so a reader that blocks becomes a reported failure and does not hang the test run.
 */
#include "import/csv_source.hpp"
#include "import/jsonl_source.hpp"
#include "import/sqlite_source.hpp"
#include "import/text_internal.hpp"
#include "import/xlsx_source.hpp"
#include "import/xml_source.hpp"
#include "support/planted.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <type_traits>

namespace {

namespace fs = std::filesystem;

// Every reader of a museum's export meets what is planted in place of the export with a sentence
// that names it, at once: a pipe with no writer is not waited at, a device (here through a link)
// is not read, a folder or a socket is not taken for a file.
TEST(PlantedExports, EveryReaderRefusesWhatIsNotARegularFile) {
    support::TempFolder folder;
    using Open = std::function<std::string(const fs::path&)>;
    // The reader's sentence, or nothing when it opened the file.
    const auto refusal = [](const auto& opened) {
        // The readers do not share one error type, so the choice between failure_text() and
        // display() is made at compile time. The lambda is generic, so the branch not taken is not
        // compiled for that type.
        if constexpr (std::is_same_v<std::decay_t<decltype(opened.error())>, common::Failure>) {
            return opened ? std::string() : opened.failure_text();
        } else {
            return opened ? std::string() : opened.error().display();
        }
    };
    const std::vector<std::pair<std::string, Open>> readers{
        {"csv",
         [&](const fs::path& at) {
             return refusal(import::csv_source::CsvReader::open(at));
         }},
        {"jsonl",
         [&](const fs::path& at) {
             return refusal(import::jsonl_source::JsonlReader::open(at));
         }},
        {"xml",
         [&](const fs::path& at) {
             return refusal(import::xml_source::XmlReader::open(at));
         }},
        {"xlsx",
         [&](const fs::path& at) {
             return refusal(import::xlsx_source::XlsxReader::open(at, std::nullopt));
         }},
        {"sqlite",
         [&](const fs::path& at) {
             return refusal(import::sqlite_source::SqliteDb::open_immutable(at));
         }},
    };
    // The text is what the sentence must call the planted thing. It is empty for a socket, where
    // any non-empty refusal will do.
    const std::vector<std::pair<support::Planted, std::string>> planted{
        {support::Planted::named_pipe, "a named pipe"},
        {support::Planted::link_to_dev_zero, "a device"},
        {support::Planted::folder, "a folder"},
        {support::Planted::socket, ""},
    };
    for (const auto& [kind, what] : planted) {
        for (const auto& [name, open] : readers) {
            SCOPED_TRACE(std::string(support::name_of(kind)) + " as " + name);
            // The kind's number and the reader's name make the path unique to each combination.
            // The name also serves as the extension, which the workbook reader checks before
            // anything else could be learned from its refusal.
            const fs::path at =
                folder.path() / (std::to_string(static_cast<int>(kind)) + "." + name);
            support::plant(kind, at);
            // open is a structured binding, so it is captured by reference through an initialiser.
            auto refused = std::async(std::launch::async, [&, &open = open] { return open(at); });
            if (refused.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
                // Opening the pipe for writing releases a reader blocked on it, and closing it at
                // once gives that reader end of file; otherwise get() below would wait forever.
                // O_NONBLOCK keeps this thread from blocking in its turn.
                ADD_FAILURE() << "the reader still waits after 30 s";
                ::close(::open(at.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
            }
            const std::string sentence = refused.get();
            EXPECT_FALSE(sentence.empty());
            if (!what.empty()) {
                EXPECT_NE(sentence.find(at.string() + " is " + what + ", not a regular file"),
                          std::string::npos)
                    << sentence;
            }
        }
    }
}

TEST(ReplaceNul, ReachesKeysAndStringsAtAnyDepth) {
    // The explicit lengths keep the NULs, at which a plain literal would be cut off.
    nlohmann::json value = {{std::string("k\0ey", 4), {{"inner", std::string("v\0", 2)}}},
                            {"list", {std::string("\0", 1), 1}}};
    import::detail::replace_nul(value);
    // EF BF BD is U+FFFD in UTF-8. The key is written as two literals because the e of "ey" would
    // otherwise be read as part of the hex escape. The number 1 must stay as it is.
    EXPECT_EQ(value,
              (nlohmann::json{{"k\xEF\xBF\xBD"
                               "ey",
                               {{"inner", "v\xEF\xBF\xBD"}}},
                              {"list", {"\xEF\xBF\xBD", 1}}}));
}

} // namespace
