// The program's menu (app_menu) as a GTK menu bar: items with their accelerators, each activation
// either pushed to the page as an event or done on the window.

#include "shell/app_menu.hpp"
#include "shell/shell_internal.hpp"

#include <cctype>
#include <string>
#include <string_view>
#include <utility>

namespace shell::detail {

namespace {

// Handles the activation of every item connected in menu_bar. app_menu::on_event is asked first;
// an id it gives no event for is tried against the window and editing actions, and an id found in
// neither does nothing.
void menu_activated(GtkMenuItem* item, gpointer data) {
    auto& shell = *static_cast<Shell*>(data);
    // A std::string cannot be made from null, so an entry must carry "tc-id" before this handler
    // is connected to it.
    const std::string id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "tc-id"));
    if (auto event = app_menu::on_event(id)) {
        emit(shell, event->name, event->payload);
        return;
    }
    // window_destroyed clears window and view together, so this one test covers the view as well.
    // The event path above does not need it, because emit tests the view itself.
    if (shell.window == nullptr) {
        return;
    }
    if (id == "quit") {
        gtk_window_close(GTK_WINDOW(shell.window));
    } else if (id == "minimize") {
        gtk_window_iconify(GTK_WINDOW(shell.window));
    } else if (id == "undo") {
        webkit_web_view_execute_editing_command(shell.view, WEBKIT_EDITING_COMMAND_UNDO);
    } else if (id == "redo") {
        webkit_web_view_execute_editing_command(shell.view, WEBKIT_EDITING_COMMAND_REDO);
    } else if (id == "cut") {
        webkit_web_view_execute_editing_command(shell.view, WEBKIT_EDITING_COMMAND_CUT);
    } else if (id == "copy") {
        webkit_web_view_execute_editing_command(shell.view, WEBKIT_EDITING_COMMAND_COPY);
    } else if (id == "paste") {
        webkit_web_view_execute_editing_command(shell.view, WEBKIT_EDITING_COMMAND_PASTE);
    } else if (id == "select-all") {
        webkit_web_view_execute_editing_command(shell.view, WEBKIT_EDITING_COMMAND_SELECT_ALL);
    }
}

// "CmdOrCtrl+Shift+Z" as a GTK key and modifiers.
std::pair<guint, GdkModifierType> accelerator_of(std::string_view text) {
    int modifiers = 0;
    guint key = 0;
    while (!text.empty()) {
        // The search starts at index 1 so that a part can itself be "+", and so that each pass
        // takes at least one character. "CmdOrCtrl++" is first cut at index 9, which leaves "+";
        // no further plus is found there and it becomes the key.
        const std::size_t plus = text.find('+', 1);
        const std::string_view part = text.substr(0, plus);
        text = plus == std::string_view::npos ? std::string_view() : text.substr(plus + 1);
        if (part == "CmdOrCtrl") {
            modifiers |= GDK_CONTROL_MASK;
        } else if (part == "Shift") {
            modifiers |= GDK_SHIFT_MASK;
        } else if (part == "=") {
            key = GDK_KEY_equal;
        } else if (part == "-") {
            key = GDK_KEY_minus;
        } else if (part.size() == 1) {
            // The letter is lowered because Shift is carried by the modifiers: "CmdOrCtrl+Shift+Z"
            // gives the key z with the control and shift masks. A longer part that is not known is
            // passed over, and the key stays 0 if no part sets it.
            key = gdk_unicode_to_keyval(
                static_cast<guint32>(std::tolower(static_cast<unsigned char>(part[0]))));
        }
    }
    return {key, static_cast<GdkModifierType>(modifiers)};
}

} // namespace

GtkWidget* menu_bar(Shell& shell, GtkAccelGroup* accelerators) {
    const app_menu::Menu menu = app_menu::build(app_menu::default_menu());
    GtkWidget* bar = gtk_menu_bar_new();
    for (const app_menu::Submenu& submenu : menu.submenus) {
        GtkWidget* top = gtk_menu_item_new_with_label(submenu.title.c_str());
        GtkWidget* items = gtk_menu_new();
        gtk_menu_set_accel_group(GTK_MENU(items), accelerators);
        for (const app_menu::Item& item : submenu.items) {
            if (item.separator()) {
                gtk_menu_shell_append(GTK_MENU_SHELL(items), gtk_separator_menu_item_new());
                continue;
            }
            GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
            // The menu model is gone when menu_bar returns, so the entry gets its own copy of the
            // id, freed together with the entry.
            g_object_set_data_full(G_OBJECT(entry), "tc-id", g_strdup(item.id.c_str()), g_free);
            g_signal_connect(entry, "activate", callback(&menu_activated), &shell);
            if (!item.accelerator.empty()) {
                const auto [key, modifiers] = accelerator_of(item.accelerator);
                if (key != 0) {
                    gtk_widget_add_accelerator(
                        entry, "activate", accelerators, key, modifiers, GTK_ACCEL_VISIBLE);
                }
            }
            // The map only borrows the widget; window_destroyed empties it when the window takes
            // its entries down.
            shell.menu_items[item.id] = entry;
            gtk_menu_shell_append(GTK_MENU_SHELL(items), entry);
        }
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), items);
        gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
    }
    return bar;
}

} // namespace shell::detail
