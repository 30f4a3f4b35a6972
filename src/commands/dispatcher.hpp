#pragma once

// The one road from the page into the program: a command name and an arguments object in, exactly
// one reply out (a JSON value, or one sentence).

#include "commands/command.hpp"
#include "common/result.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace commands {

// The rows of every subsystem, joined once; names are unique.
class CommandTable {
public:
    // Refuses a name given twice with "the command {name} is listed twice", and a row without a
    // handler.
    static common::Result<CommandTable> build(const std::vector<std::vector<CommandRow>>& parts);

    // The row of exactly this name (byte for byte), or null.
    [[nodiscard]] const CommandRow* find(std::string_view name) const;

    [[nodiscard]] const std::vector<CommandRow>& rows() const { return rows_; }

private:
    std::vector<CommandRow> rows_; // sorted by name
};

enum class Handled {
    yes,
    no
};

// Answers one call exactly once.
using Reply = std::function<void(common::Result<nlohmann::ordered_json>)>;

// Runs work on the thread of the event loop; the shell provides it. Without one, main-thread
// commands run on the calling thread before dispatch returns (the shell calls dispatch on the main
// thread).
using MainThreadHook = std::function<void(std::function<void()>)>;

class Dispatcher {
public:
    struct Options {
        // A command body waits for the database on its thread, and one that needs a table
        // another session holds waits up to the opening's bound (a minute): enough threads that
        // a few such waits never hold up the commands that need no such table.
        std::size_t task_threads = 16;
        std::size_t blocking_threads = 4;
        // Thumbnails of large masters take seconds each; on their own threads they never hold a
        // command behind them. How many decode at once, and how many wait for that, is bounded
        // where they are made (two and four); the threads beyond those answer the requests past
        // the bound at once, so a wall of masters never leaves the others queued behind a decode.
        std::size_t picture_threads = 8;
        // Reads and writes of the library's tables each wait up to the opening's bound, counted
        // from when they were asked, for a table another session holds, holding a thread of their
        // own and at most one of the few connections such waits may take. Each gets a thread as
        // it comes, up to this many of each kind at once (a thread that finds nothing to do for a
        // while ends), so that every one of them ends by its bound however many the page asks at
        // once; past it they start as others end, and answer at once when their bound has passed
        // by then.
        std::size_t library_read_threads = 256;
        std::size_t library_write_threads = 256;
        MainThreadHook main_thread;
    };

    Dispatcher(CommandTable table, Context context, Options options);
    // Waits for the commands still running.
    ~Dispatcher();
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    // No row of this name: nothing is answered and the caller answers not_found_text(name).
    // Otherwise a call that the row's gate or its declared arguments (CommandRow::args) refuse is
    // answered before dispatch returns, on the calling thread; any other runs where the row says
    // (its gate asked again there, then its handler), and reply is called once with its result.
    // Never blocks on a task.
    Handled dispatch(const std::string& name, nlohmann::json args, Reply reply);

    // Waits until every started command has answered and stops the pools; dispatch must not be
    // called afterwards.
    void finish();

    [[nodiscard]] const CommandTable& table() const { return table_; }

private:
    struct Pools;

    // The refusal of a call by the row's gate, then for its declared arguments, before it is
    // queued; success when neither refuses it.
    [[nodiscard]] common::Result<void> refusal(const CommandRow& row,
                                               const nlohmann::json& args) const;
    // The row's gate, then its handler (a library_write one through Context::bound_writes); the
    // call was asked at `asked`.
    [[nodiscard]] common::Result<nlohmann::ordered_json>
    run(const CommandRow& row,
        const nlohmann::json& args,
        std::chrono::steady_clock::time_point asked) const;
    [[nodiscard]] common::Result<nlohmann::ordered_json> handle(const CommandRow& row,
                                                                const Call& call) const;
    // run for a read of the open library: refused with library_changed_text when another library
    // was opened (or this one closed) while it ran, so that no answer is taken for the library open
    // when it is given.
    [[nodiscard]] common::Result<nlohmann::ordered_json>
    run_library_read(const CommandRow& row,
                     const nlohmann::json& args,
                     std::chrono::steady_clock::time_point asked) const;

    CommandTable table_;
    Context context_;
    MainThreadHook main_thread_;
    std::unique_ptr<Pools> pools_;
};

} // namespace commands
