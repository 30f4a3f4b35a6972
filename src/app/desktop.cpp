/*
 * Builds the core that the window drives, and takes it down again. Construction goes from the
 * runtime to the program started on it, then to the command table and the dispatcher, which works
 * on the program's context. The window's callbacks are shared out between the program and the
 * dispatcher.
 */
#include "app/desktop.hpp"

#include "app/runtime.hpp"
#include "app/startup.hpp"
#include "app/table.hpp"
#include "common/install_paths.hpp"
#include "errlog/errlog.hpp"

#include <utility>

namespace app {

namespace {

class Desktop final : public shell::Core {
public:
    Desktop(const common::Environment& environment, shell::Window window)
        : runtime_(environment) {
        Program::Options options{.error_log_dir = errlog::default_dir(),
                                 .share_folder = common::share_folder(),
                                 .set_asset_scope = std::move(window.set_asset_scope),
                                 .deliver_event = std::move(window.deliver_event)};
        program_ = Program::start(environment, runtime_, std::move(options));
        auto table = table::build();
        if (!table) {
            errlog::panic("Failed to setup app: " + table.failure_text());
        }
        // Only other members of the window were moved out above, so file_dialog and main_thread
        // are still intact here.
        dispatcher_ = std::make_unique<commands::Dispatcher>(
            std::move(*table),
            program_->context(window.file_dialog),
            commands::Dispatcher::Options{.main_thread = std::move(window.main_thread)});
    }

    commands::Dispatcher& dispatcher() override { return *dispatcher_; }

    void close_events() override { program_->close_events(); }

    void stop() override {
        // The runtime stops before the engine closes, because a pausing bring-in still writes its
        // cursor through the library's pool.
        program_->end_outside_work();
        runtime_.stop();
        program_->close_engine();
        dispatcher_->finish();
    }

private:
    // Made before the program and gone after it: the program's upkeep, import drivers and secrets.
    Runtime runtime_;
    std::unique_ptr<Program> program_;
    // Declared last and so destroyed first, before the program whose context it was given.
    std::unique_ptr<commands::Dispatcher> dispatcher_;
};

} // namespace

std::unique_ptr<shell::Core> start_desktop(const common::Environment& environment,
                                           shell::Window window) {
    return std::make_unique<Desktop>(environment, std::move(window));
}

} // namespace app
