// Reads a headless Mutter's clipboard (prints it), or with one argument
// copies that text as a customer would, over a remote desktop session of its
// own: Mutter's clipboard manager takes the copy over when the session ends.
// Run as the session's user, whose bus refuses everyone else.
#include <cstdio>

#include "gnome_desktop.h"

int main(int argc, char** argv) {
    using velm::helper::Selection;
    std::string why;
    auto desktop = velm::helper::openGnomeDesktop("test", why);
    if (!desktop) {
        std::fprintf(stderr, "mutter_clipboard: %s\n", why.c_str());
        return 1;
    }
    if (argc > 1) {
        desktop->setSelectionText(Selection::clipboard, std::string(argv[1]));
        return 0;
    }
    const auto text = desktop->selectionText(Selection::clipboard);
    if (!text) return 1;
    std::fputs(text->c_str(), stdout);
    return 0;
}
