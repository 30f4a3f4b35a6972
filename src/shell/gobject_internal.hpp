#pragma once

// Owners of GLib-family references: the reference is given back when the owner goes, on every path.

#include <webkit2/webkit2.h>

#include <gio/gio.h>

#include <memory>

namespace shell::detail {

// Gives back one reference: g_object_unref for GObject types. A reference-counted type that is no
// GObject needs an overload of its own here before it may be owned. Widgets are not owned this way:
// their container holds them.
struct Unref {
    void operator()(GBytes* bytes) const { g_bytes_unref(bytes); }

    void operator()(GIOChannel* channel) const { g_io_channel_unref(channel); }

    void operator()(WebKitScriptMessageReply* reply) const {
        webkit_script_message_reply_unref(reply);
    }

    template <typename T>
    void operator()(T* object) const {
        g_object_unref(object);
    }
};

template <typename T>
using Owned = std::unique_ptr<T, Unref>;

// Takes over a reference the caller was given (a constructor's, or "transfer full").
template <typename T>
[[nodiscard]] Owned<T> adopt(T* object) {
    return Owned<T>(object);
}

// Takes a reference of its own on a GObject the caller was only lent.
template <typename T>
[[nodiscard]] Owned<T> hold(T* object) {
    return Owned<T>(static_cast<T*>(g_object_ref(object)));
}

} // namespace shell::detail
