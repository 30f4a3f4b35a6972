#pragma once

// The application menu as plain data, which the window layer renders as a GTK menu bar: the shell's
// default menu plus the program's own items (three zoom items at the top of View, "Contact
// support…" in Help). Choosing one of the program's items pushes an event to the page.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace shell::app_menu {

struct Item {
    std::string id;          // empty for a separator
    std::string text;        // empty for a separator
    std::string accelerator; // "CmdOrCtrl+=" and the like, or empty

    [[nodiscard]] bool separator() const { return id.empty(); }

    friend bool operator==(const Item&, const Item&) = default;
};

struct Submenu {
    std::string title;
    std::vector<Item> items;

    friend bool operator==(const Submenu&, const Submenu&) = default;
};

struct Menu {
    std::vector<Submenu> submenus;

    friend bool operator==(const Menu&, const Menu&) = default;
};

// The shell's own default menu: File (Quit), Edit (Undo … Select All), View (empty), Window
// (Minimize), Help (empty).
[[nodiscard]] Menu default_menu();

// The menu of the program: `base` with Zoom In, Zoom Out, Actual Size and a separator at the top of
// its first "View" submenu (made and appended when there is none), and "Contact support…" appended
// to its first "Help" submenu (made and appended when there is none).
[[nodiscard]] Menu build(Menu base);

// The first top-level submenu titled exactly "Help", or null.
[[nodiscard]] Submenu* submenu(Menu& menu);

struct PageEvent {
    std::string name;
    nlohmann::json payload;

    friend bool operator==(const PageEvent&, const PageEvent&) = default;
};

// The event a chosen item pushes to the page, by the item's id compared exactly; none for the
// shell's own items.
[[nodiscard]] std::optional<PageEvent> on_event(std::string_view id);

} // namespace shell::app_menu
