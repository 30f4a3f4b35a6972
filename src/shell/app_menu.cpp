/*
 * Builds the menu as plain values and maps a chosen item back to a page event. The ids tie the two
 * ends together: build adds items under the ids that on_event compares, so an id changed in one
 * must be changed in the other. Titles matter too, since View and Help are found by exact title.
 */
#include "shell/app_menu.hpp"

#include <algorithm>

namespace shell::app_menu {

Menu default_menu() {
    return Menu{.submenus = {
                    {.title = "File", .items = {{"quit", "Quit", "CmdOrCtrl+Q"}}},
                    {.title = "Edit",
                     .items = {{"undo", "Undo", "CmdOrCtrl+Z"},
                               {"redo", "Redo", "CmdOrCtrl+Shift+Z"},
                               {},
                               {"cut", "Cut", "CmdOrCtrl+X"},
                               {"copy", "Copy", "CmdOrCtrl+C"},
                               {"paste", "Paste", "CmdOrCtrl+V"},
                               {"select-all", "Select All", "CmdOrCtrl+A"}}},
                    {.title = "View", .items = {}},
                    {.title = "Window", .items = {{"minimize", "Minimize", "CmdOrCtrl+M"}}},
                    {.title = "Help", .items = {}},
                }};
}

Submenu* submenu(Menu& menu) {
    const auto found = std::find_if(menu.submenus.begin(),
                                    menu.submenus.end(),
                                    [](const Submenu& sub) { return sub.title == "Help"; });
    // The pointer leads into the menu's own vector, so it holds only until submenus are added or
    // removed.
    return found == menu.submenus.end() ? nullptr : &*found;
}

Menu build(Menu base) {
    auto view = std::find_if(base.submenus.begin(), base.submenus.end(), [](const Submenu& sub) {
        return sub.title == "View";
    });
    if (view == base.submenus.end()) {
        base.submenus.push_back(Submenu{.title = "View", .items = {}});
        // The append may have moved the vector's storage, so the iterator is taken anew.
        view = std::prev(base.submenus.end());
    }
    const std::vector<Item> zoom = {{"zoom-in", "Zoom In", "CmdOrCtrl+="},
                                    {"zoom-out", "Zoom Out", "CmdOrCtrl+-"},
                                    {"zoom-actual", "Actual Size", "CmdOrCtrl+0"},
                                    {}};
    // Inserted in front as one block: a View with one item of its own ends with five, its own item
    // last, after the separator.
    view->items.insert(view->items.begin(), zoom.begin(), zoom.end());

    Item support{"contact-support", "Contact support…", ""};
    if (Submenu* help = submenu(base)) {
        help->items.push_back(std::move(support));
    } else {
        base.submenus.push_back(Submenu{.title = "Help", .items = {std::move(support)}});
    }
    return base;
}

std::optional<PageEvent> on_event(std::string_view id) {
    if (id == "zoom-in")
        return PageEvent{"view-zoom", "in"};
    if (id == "zoom-out")
        return PageEvent{"view-zoom", "out"};
    if (id == "zoom-actual")
        return PageEvent{"view-zoom", "actual"};
    if (id == "contact-support")
        return PageEvent{"contact-support", ""};
    // Ids such as "quit" or "copy" end here, as does an unknown id.
    return std::nullopt;
}

} // namespace shell::app_menu
