#pragma once

// Helpers of the benchmark programs: time a piece of work, and print its ratio against a
// baseline measured in the same run, so a busy machine slows both sides alike.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

// An environment variable that is set and not empty.
inline std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    return std::string(value);
}

// The median wall time of `runs` calls of `work`, in milliseconds. `work` returns false to stop
// the benchmark (it prints why); the median is then negative.
template <typename Work>
double median_ms(int runs, Work&& work) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto started = std::chrono::steady_clock::now();
        if (!work()) {
            return -1.0;
        }
        const std::chrono::duration<double, std::milli> took =
            std::chrono::steady_clock::now() - started;
        times.push_back(took.count());
    }
    std::sort(times.begin(), times.end());
    return times.empty() ? -1.0 : times[times.size() / 2];
}

// Prints "<name>: <ratio>x <baseline name> (<measured> ms vs <baseline> ms)".
inline void report(std::string_view name,
                   double measured_ms,
                   std::string_view baseline_name,
                   double baseline_ms) {
    const double ratio = baseline_ms > 0 ? measured_ms / baseline_ms : 0.0;
    fmt::print("{}: {:.2f}x {} ({:.1f} ms vs {:.1f} ms)\n",
               name,
               ratio,
               baseline_name,
               measured_ms,
               baseline_ms);
    std::fflush(stdout);
}

// `measured` and `baseline` timed once each in turn, `runs` times, so that a busy moment slows both
// alike, and the medians reported as report does. False when one of them stopped (each returns
// false to stop, saying why).
template <typename Measured, typename Baseline>
bool compare_in_turns(int runs,
                      std::string_view name,
                      Measured&& measured,
                      std::string_view baseline_name,
                      Baseline&& baseline) {
    std::vector<double> first;
    std::vector<double> second;
    for (int run = 0; run < runs; ++run) {
        first.push_back(median_ms(1, measured));
        second.push_back(median_ms(1, baseline));
        if (first.back() < 0 || second.back() < 0) {
            return false;
        }
    }
    std::sort(first.begin(), first.end());
    std::sort(second.begin(), second.end());
    report(name, first[first.size() / 2], baseline_name, second[second.size() / 2]);
    return true;
}

} // namespace bench
