/*
 * Drives a test desktop the way a customer's own programs would. It runs the GUI helper, copies
 * and reads selections, opens a report window on a chosen output, and starts a terminal and waits
 * until it has the keyboard. It also reports held keys and buttons, GNOME's layout mode and the X
 * keyboard layout. spec_.kind picks the route each call takes: xclip and xcb on X11, a
 * data-control program on sway and KDE, and a Qt program elsewhere. Every child runs with
 * desktop_'s environment. Copiers stay alive in copiers_, whose size also numbers the files each
 * copy writes.
 */
#include "customer.h"

#include <sys/stat.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace velm::test {

namespace {

using std::chrono::seconds;

// Blank lines are dropped, so a trailing newline adds no entry: "a\n\nb\n" gives {"a", "b"}.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

// Types that describe a selection or its owner rather than hold it.
bool describesTheSelection(const std::string& type) {
    for (const char* meta : {"TARGETS", "TIMESTAMP", "MULTIPLE", "SAVE_TARGETS"})
        if (type == meta) return true;
    return false;
}

// Each single quote becomes '\'' (close, escaped quote, reopen), so the result is one shell word:
// it's becomes 'it'\''s'.
std::string shellQuoted(const std::string& word) {
    std::string out = "'";
    for (char ch : word) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return out + "'";
}

// The program that copies or reads as a customer's program does: on sway
// and KWin through data control, with no window; on X11 and GNOME as a Qt
// application (on GNOME with the focus, which Mutter asks of it).
std::string clipboardProgram(Kind kind) {
    return binDir() + (kind == Kind::sway || kind == Kind::kde ? "/velm_test_data_control" : "/velm_test_customer_clipboard");
}

}  // namespace

// Logical size is the pixel size divided by scale and truncated toward zero: 2560 at scale 2 gives
// 1280.
int layoutWidth(const OutputSpec& o, bool inPixels) { return inPixels ? o.width : static_cast<int>(o.width / o.scale); }
int layoutHeight(const OutputSpec& o, bool inPixels) { return inPixels ? o.height : static_cast<int>(o.height / o.scale); }

// Bounding box of all outputs; outputs must not be empty, since front() seeds it. For {0,0
// 2560x1600 scale 2} and {2560,0 1280x800}, logical gives 3840x800 and pixels give 3840x1600.
Extent extentOf(const std::vector<OutputSpec>& outputs, bool inPixels) {
    int left = outputs.front().x, top = outputs.front().y, right = left, bottom = top;
    for (const auto& o : outputs) {
        left = std::min(left, o.x);
        top = std::min(top, o.y);
        right = std::max(right, o.x + layoutWidth(o, inPixels));
        bottom = std::max(bottom, o.y + layoutHeight(o, inPixels));
    }
    return {left, top, right - left, bottom - top};
}

Captured Customer::helper(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {binDir() + "/velm-gui-helper"};
    argv.insert(argv.end(), args.begin(), args.end());
    return runCaptured({argv, desktop_.env(), {}, seconds(30)});
}

// Returns whether the copier's log shows "copied" within 20 seconds; the Background stays in
// copiers_ so that the selection keeps being served after this returns.
bool Customer::copy(const Items& items, bool primary) {
    std::vector<std::string> argv = {clipboardProgram(spec_.kind), "copy"};
    if (primary) argv.push_back("--primary");
    // Numbered by the count of earlier copies, so each copy gets its own files: the second copy's
    // first item goes to copy1-0.
    const std::string stem = dir_.path() + "/copy" + std::to_string(copiers_.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        const std::string file = stem + "-" + std::to_string(i);
        std::ofstream(file, std::ios::binary) << items[i].second;
        argv.push_back(items[i].first + "=" + file);
    }
    copiers_.push_back(std::make_unique<Background>(argv, desktop_.env(), stem + ".log"));
    return eventually([&] { return readFile(stem + ".log").find("copied") != std::string::npos; }, seconds(20));
}

// Selection-describing types are left out, and the result is sorted so that two reads compare
// equal whatever order the owner offers its types in.
Items Customer::selection(bool primary) const {
    Items items;
    if (spec_.kind == Kind::x11) {
        // xclip reads a target's bytes as they come.
        const std::string which = primary ? "primary" : "clipboard";
        const auto xclip = [&](const std::string& target) {
            return runCaptured({{"/usr/bin/xclip", "-o", "-selection", which, "-t", target}, desktop_.env(), {}, seconds(10)}).out;
        };
        // TARGETS is asked first, then each listed target is fetched with its own xclip run.
        for (const auto& type : linesOf(xclip("TARGETS")))
            if (!describesTheSelection(type)) items.emplace_back(type, xclip(type));
    } else {
        TempDir into;
        std::vector<std::string> argv = {clipboardProgram(spec_.kind), "paste"};
        if (primary) argv.push_back("--primary");
        argv.push_back(into.path());
        runCaptured({argv, desktop_.env(), {}, seconds(20)});
        // The paste program writes one type per line to "types" and the bytes of the nth type to a
        // file named n. n advances for every type, skipped ones included, so names and files stay
        // paired.
        int n = 0;
        for (const auto& type : linesOf(readFile(into.path() + "/types"))) {
            const std::string bytes = readFile(into.path() + "/" + std::to_string(n++));
            if (!describesTheSelection(type)) items.emplace_back(type, bytes);
        }
    }
    std::sort(items.begin(), items.end());
    return items;
}

