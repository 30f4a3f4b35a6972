#include "commands/dispatcher.hpp"

#include "commands/app_state.hpp"
#include "commands/history_store.hpp"
#include "errlog/errlog.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <exception>
#include <utility>

namespace commands {

common::Result<CommandTable>
CommandTable::build(const std::vector<std::vector<CommandRow>>& parts) {
    CommandTable table;
    for (const auto& part : parts) {
        for (const CommandRow& row : part) {
            if (row.handler == nullptr) {
                return common::fail("the command {} has no handler", row.name);
            }
            table.rows_.push_back(row);
        }
    }
    std::sort(table.rows_.begin(), table.rows_.end(), [](const CommandRow& a, const CommandRow& b) {
        return a.name < b.name;
    });
    const auto twice = std::adjacent_find(
        table.rows_.begin(), table.rows_.end(), [](const CommandRow& a, const CommandRow& b) {
            return a.name == b.name;
        });
    if (twice != table.rows_.end()) {
        return common::fail("the command {} is listed twice", twice->name);
    }
    return table;
}

const CommandRow* CommandTable::find(std::string_view name) const {
    const auto found = std::lower_bound(
        rows_.begin(), rows_.end(), name, [](const CommandRow& row, std::string_view wanted) {
            return row.name < wanted;
        });
    if (found == rows_.end() || found->name != name) {
        return nullptr;
    }
    return &*found;
}

struct Dispatcher::Pools {
    explicit Pools(const Options& options)
        : tasks(std::max<std::size_t>(options.task_threads, 1))
        , blocking(std::max<std::size_t>(options.blocking_threads, 1))
        , pictures(std::max<std::size_t>(options.picture_threads, 1))
        , library_reads(std::max<std::size_t>(options.library_read_threads, 1)) {}

    boost::asio::thread_pool tasks;
    boost::asio::thread_pool blocking;
    boost::asio::thread_pool pictures;
    boost::asio::thread_pool library_reads;
};

Dispatcher::Dispatcher(CommandTable table, Context context, Options options)
    : table_(std::move(table))
    , context_(std::move(context))
    , main_thread_(std::move(options.main_thread))
    , pools_(std::make_unique<Pools>(options)) {}

Dispatcher::~Dispatcher() {
    finish();
}

void Dispatcher::finish() {
    pools_->library_reads.wait();
    pools_->tasks.wait();
    pools_->blocking.wait();
    pools_->pictures.wait();
}

common::Result<nlohmann::ordered_json> Dispatcher::run(const CommandRow& row,
                                                       const nlohmann::json& args) const {
    switch (row.gate) {
    case Gate::none:
        break;
    case Gate::history_store_writable:
        TC_TRY(context_.history.ensure_writable());
        break;
    }
    // Handlers report failures as values; an exception here is a fault in a body. It ends this call
    // with a sentence and is recorded, as a crash of the task would be, and the program goes on.
    std::string fault;
    try {
        return row.handler(Call{.name = row.name, .args = args, .context = context_});
    } catch (const std::exception& error) {
        fault = error.what();
    } catch (...) {
        fault = "the app stopped unexpectedly";
    }
    (void)errlog::record_in(
        context_.error_log_dir, fmt::format("panic in command {}", row.name), fault);
    return common::fail("the command {} stopped unexpectedly: {}", row.name, errlog::clean(fault));
}

common::Result<nlohmann::ordered_json>
Dispatcher::run_library_read(const CommandRow& row, const nlohmann::json& args) const {
    const std::shared_ptr<door::Pool> asked_of = context_.state.read_pool().pool;
    common::Result<nlohmann::ordered_json> answer = run(row, args);
    if (context_.state.read_pool().pool != asked_of) {
        return common::fail(std::string(library_changed_text));
    }
    return answer;
}

Handled Dispatcher::dispatch(const std::string& name, nlohmann::json args, Reply reply) {
    const CommandRow* found = table_.find(name);
    if (found == nullptr) {
        return Handled::no;
    }
    const CommandRow& row = *found;
    if (row.runs == Runs::library_read) {
        boost::asio::post(pools_->library_reads,
                          [this, &row, args = std::move(args), reply = std::move(reply)]() {
                              reply(run_library_read(row, args));
                          });
        return Handled::yes;
    }
    auto work = [this, &row, args = std::move(args), reply = std::move(reply)]() {
        reply(run(row, args));
    };
    switch (row.runs) {
    case Runs::main_thread:
        if (main_thread_) {
            main_thread_(std::move(work));
        } else {
            work();
        }
        break;
    case Runs::task:
    case Runs::library_read:
        boost::asio::post(pools_->tasks, std::move(work));
        break;
    case Runs::blocking:
        boost::asio::post(pools_->blocking, std::move(work));
        break;
    case Runs::pictures:
        boost::asio::post(pools_->pictures, std::move(work));
        break;
    }
    return Handled::yes;
}

} // namespace commands
