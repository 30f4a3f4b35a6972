// Source reader benchmarks, each against a baseline measured in the same run:
//   csv   the CSV reader on a generated file against a plain newline split of the same file;
//   rss   the CSV reader's peak memory on a large file (a child process, so nothing else counts);
//   xlsx  the workbook reader against openpyxl's read-only mode on a generated 100,000 x 20 workbook.
// usage: bench_readers [csv MB] [rss MB] [xlsx ROWS]   (defaults: csv 200, rss 1024, xlsx 100000)

#include "import/csv_source.hpp"
#include "import/xlsx_source.hpp"

#include <fmt/format.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void write_csv(const fs::path& path, std::size_t megabytes) {
    std::ofstream out(path, std::ios::binary);
    out << "object id,object number,title,display name,dated,medium,dimensions,credit line\n";
    std::size_t written = 0;
    for (std::size_t i = 0; written < megabytes << 20; ++i) {
        const std::string line = fmt::format(
            "{},{}.{},\"Still life, with lemons {}\",Anonymous,c. 1650-1660,\"Oil on canvas\",{} x {} cm,"
            "\"Gift of the \"\"Friends\"\"\"\n",
            i, 1900 + i % 120, i % 997, i, i % 300, i % 200);
        out << line;
        written += line.size();
    }
}

std::size_t newline_split(const fs::path& path) {
    std::FILE* in = std::fopen(path.c_str(), "rb");
    std::string buffer(1 << 20, '\0');
    std::size_t lines = 0;
    for (std::size_t got = 0; (got = std::fread(buffer.data(), 1, buffer.size(), in)) > 0;) {
        for (const char* at = buffer.data(); (at = static_cast<const char*>(std::memchr(at, '\n', got - static_cast<std::size_t>(at - buffer.data())))) != nullptr; ++at) {
            ++lines;
        }
    }
    std::fclose(in);
    return lines;
}

std::size_t read_csv(const fs::path& path) {
    auto reader = import::csv_source::CsvReader::open(path);
    std::size_t records = 0;
    while (reader) {
        auto next = reader->next_record();
        if (!next || !*next) {
            break;
        }
        records += (*next)->to_json().size() > 0 ? 1 : 0;
    }
    return records;
}

void bench_csv(const fs::path& folder, std::size_t megabytes) {
    const fs::path path = folder / "bench.csv";
    write_csv(path, megabytes);
    auto start = Clock::now();
    const std::size_t lines = newline_split(path);
    const double baseline = seconds_since(start);
    start = Clock::now();
    const std::size_t records = read_csv(path);
    const double reader = seconds_since(start);
    fmt::print("csv   {} MB: newline split {:.2f} s ({} lines), reader {:.2f} s ({} records); reader speed is {:.2f} of "
               "the split's (aim: at least 0.5)\n",
               megabytes, baseline, lines, reader, records, baseline / reader);
    fs::remove(path);
}

void bench_rss(const fs::path& folder, std::size_t megabytes) {
    const fs::path path = folder / "large.csv";
    write_csv(path, megabytes);
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(read_csv(path) > 0 ? 0 : 1);
    }
    int status = 0;
    rusage usage{};
    ::wait4(child, &status, 0, &usage);
    fmt::print("rss   {} MB csv: peak memory of the reading process {:.1f} MB (aim: under 64 MB)\n", megabytes,
               static_cast<double>(usage.ru_maxrss) / 1024.0);
    fs::remove(path);
}

void bench_xlsx(const fs::path& folder, std::size_t rows) {
    const fs::path path = folder / "bench.xlsx";
    const std::string make = fmt::format("/usr/bin/python3 {} {} {}", TC_BENCH_WORKBOOK_SCRIPT, path.string(), rows);
    if (std::system(make.c_str()) != 0) {
        fmt::print("xlsx  could not make the workbook (is python3-openpyxl installed?)\n");
        return;
    }
    auto start = Clock::now();
    const std::string read = fmt::format("/usr/bin/python3 {} --read {} >/dev/null", TC_BENCH_WORKBOOK_SCRIPT, path.string());
    const int status = std::system(read.c_str());
    const double baseline = seconds_since(start);
    start = Clock::now();
    auto reader = import::xlsx_source::XlsxReader::open(path, std::nullopt);
    std::size_t records = 0;
    while (reader && reader->next_record()) {
        ++records;
    }
    const double ours = seconds_since(start);
    fmt::print("xlsx  {} x 20: openpyxl read-only {:.2f} s (status {}), reader {:.2f} s ({} records); reader is {:.1f} "
               "times as fast (aim: at least 5)\n",
               rows, baseline, status, ours, records, baseline / ours);
    fs::remove(path);
}

} // namespace

int main(int argc, char** argv) {
    std::string pattern = (fs::temp_directory_path() / "tc-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        return 1;
    }
    const fs::path folder = pattern;
    const auto size = [&](int index, std::size_t fallback) {
        return argc > index ? static_cast<std::size_t>(std::stoull(argv[index])) : fallback;
    };
    bench_csv(folder, size(1, 200));
    bench_rss(folder, size(2, 1024));
    bench_xlsx(folder, size(3, 100000));
    fs::remove_all(folder);
    return 0;
}
