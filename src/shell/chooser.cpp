// The file chooser: GTK's native chooser, shown on the main thread for a command waiting on a
// worker thread, and every waiting request answered "cancelled" at exit.

#include "shell/shell_internal.hpp"

#include <algorithm>
#include <future>
#include <utility>

namespace shell::detail {

namespace fs = std::filesystem;

// Lets a worker thread ask for a file or folder and wait while the dialog runs on the main thread.
// choose stores a request in the waiting list, posts show and blocks on the request's future; the
// dialog's response, or close at exit, takes the request off the list and fulfils the promise
// through deliver. The list owns the requests, and the raw pointers passed around serve to find
// them again. The mutex guards the list and the closed flag; whoever removes a request is the one
// to answer it.
struct Chooser::Request {
    Chooser* owner = nullptr;
    commands::DialogRequest request;
    std::promise<common::Result<std::optional<fs::path>>> answer;
    // Main thread only: made by show(), given back with the request.
    Owned<GtkFileChooserNative> native;
};

Chooser::Chooser(Shell& shell)
    : shell_(shell) {}

Chooser::~Chooser() = default;

common::Result<std::optional<fs::path>> Chooser::choose(const commands::DialogRequest& request) {
    // The dialog is shown and answered by the main loop, so waiting on its thread would block the
    // very loop that has to answer.
    if (g_main_context_is_owner(g_main_context_default())) {
        return common::fail("the chooser cannot wait on the main thread");
    }
    auto owned = std::make_unique<Request>(
        Request{.owner = this, .request = request, .answer = {}, .native = {}});
    Request* waiting = owned.get();
    // Pointer and future are taken before the request joins the list: from then on close() may
    // answer and free it at any moment.
    auto answer = waiting->answer.get_future();
    {
        const std::lock_guard lock(mutex_);
        // Tested under the same lock as the insertion, so a request is either seen by close() or
        // turned away here as cancelled; none is left waiting.
        if (closed_) {
            return std::optional<fs::path>();
        }
        waiting_.push_back(std::move(owned));
    }
    on_main_thread([this, waiting] { show(waiting); });
    return answer.get();
}

void Chooser::show(Request* waiting) {
    {
        const std::lock_guard lock(mutex_);
        // close() may have freed the request before this ran, so the pointer is only compared
        // until it is found. Using it after the lock is released relies on close() also running on
        // the main thread.
        if (std::none_of(waiting_.begin(), waiting_.end(), [waiting](const auto& item) {
                return item.get() == waiting;
            })) {
            return;
        }
    }
    const commands::DialogRequest& request = waiting->request;
    const bool folder = request.kind == commands::DialogRequest::Kind::folder;
    waiting->native = adopt(gtk_file_chooser_native_new(
        request.title.c_str(),
        shell_.window != nullptr ? GTK_WINDOW(shell_.window) : nullptr,
        folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
        folder ? "_Select" : "_Open",
        "_Cancel"));
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(waiting->native.get());
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(waiting->native.get()), TRUE);
    if (!request.extensions.empty()) {
        GtkFileFilter* filter = gtk_file_filter_new();
        for (const std::string& extension : request.extensions) {
            const std::string pattern = "*." + extension;
            gtk_file_filter_add_pattern(filter, pattern.c_str());
        }
        // The chooser takes over the new filter's floating reference, so it is not released here.
        gtk_file_chooser_add_filter(chooser, filter);
    }
    if (request.start_folder) {
        gtk_file_chooser_set_current_folder(chooser, request.start_folder->c_str());
    }
    g_signal_connect(waiting->native.get(), "response", callback(&Chooser::response), waiting);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(waiting->native.get()));
    if (shell_.hook != nullptr) {
        shell_.hook->chooser_shown(request);
    }
}

void Chooser::response(GtkNativeDialog* native, gint response, gpointer data) {
    auto* waiting = static_cast<Request*>(data);
    std::optional<fs::path> chosen;
    // Any other response, such as Cancel or closing the dialog, leaves the choice empty, which
    // means cancelled.
    if (response == GTK_RESPONSE_ACCEPT) {
        char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(native));
        if (file != nullptr) {
            chosen = fs::path(file);
            g_free(file);
        }
    }
    waiting->owner->answer(waiting, std::move(chosen));
}

void Chooser::answer(Request* waiting, std::optional<fs::path> chosen) {
    std::unique_ptr<Request> done;
    {
        const std::lock_guard lock(mutex_);
        const auto found =
            std::find_if(waiting_.begin(), waiting_.end(), [waiting](const auto& item) {
                return item.get() == waiting;
            });
        // Already taken by someone else; a second set_value on its promise would throw.
        if (found == waiting_.end()) {
            return;
        }
        // Ownership moves to this function, keeping the request alive through deliver, which runs
        // without the lock.
        done = std::move(*found);
        waiting_.erase(found);
    }
    deliver(*done, std::move(chosen));
}

void Chooser::deliver(Request& done, std::optional<fs::path> chosen) {
    // There is no dialog yet when close() comes before show(). Otherwise the handler is cut off
    // first, as its data pointer is about to dangle.
    if (done.native) {
        g_signal_handlers_disconnect_by_data(done.native.get(), &done);
    }
    if (shell_.hook != nullptr) {
        shell_.hook->chooser_answered(chosen);
    }
    // Wakes the worker in choose(), so it comes after the hook has been told.
    done.answer.set_value(std::move(chosen));
}

void Chooser::close() {
    std::vector<std::unique_ptr<Request>> left;
    {
        const std::lock_guard lock(mutex_);
        closed_ = true;
        // Emptying the list under the lock makes a later show() or answer() find nothing and
        // return.
        left.swap(waiting_);
    }
    for (const auto& waiting : left) {
        deliver(*waiting, std::nullopt);
        if (waiting->native) {
            // Nobody has answered this dialog, so it may still be on screen and must be taken
            // down.
            gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(waiting->native.get()));
        }
    }
}

} // namespace shell::detail
