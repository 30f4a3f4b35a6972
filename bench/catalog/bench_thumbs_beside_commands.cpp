// A command of the task pool answered while eight thumbnails of one large master (a flat PNG of
// TC_BENCH_THUMB_SIDE pixels a side, default 31,000: under the thousand-megapixel cap, a few MB on
// disk) are made through the dispatcher, against the same command answered while nothing else
// runs, in the same run. Prints beside it how long the eight took, how many runs of the thumbnail
// tool decoded at once and the most memory they held together. TC_BENCH_THUMB_LANE=task runs the
// thumbnails on the task pool instead of their own, as a contrast.

#include "bench.hpp"
#include "catalog/thumb.hpp"
#include "commands/app_state.hpp"
#include "commands/dispatcher.hpp"
#include "commands/history_store.hpp"
#include "common/temp_dir.hpp"
#include "flat_master.hpp"

#include <fmt/format.h>
#include <vips/vips.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::vector<rings::ring0::Originals> roots;
fs::path thumbs;

common::Result<nlohmann::ordered_json> picture(const commands::Call& call) {
    const std::string name = call.args.at("name").get<std::string>();
    TC_ASSIGN_OR_RETURN(auto made, catalog::thumb::make_thumb(roots, "master.png", name, thumbs));
    return made ? json(*made) : json(nullptr);
}

common::Result<nlohmann::ordered_json> quick(const commands::Call&) {
    return json(1);
}

int side() {
    const auto value = bench::env("TC_BENCH_THUMB_SIDE");
    return value && std::stoi(*value) > 0 ? std::stoi(*value) : 31000;
}

// The resident kilobytes of every running thumbnail tool, and how many there are.
std::pair<long, int> tools_now() {
    long kilobytes = 0;
    int running = 0;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        if (!std::getline(comm, name) || name != "trezzolane-thum") {
            continue;
        }
        ++running;
        std::ifstream status(entry.path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("VmRSS:")) {
                kilobytes += std::stol(line.substr(6));
            }
        }
    }
    return {kilobytes, running};
}

} // namespace

int main(int, char** argv) {
    if (vips_init(argv[0]) != 0) {
        fmt::print(stderr, "starting the image library: {}\n", vips_error_buffer());
        return 1;
    }
    auto folder = common::TempDir::create("tc-bench-thumb-lane", fs::path("/var/tmp"));
    if (!folder) {
        fmt::print(stderr, "{}\n", folder.failure_text());
        return 1;
    }
    const fs::path pictures = folder->path() / "pictures";
    thumbs = folder->path() / "thumbs";
    fs::create_directories(pictures);
    if (!bench::catalog::save_flat_master(pictures / "master.png", side())) {
        return 1;
    }
    auto root = rings::ring0::Originals::open(pictures);
    if (!root) {
        fmt::print(stderr, "opening the pictures folder\n");
        return 1;
    }
    roots.push_back(std::move(*root));

    const bool on_tasks = bench::env("TC_BENCH_THUMB_LANE").value_or("") == "task";
    auto table = commands::CommandTable::build(
        {{{"picture",
           on_tasks ? commands::Runs::task : commands::Runs::pictures,
           commands::Gate::none,
           &picture},
          {"quick", commands::Runs::task, commands::Gate::none, &quick}}});
    if (!table) {
        fmt::print(stderr, "{}\n", table.failure_text());
        return 1;
    }
    commands::AppState state{commands::AppState::Start::no_current_library, ""};
    commands::history_store::Store history{folder->path() / "log"};
    commands::Dispatcher dispatcher(std::move(*table),
                                    commands::Context{.state = state,
                                                      .history = history,
                                                      .error_log_dir = folder->path() / "log"},
                                    commands::Dispatcher::Options{});
    const auto answered = [&](const std::string& name, json args) {
        auto reply = std::make_shared<std::promise<bool>>();
        auto done = reply->get_future();
        dispatcher.dispatch(name, std::move(args), [reply](auto result) {
            reply->set_value(static_cast<bool>(result));
        });
        return done;
    };

    const double idle =
        bench::median_ms(20, [&] { return answered("quick", json::object()).get(); });

    std::atomic<bool> watching{true};
    std::atomic<long> most_kilobytes{0};
    std::atomic<int> most_running{0};
    std::thread watcher([&] {
        while (watching) {
            const auto [kilobytes, running] = tools_now();
            most_kilobytes = std::max(most_kilobytes.load(), kilobytes);
            most_running = std::max(most_running.load(), running);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::future<bool>> made;
    for (int i = 0; i < 8; ++i) {
        made.push_back(answered("picture", json{{"name", fmt::format("w{}", i)}}));
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // One command asked a second after the thumbnails, as a count asked while a page of them loads.
    const double busy =
        bench::median_ms(1, [&] { return answered("quick", json::object()).get(); });
    int good = 0;
    for (auto& one : made) {
        good += one.get() ? 1 : 0;
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    watching = false;
    watcher.join();
    dispatcher.finish();

    bench::report(fmt::format("a task command while eight {0}x{0} thumbnails are made on the {1} "
                              "pool",
                              side(),
                              on_tasks ? "task" : "pictures"),
                  busy,
                  "the same command idle",
                  idle);
    fmt::print(
        "  eight thumbnails: {} answered in {:.1f} s; at most {} tools at once holding {:.0f} "
        "MiB together\n",
        good,
        took.count(),
        most_running.load(),
        static_cast<double>(most_kilobytes.load()) / 1024.0);
    return 0;
}
