#include "commands/dispatcher.hpp"

#include "commands/app_state.hpp"
#include "commands/history_store.hpp"
#include "errlog/errlog.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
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

namespace {

// Threads made as work comes, up to `most` at once; each takes work until none is left and then
// ends, so a lane that waits for nothing holds no thread. Work past `most` waits for a thread of
// the lane to come free.
class Lane {
public:
    explicit Lane(std::size_t most)
        : most_(std::max<std::size_t>(most, 1)) {}

    Lane(const Lane&) = delete;
    Lane& operator=(const Lane&) = delete;

    ~Lane() { wait(); }

    // False when no thread could be made and none of the lane runs to take the work: the caller
    // runs it elsewhere.
    [[nodiscard]] bool post(std::function<void()>& work) {
        std::vector<std::thread> ended;
        {
            const std::lock_guard hold(mutex_);
            ended = take_ended();
            queue_.push_back(std::move(work));
            if (live_ < most_) {
                try {
                    threads_.emplace_back([this] { serve(); });
                    ++live_;
                } catch (const std::system_error&) {
                    if (live_ == 0) {
                        work = std::move(queue_.back());
                        queue_.pop_back();
                        join(ended);
                        return false;
                    }
                }
            }
        }
        join(ended);
        return true;
    }

    // Waits until every posted work has run and every thread of the lane has ended.
    void wait() {
        std::vector<std::thread> all;
        {
            std::unique_lock hold(mutex_);
            idle_.wait(hold, [this] { return live_ == 0; });
            all = std::move(threads_);
            threads_.clear();
            done_.clear();
        }
        join(all);
    }

private:
    void serve() {
        std::unique_lock hold(mutex_);
        while (!queue_.empty()) {
            std::function<void()> work = std::move(queue_.front());
            queue_.pop_front();
            hold.unlock();
            work();
            work = nullptr;
            hold.lock();
        }
        done_.push_back(std::this_thread::get_id());
        --live_;
        idle_.notify_all();
    }

    // The threads that have ended their work, out of threads_ (under the lock).
    std::vector<std::thread> take_ended() {
        std::vector<std::thread> ended;
        for (const std::thread::id id : done_) {
            const auto found = std::find_if(
                threads_.begin(), threads_.end(), [&](const auto& t) { return t.get_id() == id; });
            if (found != threads_.end()) {
                ended.push_back(std::move(*found));
                threads_.erase(found);
            }
        }
        done_.clear();
        return ended;
    }

    static void join(std::vector<std::thread>& threads) {
        for (std::thread& thread : threads) {
            if (thread.joinable()) {
                thread.join();
            }
        }
    }

    const std::size_t most_;
    std::mutex mutex_;
    std::condition_variable idle_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> threads_;
    std::vector<std::thread::id> done_; // threads that ended, still to be joined
    std::size_t live_ = 0;
};

} // namespace

struct Dispatcher::Pools {
    explicit Pools(const Options& options)
        : tasks(std::max<std::size_t>(options.task_threads, 1))
        , blocking(std::max<std::size_t>(options.blocking_threads, 1))
        , pictures(std::max<std::size_t>(options.picture_threads, 1))
        , library_reads(options.library_read_threads) {}

    boost::asio::thread_pool tasks;
    boost::asio::thread_pool blocking;
    boost::asio::thread_pool pictures;
    Lane library_reads;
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
        std::function<void()> read =
            [this, &row, args = std::move(args), reply = std::move(reply)]() {
                reply(run_library_read(row, args));
            };
        if (!pools_->library_reads.post(read)) {
            boost::asio::post(pools_->tasks, std::move(read));
        }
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
