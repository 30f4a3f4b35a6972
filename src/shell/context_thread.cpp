/*
 * Runs a given build step on a short-lived pthread with a stack of its own size and hands the
 * outcome back as a Result. The job record lives on the caller's stack: the new thread writes a
 * failure text into it, and the caller reads it only after the join. The context build creates
 * nothing itself; it checks the window sizes, the icon and the page document.
 */
#include "shell/context_thread.hpp"

#include "assets/assets.hpp"

#include <pthread.h>

#include <exception>
#include <optional>
#include <string>

namespace shell {

namespace {

struct Job {
    const std::function<common::Result<void>()>* build;
    std::optional<std::string> failure;
};

void* run_job(void* argument) {
    auto* job = static_cast<Job*>(argument);
    // No exception may leave a pthread start routine, so both kinds end here as text.
    try {
        if (auto built = (*job->build)(); !built) {
            job->failure = built.failure_text();
        }
    } catch (const std::exception& error) {
        job->failure = error.what();
    } catch (...) {
        job->failure = "an unknown fault";
    }
    return nullptr;
}

} // namespace

common::Result<void> run_on_context_thread(const std::function<common::Result<void>()>& build) {
    Job job{.build = &build, .failure = std::nullopt};
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
        return common::fail("unable to create thread with 8MiB stack");
    }
    pthread_t thread{};
    // The thread is created only if the stack size was accepted; otherwise there is nothing to
    // join.
    const bool made = pthread_attr_setstacksize(&attributes, context_stack_bytes) == 0 &&
                      pthread_create(&thread, &attributes, &run_job, &job) == 0;
    pthread_attr_destroy(&attributes);
    if (!made) {
        return common::fail("unable to create thread with 8MiB stack");
    }
    // The thread uses `job` and `build` from this frame, so the join must come before the read and
    // the return.
    pthread_join(thread, nullptr);
    if (job.failure) {
        return common::fail(*job.failure);
    }
    return common::ok();
}

common::Result<void> build_context() {
    const assets::WindowSettings window = assets::main_window();
    if (window.width < window.min_width || window.height < window.min_height) {
        return common::fail("the window is smaller than its own minimum");
    }
    if (assets::window_icon_rgba().size() !=
        static_cast<std::size_t>(assets::window_icon_side * assets::window_icon_side * 4)) {
        return common::fail("the window icon is not 32 x 32 RGBA pixels");
    }
    // The settings name the document without the leading slash of the asset keys: "index.html" is
    // looked up as "/index.html".
    const auto document = assets::find_asset("/" + std::string(window.content));
    if (!document) {
        return common::fail("the page document {} is not among the assets", window.content);
    }
    auto bytes = assets::decompress(*document);
    if (!bytes) {
        return common::fail(bytes.error());
    }
    return common::ok();
}

} // namespace shell
