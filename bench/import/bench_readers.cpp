// Source reader benchmarks, each against a baseline measured in the same run:
//   csv   the CSV reader on a generated file against a plain newline split of the same file,
//   reading
//         records through its views alone and making each record's JSON object from them, as an
//         import does;
//   rss   the CSV reader's peak memory on a large file (a child process, so nothing else counts);
//   xlsx  the workbook reader against openpyxl's read-only mode on a generated 100,000 x 20
//   workbook.
// usage: bench_readers [csv MB] [rss MB] [xlsx ROWS]   (defaults: csv 200, rss 1024, xlsx 100000)

#include "bench.hpp"
#include "import/csv_source.hpp"
#include "import/xlsx_source.hpp"

#include <fmt/format.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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
        const std::string line = fmt::format("{},{}.{},\"Still life, with lemons {}\",Anonymous,c. "
                                             "1650-1660,\"Oil on canvas\",{} x {} cm,"
                                             "\"Gift of the \"\"Friends\"\"\"\n",
                                             i,
                                             1900 + i % 120,
                                             i % 997,
                                             i,
                                             i % 300,
                                             i % 200);
        out << line;
        written += line.size();
    }
}

std::size_t newline_split(const fs::path& path) {
    std::FILE* in = std::fopen(path.c_str(), "rb");
    std::string buffer(1 << 20, '\0');
    std::size_t lines = 0;
    for (std::size_t got = 0; (got = std::fread(buffer.data(), 1, buffer.size(), in)) > 0;) {
        for (const char* at = buffer.data();
             (at = static_cast<const char*>(std::memchr(
                  at, '\n', got - static_cast<std::size_t>(at - buffer.data())))) != nullptr;
             ++at) {
            ++lines;
        }
    }
    std::fclose(in);
    return lines;
}

// Reads every record through the reader's views, as the import does; with `as_json`, also makes
// each record's JSON object from them, as the import does.
std::size_t read_csv(const fs::path& path, bool as_json) {
    auto reader = import::csv_source::CsvReader::open(path);
    std::size_t records = 0;
    while (reader) {
        auto next = reader->next_view();
        if (!next || !*next) {
            break;
        }
        if (as_json) {
            records += reader->to_json(**next).size() > 0 ? 1 : 0;
        } else {
            records += (*next)->empty() ? 0 : 1;
        }
    }
    return records;
}

void bench_csv(const fs::path& folder, std::size_t megabytes) {
    const fs::path path = folder / "bench.csv";
    write_csv(path, megabytes);
    std::size_t lines = 0;
    std::size_t records = 0;
    std::size_t objects = 0;
    // Alternated, so the page cache and a busy machine treat all three alike. Each is timed on the
    // wall clock and by this thread's processor time: the file is in the page cache, so the two
    // agree on an idle machine, and the second leaves out the time other programs of a shared one
    // take.
    constexpr int runs = 5;

    struct Times {
        std::vector<double> wall_ms;
        std::vector<double> cpu_ms;
    };

    Times split;
    Times reader;
    Times json;
    const auto cpu_now_ms = [] {
        timespec now{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
    };
    const auto time = [&](Times& times, auto&& work) {
        const auto wall_start = Clock::now();
        const double cpu_start = cpu_now_ms();
        work();
        times.cpu_ms.push_back(cpu_now_ms() - cpu_start);
        times.wall_ms.push_back(seconds_since(wall_start) * 1000.0);
    };
    for (int run = 0; run < runs; ++run) {
        time(split, [&] { lines = newline_split(path); });
        time(reader, [&] { records = read_csv(path, false); });
        time(json, [&] { objects = read_csv(path, true); });
    }
    const auto median = [](std::vector<double> times) {
        std::sort(times.begin(), times.end());
        return times[times.size() / 2];
    };
    fmt::print("csv   {} MB: {} lines split, {} records read, {} records as JSON objects; aim: the "
               "reader at least "
               "half the split's speed (at most 2x its time)\n",
               megabytes,
               lines,
               records,
               objects);
    bench::report(
        "csv reader, wall clock", median(reader.wall_ms), "newline split", median(split.wall_ms));
    bench::report(
        "csv reader, processor time", median(reader.cpu_ms), "newline split", median(split.cpu_ms));
    bench::report("csv reader with JSON objects, wall clock",
                  median(json.wall_ms),
                  "newline split",
                  median(split.wall_ms));
    bench::report("csv reader with JSON objects, processor time",
                  median(json.cpu_ms),
                  "newline split",
                  median(split.cpu_ms));
    fs::remove(path);
}

void bench_rss(const fs::path& folder, std::size_t megabytes) {
    const fs::path path = folder / "large.csv";
    write_csv(path, megabytes);
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(read_csv(path, true) > 0 ? 0 : 1);
    }
    int status = 0;
    rusage usage{};
    ::wait4(child, &status, 0, &usage);
    fmt::print("rss   {} MB csv: peak memory of the reading process {:.1f} MB (aim: under 64 MB)\n",
               megabytes,
               static_cast<double>(usage.ru_maxrss) / 1024.0);
    fs::remove(path);
}

void bench_xlsx(const fs::path& folder, std::size_t rows) {
    const fs::path path = folder / "bench.xlsx";
    const std::string make =
        fmt::format("/usr/bin/python3 {} {} {}", TC_BENCH_WORKBOOK_SCRIPT, path.string(), rows);
    if (std::system(make.c_str()) != 0) {
        fmt::print("xlsx  could not make the workbook (is python3-openpyxl installed?)\n");
        return;
    }
    auto start = Clock::now();
    const std::string read = fmt::format(
        "/usr/bin/python3 {} --read {} >/dev/null", TC_BENCH_WORKBOOK_SCRIPT, path.string());
    const int status = std::system(read.c_str());
    const double baseline = seconds_since(start);
    start = Clock::now();
    auto reader = import::xlsx_source::XlsxReader::open(path, std::nullopt);
    std::size_t records = 0;
    while (reader && reader->next_record()) {
        ++records;
    }
    const double ours = seconds_since(start);
    fmt::print("xlsx  {} x 20: openpyxl read-only {:.2f} s (status {}), reader {:.2f} s ({} "
               "records); reader is {:.1f} "
               "times as fast (aim: at least 5)\n",
               rows,
               baseline,
               status,
               ours,
               records,
               baseline / ours);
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
