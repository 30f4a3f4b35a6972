// Drives one bring-in of a file to its end, as the program's run task would, so that a test can
// kill the process in the middle. Arguments: host port user database file mapping-file [run-id];
// the password comes in TC_CHILD_PG_PASSWORD. Prints the run id on standard output. Given a run id,
// it starts nothing: it drives that run once more from its stored cursor, with a pause asked from
// the start, so that a process of its own reads exactly one batch of it.

#include "common/environment.hpp"
#include "door/door.hpp"
#include "import/intake/engine.hpp"
#include "import/intake/runs.hpp"
#include "import/mapping/mapping.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

int main(int argc, char** argv) {
    if (argc != 7 && argc != 8) {
        std::fputs("usage: intake_child host port user database file mapping-file [run-id]\n",
                   stderr);
        return 2;
    }
    const char* password = std::getenv("TC_CHILD_PG_PASSWORD");
    door::pg::ConnectParams params{.host = argv[1],
                                   .port = static_cast<std::uint16_t>(std::atoi(argv[2])),
                                   .user = argv[3],
                                   .password = password ? password : "",
                                   .dbname = argv[4]};
    auto pool = std::make_shared<door::Pool>(params, 2);
    std::ifstream in(argv[6]);
    std::stringstream text;
    text << in.rdbuf();
    auto mapping = import::mapping::Mapping::parse(text.str());
    if (!mapping) {
        std::fprintf(stderr, "%s\n", mapping.failure_text().c_str());
        return 1;
    }
    std::shared_ptr<import::intake::engine::Control> control;
    std::string run_id;
    if (argc == 8) {
        run_id = argv[7];
        control = std::make_shared<import::intake::engine::Control>();
        control->pause_requested.store(true, std::memory_order_release);
    } else {
        auto started =
            import::intake::engine::import_start(*pool, *mapping, argv[5], "import:" + mapping->id);
        if (!started) {
            std::fprintf(stderr, "%s\n", started.failure_text().c_str());
            return 1;
        }
        run_id = *started;
    }
    std::printf("%s\n", run_id.c_str());
    std::fflush(stdout);
    auto driven =
        import::intake::engine::run_loop(pool,
                                         run_id,
                                         std::make_shared<const import::mapping::Mapping>(*mapping),
                                         argv[5],
                                         control,
                                         common::Environment({}));
    if (!driven) {
        std::fprintf(stderr, "%s\n", driven.failure_text().c_str());
        return 1;
    }
    return 0;
}
