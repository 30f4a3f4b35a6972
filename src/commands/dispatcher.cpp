#include "commands/dispatcher.hpp"

#include "commands/app_state.hpp"
#include "commands/history_store.hpp"
#include "errlog/errlog.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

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

namespace {

// Threads made as work comes: each piece of work gets one while fewer than `most` run (a thread
// that found nothing to do for `idle_for` ends), so that work that waits long never queues behind
// other such work until that many wait.
class Lane {
public:
    explicit Lane(std::size_t most)
        : most_(std::max<std::size_t>(most, 1)) {}

    Lane(const Lane&) = delete;
    Lane& operator=(const Lane&) = delete;
    Lane(Lane&&) = delete;
    Lane& operator=(Lane&&) = delete;

    ~Lane() { finish(); }

    void post(std::function<void()> work) {
        std::unique_lock hold(mutex_);
        reap(hold);
        queue_.push_back(std::move(work));
        if (idle_ < queue_.size() && threads_.size() < most_) {
            try {
                std::thread thread([this] { serve(); });
                const std::thread::id id = thread.get_id();
                threads_.emplace(id, std::move(thread));
            } catch (const std::system_error&) {
                // The lane's threads take it as they come free; with none, it runs here.
                if (threads_.empty()) {
                    std::function<void()> now = std::move(queue_.back());
                    queue_.pop_back();
                    hold.unlock();
                    now();
                    return;
                }
            }
        }
        came_.notify_one();
    }

    // Runs what was posted, then ends every thread; post must not be called afterwards.
    void finish() {
        std::unique_lock hold(mutex_);
        stopping_ = true;
        came_.notify_all();
        while (!threads_.empty()) {
            std::thread thread = std::move(threads_.begin()->second);
            threads_.erase(threads_.begin());
            hold.unlock();
            thread.join();
            hold.lock();
        }
        ended_.clear();
    }

private:
    static constexpr std::chrono::seconds idle_for{10};

    void serve() {
        std::unique_lock hold(mutex_);
        for (;;) {
            if (queue_.empty()) {
                if (stopping_) {
                    break;
                }
                ++idle_;
                const bool came =
                    came_.wait_for(hold, idle_for, [this] { return !queue_.empty() || stopping_; });
                --idle_;
                if (!came) {
                    break;
                }
                continue;
            }
            std::function<void()> work = std::move(queue_.front());
            queue_.pop_front();
            hold.unlock();
            work();
            hold.lock();
        }
        // Joined by whoever holds the lock next (or by finish, which already has it in hand).
        if (!stopping_) {
            ended_.push_back(std::this_thread::get_id());
        }
    }

    // Joins the threads that ended for want of work.
    void reap(std::unique_lock<std::mutex>& hold) {
        for (const std::thread::id id : std::exchange(ended_, {})) {
            const auto found = threads_.find(id);
            if (found == threads_.end()) {
                continue;
            }
            std::thread thread = std::move(found->second);
            threads_.erase(found);
            hold.unlock();
            thread.join();
            hold.lock();
        }
    }

    std::size_t most_;
    std::mutex mutex_;
    std::condition_variable came_;
    std::deque<std::function<void()>> queue_;
    std::map<std::thread::id, std::thread> threads_;
    std::vector<std::thread::id> ended_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

} // namespace

struct Dispatcher::Pools {
    explicit Pools(const Options& options)
        : tasks(std::max<std::size_t>(options.task_threads, 1))
        , blocking(std::max<std::size_t>(options.blocking_threads, 1))
        , pictures(std::max<std::size_t>(options.picture_threads, 1))
        , library_reads(options.library_read_threads)
        , library_writes(options.library_write_threads) {}

    boost::asio::thread_pool tasks;
    boost::asio::thread_pool blocking;
    boost::asio::thread_pool pictures;
    Lane library_reads;
    Lane library_writes;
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
    pools_->library_reads.finish();
    pools_->library_writes.finish();
    pools_->tasks.wait();
    pools_->blocking.wait();
    pools_->pictures.wait();
}

common::Result<nlohmann::ordered_json>
Dispatcher::run(const CommandRow& row,
                const nlohmann::json& args,
                std::chrono::steady_clock::time_point asked) const {
    const Call call{.name = row.name, .args = args, .context = context_, .asked = asked};
    if (row.runs == Runs::library_write && context_.bound_writes) {
        return context_.bound_writes(call, [&] { return handle(row, call); });
    }
    return handle(row, call);
}

common::Result<void> Dispatcher::refusal(const CommandRow& row, const nlohmann::json& args) const {
    // In the order the call is run: the gate first (a closed history store answers before an
    // argument is looked at), then the arguments as the handler reads them.
    if (row.gate == Gate::history_store_writable) {
        TC_TRY(context_.history.ensure_writable());
    }
    return check_args(row.name, args, row.args);
}

common::Result<nlohmann::ordered_json> Dispatcher::handle(const CommandRow& row,
                                                          const Call& call) const {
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
        return row.handler(call);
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
Dispatcher::run_library_read(const CommandRow& row,
                             const nlohmann::json& args,
                             std::chrono::steady_clock::time_point asked) const {
    const std::shared_ptr<door::Pool> asked_of = context_.state.read_pool().pool;
    common::Result<nlohmann::ordered_json> answer = run(row, args, asked);
    if (context_.state.read_pool().pool != asked_of) {
        return common::fail(std::string(library_changed_text));
    }
    return answer;
}

Handled Dispatcher::dispatch(const std::string& name, nlohmann::json args, Reply reply) {
    const auto asked = std::chrono::steady_clock::now();
    const CommandRow* found = table_.find(name);
    if (found == nullptr) {
        return Handled::no;
    }
    const CommandRow& row = *found;
    // What the call is refused for before it needs a table is answered here, before the call
    // queues for a thread: however many commands wait for a table another session holds, such a
    // refusal never waits behind them, and it takes no thread or place in a queue.
    if (common::Result<void> refused = refusal(row, args); !refused) {
        reply(common::fail(std::move(refused).error()));
        return Handled::yes;
    }
    if (row.runs == Runs::library_read) {
        pools_->library_reads.post(
            [this, &row, asked, args = std::move(args), reply = std::move(reply)]() {
                reply(run_library_read(row, args, asked));
            });
        return Handled::yes;
    }
    auto work = [this, &row, asked, args = std::move(args), reply = std::move(reply)]() {
        reply(run(row, args, asked));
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
        boost::asio::post(pools_->tasks, std::move(work));
        break;
    case Runs::library_write:
        pools_->library_writes.post(std::move(work));
        break;
    case Runs::library_read: // on its lane above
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