std::unique_ptr<ReportWindow> Customer::window(const std::string& colour, const OutputSpec& on) const {
    // The output to focus is found by matching origin; its sway name is HEADLESS- followed by its
    // one-based position in desktop_.outputs().
    if (spec_.kind == Kind::sway) {
        // sway opens a window on the output with the focus.
        const auto& outputs = desktop_.outputs();
        for (std::size_t i = 0; i < outputs.size(); ++i) {
            if (outputs[i].x != on.x || outputs[i].y != on.y) continue;
            Env env = desktop_.env();
            // SWAYSOCK is taken from a sway-ipc.* socket in the runtime directory; if several
            // exist, the last one listed wins.
            for (const auto& entry : std::filesystem::directory_iterator(desktop_.env().at("XDG_RUNTIME_DIR").value()))
                if (entry.path().filename().string().rfind("sway-ipc.", 0) == 0) env["SWAYSOCK"] = entry.path().string();
            runCaptured({{"/usr/bin/swaymsg", "focus", "output", "HEADLESS-" + std::to_string(i + 1)}, env, {}, seconds(10)});
        }
    }
    // Inside the output, away from its edges.
    const std::string at = std::to_string(on.x + 10) + "," + std::to_string(on.y + 10);
    auto w = std::make_unique<ReportWindow>(desktop_.env(), colour, std::vector<std::string>{}, at);
    // Gives nullptr if the window does not report ready within 20 seconds.
    if (!w->ready(seconds(20))) return nullptr;
    return w;
}

std::unique_ptr<Background> Customer::terminal(const std::string& script) const {
    const std::string ready = dir_.path() + "/terminal-ready", focused = dir_.path() + "/terminal-focused";
    chmod(dir_.path().c_str(), 0777);  // the session's user writes there
    // The script marks "ready" as soon as the shell runs, then blocks on one line of input before
    // marking "focused". So "focused" appears only after a key reached the shell, and only then
    // does the caller's script run.
    auto t = desktop_.terminal("touch " + shellQuoted(ready) + "; IFS= read -r focus; touch " + shellQuoted(focused) +
                                   "; " + script,
                               dir_.path() + "/terminal.log");
    if (!eventually([&] { return access(ready.c_str(), F_OK) == 0; }, seconds(20))) return nullptr;
    // Without a window manager X gives the keys to the window under the pointer.
    if (spec_.kind == Kind::x11) helper({"move", "100", "60"});
    // The shell runs before the window is up: a Return the shell reads shows
    // the terminal has the keyboard (one sent before it had goes nowhere).
    const bool hasKeyboard = eventually(
        [&] {
            // Each try sends Return and waits up to 2 seconds for "focused"; the outer wait
            // repeats this for up to 20 seconds.
            helper({"key", "return"});
            return eventually([&] { return access(focused.c_str(), F_OK) == 0; }, seconds(2));
        },
        seconds(20));
    if (!hasKeyboard) return nullptr;
    return t;
}

std::string Customer::held() const {
    // Non-X11 desktops report nothing held.
    if (spec_.kind != Kind::x11) return {};
    xcb_connection_t* c = xcb_connect(desktop_.env().at("DISPLAY").value().c_str(), nullptr);
    std::string held;
    if (auto* keys = xcb_query_keymap_reply(c, xcb_query_keymap(c), nullptr)) {
        // The keymap is a bitmap with bit code%8 of byte code/8: code 28 is bit 4 of byte 3,
        // giving "key 28 ".
        for (int code = 0; code < 256; ++code)
            if (keys->keys[code / 8] & (1 << (code % 8))) held += "key " + std::to_string(code) + " ";
        std::free(keys);
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    if (auto* p = xcb_query_pointer_reply(c, xcb_query_pointer(c, root), nullptr)) {
        // Button b's bit is XCB_BUTTON_MASK_1 shifted by b-1, so buttons 1 to 5 map to consecutive
        // mask bits.
        for (int b = 1; b <= 5; ++b)
            if (p->mask & (XCB_BUTTON_MASK_1 << (b - 1))) held += "button " + std::to_string(b) + " ";
        std::free(p);
    }
    xcb_disconnect(c);
    return held;
}

bool Customer::layoutInPixels() const {
    if (spec_.kind != Kind::gnome) return false;
    const auto r = runCaptured({desktop_.asUser({"/usr/bin/busctl", "--user", "--json=short", "call",
                                                 "org.gnome.Mutter.DisplayConfig", "/org/gnome/Mutter/DisplayConfig",
                                                 "org.gnome.Mutter.DisplayConfig", "GetCurrentState"}),
                                desktop_.env(), {}, seconds(10)});
    // Parsing without exceptions marks bad output as discarded, which counts as not in pixels.
    const auto state = nlohmann::json::parse(r.out, nullptr, false);
    if (state.is_discarded()) return false;
    // The properties, last of the answer: layout-mode 2 is physical.
    const auto& properties = state["data"][3];
    return properties.contains("layout-mode") && properties["layout-mode"]["data"] == 2;
}

std::optional<std::string> Customer::keyboardLayout() const {
    if (spec_.kind != Kind::x11) return std::nullopt;
    const auto r = runCaptured({{"/usr/bin/setxkbmap", "-query"}, desktop_.env(), {}, seconds(10)});
    for (const auto& line : linesOf(r.out))
        if (line.rfind("layout:", 0) == 0) return line.substr(line.find_first_not_of(' ', 7));
    return std::string();
}

}  // namespace velm::test
