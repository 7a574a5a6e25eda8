#include "customer.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "desktops/wayland/connection.h"
#include "desktops/wayland/keymap.h"
#include "desktops/wayland/seat.h"
#include "env.h"
#include "files.h"

namespace velm::test {

namespace {

using std::chrono::seconds;

// What a capture may change of a colour beyond the blend of its pixels:
// rounding, and nothing else.
constexpr int TOLERANCE = 1;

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

// A point inside `on`, away from its edges, by which a window of ours finds its screen.
std::string pointOf(const OutputSpec& on) { return std::to_string(on.x + 10) + "," + std::to_string(on.y + 10); }

// Where the pointer's picture may cover the screen around its point: an arrow
// reaches right and down, a hand or a beam a little around it too, and a
// scaled output draws it larger.
bool nearPointer(int x, int y, LayoutPoint pointer) {
    return x >= pointer.x - 32 && x < pointer.x + 64 && y >= pointer.y - 32 && y < pointer.y + 64;
}

std::optional<Picture> pictureOfTheLayout(const std::string& path, const HeadlessDesktop& desktop) {
    auto picture = readPng(path);
    if (!picture) {
        ADD_FAILURE() << "no PNG at " << path;
        return std::nullopt;
    }
    const Extent layout = extentOf(desktop.outputs());
    EXPECT_EQ(picture->width, layout.width) << path;
    EXPECT_EQ(picture->height, layout.height) << path;
    if (picture->width != layout.width || picture->height != layout.height) return std::nullopt;
    return picture;
}

}  // namespace

// The keymap the seat announces to a new client now; empty when it announces none.
std::string seatKeymap(const HeadlessDesktop& desktop) {
    using namespace std::chrono_literals;
    namespace wayland = helper::desktops::wayland;
    const ScopedEnv session(Env{{"WAYLAND_DISPLAY", desktop.env().at("WAYLAND_DISPLAY")},
                                {"XDG_RUNTIME_DIR", desktop.runtimeDir()}});
    auto connection = wayland::Connection::open(2s);
    auto seat = connection ? wayland::Seat::open(*connection, 2s) : nullptr;
    auto keymap = seat ? wayland::seatKeymap(*connection, *seat, 2s) : std::nullopt;
    if (!keymap) return {};
    void* text = mmap(nullptr, keymap->size, PROT_READ, MAP_PRIVATE, keymap->fd.get(), 0);
    if (text == MAP_FAILED) return {};
    std::string out(static_cast<const char*>(text), strnlen(static_cast<const char*>(text), keymap->size));
    munmap(text, keymap->size);
    return out;
}

int layoutWidth(const OutputSpec& o, bool inPixels) {
    return inPixels ? (o.turned() ? o.height : o.width) : o.pointsWide();
}
int layoutHeight(const OutputSpec& o, bool inPixels) {
    return inPixels ? (o.turned() ? o.width : o.height) : o.pointsHigh();
}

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

bool Customer::copy(const Items& items, bool primary) {
    std::vector<std::string> argv = {clipboardProgram(spec_.kind), "copy"};
    if (primary) argv.push_back("--primary");
    const std::string stem = dir_.path() + "/copy" + std::to_string(copies_++);
    std::vector<std::string> offer = {binDir() + "/velm_test_mutter_clipboard", "--offer"};
    for (std::size_t i = 0; i < items.size(); ++i) {
        const std::string file = stem + "-" + std::to_string(i);
        std::ofstream(file, std::ios::binary) << items[i].second;
        argv.push_back(items[i].first + "=" + file);
        offer.insert(offer.end(), {items[i].first, file});
    }
    if (overRemoteDesktop(primary)) {
        chmod(dir_.path().c_str(), 0755);  // the session's user reads the files
        if (runCaptured({desktop_.asUser(offer), desktop_.env(), {}, seconds(20)}).exitCode != 0) return false;
        return offersAll(items, primary);
    }
    Env env = desktop_.env();
    // GNOME's PRIMARY is its Xwayland's (Mutter hands a Wayland program's on
    // to X programs cut at 64 KiB): an X program of the customer's holds it.
    if (spec_.kind == Kind::gnome && primary && env.at("DISPLAY")) env["QT_QPA_PLATFORM"] = "xcb";
    copiers_.push_back(std::make_unique<Background>(argv, env, stem + ".log"));
    if (!eventually([&] { return readFile(stem + ".log").find("copied") != std::string::npos; }, seconds(20)))
        return false;
    // Not to be listed there: GNOME's Wayland PRIMARY without its Xwayland.
    if (spec_.kind == Kind::gnome && primary && !env.at("DISPLAY")) return true;
    return offersAll(items, primary);
}

// A bare seat, and GNOME Shell's (as it is headless), has no keyboard or
// pointer until the helper adds them, so no program of the customer's has
// the focus that Mutter asks of one that copies or reads: the clipboard goes
// through a remote desktop session of the customer's, which needs none.
bool Customer::overRemoteDesktop(bool primary) const {
    return spec_.kind == Kind::gnome && (spec_.shell || spec_.devices == Devices::none) && !primary;
}

// A program may think it copied where the compositor refused the selection
// (no focus, an old serial): the copy counts once every type is offered.
bool Customer::offersAll(const Items& items, bool primary) const {
    return eventually(
        [&] {
            const auto offered = offeredTypes(primary);
            return std::all_of(items.begin(), items.end(), [&](const auto& item) {
                return std::find(offered.begin(), offered.end(), item.first) != offered.end();
            });
        },
        seconds(10));
}

Items Customer::selection(bool primary) const {
    Items items;
    // GNOME's PRIMARY is the one its Xwayland's programs see.
    if (spec_.kind == Kind::x11 || (spec_.kind == Kind::gnome && primary && desktop_.env().at("DISPLAY"))) {
        // xclip reads a target's bytes as they come.
        const std::string which = primary ? "primary" : "clipboard";
        const auto xclip = [&](const std::string& target) {
            return runCaptured({{"/usr/bin/xclip", "-o", "-selection", which, "-t", target}, desktop_.env(), {}, seconds(10)}).out;
        };
        for (const auto& type : linesOf(xclip("TARGETS")))
            if (!describesTheSelection(type)) items.emplace_back(type, xclip(type));
    } else {
        TempDir into;
        std::vector<std::string> argv = {clipboardProgram(spec_.kind), "paste"};
        if (primary) argv.push_back("--primary");
        argv.push_back(into.path());
        if (overRemoteDesktop(primary)) {
            chmod(into.path().c_str(), 0777);  // the session's user writes there
            argv = desktop_.asUser({binDir() + "/velm_test_mutter_clipboard", "--save", into.path()});
        }
        runCaptured({argv, desktop_.env(), {}, seconds(20)});
        int n = 0;
        for (const auto& type : linesOf(readFile(into.path() + "/types"))) {
            const std::string bytes = readFile(into.path() + "/" + std::to_string(n++));
            if (!describesTheSelection(type)) items.emplace_back(type, bytes);
        }
    }
    std::sort(items.begin(), items.end());
    return items;
}

std::vector<std::string> Customer::offeredTypes(bool primary) const {
    std::vector<std::string> types = listedTypes(primary);
    std::erase_if(types, describesTheSelection);
    return types;
}

std::vector<std::string> Customer::listedTypes(bool primary) const {
    const std::string which = primary ? "primary" : "clipboard";
    const auto xTargets = [&] {
        return linesOf(runCaptured({{"/usr/bin/xclip", "-o", "-selection", which, "-t", "TARGETS"}, desktop_.env(), {},
                                    seconds(10)})
                           .out);
    };
    switch (spec_.kind) {
        case Kind::x11: return xTargets();
        case Kind::gnome:
            // PRIMARY through Xwayland, where the session has one.
            if (primary) return desktop_.env().at("DISPLAY") ? xTargets() : std::vector<std::string>{};
            return linesOf(runCaptured({desktop_.asUser({binDir() + "/velm_test_mutter_clipboard", "--types"}),
                                        desktop_.env(), {}, seconds(10)})
                               .out);
        case Kind::sway:
        case Kind::kde: {
            std::vector<std::string> argv = {binDir() + "/velm_test_data_control", "types"};
            if (primary) argv.push_back("--primary");
            return linesOf(runCaptured({argv, desktop_.env(), {}, seconds(10)}).out);
        }
    }
    return {};
}

void Customer::focusOutput(const OutputSpec& on) const {
    const auto* sway = dynamic_cast<const HeadlessSway*>(&desktop_);
    if (!sway) return;
    const auto& outputs = desktop_.outputs();
    for (std::size_t i = 0; i < outputs.size(); ++i)
        if (outputs[i].x == on.x && outputs[i].y == on.y)
            sway->sway().message({"focus", "output", "HEADLESS-" + std::to_string(i + 1)});
}

std::unique_ptr<ReportWindow> Customer::window(const std::string& colour, const OutputSpec& on) const {
    focusOutput(on);
    auto w = std::make_unique<ReportWindow>(desktop_.env(), colour, desktop_.asUser({}), pointOf(on));
    if (!w->ready(seconds(20))) return nullptr;
    return w;
}

std::unique_ptr<BusyScreen> Customer::busyScreen(const OutputSpec& on) const {
    focusOutput(on);
    auto screen = std::make_unique<BusyScreen>(desktop_, on);
    // A 4K picture is made and written in about a second; more on a busy machine.
    if (screen->ready(seconds(30))) return screen;
    ADD_FAILURE() << "the busy screen did not come up" << screen->said();
    return nullptr;
}

std::unique_ptr<Background> Customer::terminal(const std::string& script) const {
    const std::string ready = dir_.path() + "/terminal-ready", focused = dir_.path() + "/terminal-focused";
    chmod(dir_.path().c_str(), 0777);  // the session's user writes there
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
            helper({"key", "return"});
            return eventually([&] { return access(focused.c_str(), F_OK) == 0; }, seconds(2));
        },
        seconds(20));
    if (!hasKeyboard) return nullptr;
    return t;
}

std::string Customer::held() const {
    if (spec_.kind != Kind::x11) return {};
    xcb_connection_t* c = xcb_connect(desktop_.env().at("DISPLAY").value().c_str(), nullptr);
    std::string held;
    if (auto* keys = xcb_query_keymap_reply(c, xcb_query_keymap(c), nullptr)) {
        for (int code = 0; code < 256; ++code)
            if (keys->keys[code / 8] & (1 << (code % 8))) held += "key " + std::to_string(code) + " ";
        std::free(keys);
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    if (auto* p = xcb_query_pointer_reply(c, xcb_query_pointer(c, root), nullptr)) {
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
    const auto state = nlohmann::json::parse(r.out, nullptr, false);
    if (state.is_discarded()) return false;
    // The properties, last of the answer: layout-mode 2 is physical.
    const auto& properties = state["data"][3];
    return properties.contains("layout-mode") && properties["layout-mode"]["data"] == 2;
}

std::optional<std::string> Customer::keyboardLayout() const {
    if (spec_.kind == Kind::x11) {
        const auto r = runCaptured({{"/usr/bin/setxkbmap", "-query"}, desktop_.env(), {}, seconds(10)});
        for (const auto& line : linesOf(r.out))
            if (line.rfind("layout:", 0) == 0) return line.substr(line.find_first_not_of(' ', 7));
        return std::string();
    }
    if (spec_.kind == Kind::gnome) return std::nullopt;
    // A keymap names its first group after the layout ("French"), which
    // XKB's list of layouts tells by its name ("fr").
    const std::string keymap = seatKeymap(desktop_);
    const std::string mark = "name[Group1]=\"";
    const auto named = keymap.find(mark);
    if (named == std::string::npos) return std::nullopt;
    const auto start = named + mark.size();
    const std::string description = keymap.substr(start, keymap.find('"', start) - start);
    bool layouts = false;
    for (const auto& line : readLines("/usr/share/X11/xkb/rules/evdev.lst")) {
        if (line.starts_with("!")) layouts = line == "! layout";
        std::istringstream words(line);
        std::string name;
        if (!layouts || !(words >> name)) continue;
        std::string rest;
        std::getline(words >> std::ws, rest);
        if (rest == description) return name;
    }
    return description;
}

OutputSpec customersScreen(const DesktopSpec& row) {
    const OutputSpec hidpi{3840, 2160, 2.0};
    if (row.devices == Devices::none && !cannotShow(row, {.outputs = {hidpi}})) return hidpi;
    switch (row.release) {
        case Release::debian12: return {3840, 2160};
        case Release::debian13: return {2560, 1440};
        case Release::unstable: return {1920, 1080};
    }
    return {};
}

BusyScreen::BusyScreen(const HeadlessDesktop& desktop, const OutputSpec& on) : output_(on) {
    chmod(dir_.path().c_str(), 0777);  // the session's user writes the picture there
    process_ = std::make_unique<Background>(
        desktop.asUser({binDir() + "/velm_test_busy_screen", dir_.path() + "/shown.png", pointOf(on)}),
        qtClientEnv(desktop.env()), dir_.path() + "/busy.log");
}

bool BusyScreen::ready(std::chrono::milliseconds limit) {
    if (!eventually([&] { return readFile(dir_.path() + "/busy.log").find("ready ") != std::string::npos; }, limit))
        return false;
    auto shown = readPng(dir_.path() + "/shown.png");
    if (!shown) return false;
    shown_ = std::move(*shown);
    return true;
}

std::string BusyScreen::said() const { return "\nthe busy screen said:\n" + readFile(dir_.path() + "/busy.log"); }

void expectScreenShows(const HeadlessDesktop& desktop, std::array<int, 3> colour) {
    TempDir dir;
    const std::string out = dir.path() + "/screen.png";
    const auto r = runCaptured({{binDir() + "/screencapture", "-x", "-t", "png", out}, desktop.env(), {}, seconds(20)});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    expectPictureOfScreen(out, desktop, colour);
}

void expectPictureOfScreen(const std::string& path, const HeadlessDesktop& desktop, std::array<int, 3> colour) {
    if (const auto picture = pictureOfTheLayout(path, desktop)) {
        EXPECT_EQ(picture->at(900, 200), colour);
    }
}

void expectPictureOfScreen(const std::string& path, const HeadlessDesktop& desktop, const BusyScreen& screen,
                           LayoutPoint pointer) {
    const auto picture = pictureOfTheLayout(path, desktop);
    if (!picture) return;
    const Extent layout = extentOf(desktop.outputs());
    const OutputSpec& on = screen.output();
    const Picture& shown = screen.shown();
    // Device pixels per point as the window drew them (the output's scale,
    // unless the toolkit drew at another and the compositor scaled it).
    const int ratio = shown.width / on.pointsWide();
    ASSERT_TRUE(ratio >= 1 && shown.width == ratio * on.pointsWide() && shown.height == ratio * on.pointsHigh())
        << shown.width << "x" << shown.height << " drawn on " << on.pointsWide() << "x" << on.pointsHigh() << " points";
    // A point of a scaled screen is several device pixels, which the
    // capture blends: averaged (Mutter), the nearest taken (wlroots),
    // filtered as the compositor draws (KWin). Whichever it is, each channel
    // lies between the least and the greatest of them; where the photograph
    // shows, they are one pixel of it (one a point), so the range is that
    // pixel's colour, and a point shifted by one shows another pixel's grain.
    constexpr int COLUMNS = 24, ROWS = 16;
    std::string wrong;
    int wrongs = 0, sampled = 0;
    for (int row = 0; row < ROWS; ++row)
        for (int column = 0; column < COLUMNS; ++column) {
            // Spread over the screen, each somewhere in its own cell.
            const unsigned spread = static_cast<unsigned>(row * COLUMNS + column + 1) * 2654435761U;
            const int cellWidth = on.pointsWide() / COLUMNS, cellHeight = on.pointsHigh() / ROWS;
            const int px = column * cellWidth + static_cast<int>(spread % static_cast<unsigned>(cellWidth));
            const int py = row * cellHeight + static_cast<int>((spread >> 12) % static_cast<unsigned>(cellHeight));
            const int x = on.x - layout.left + px, y = on.y - layout.top + py;
            if (nearPointer(x, y, pointer)) continue;
            std::array<int, 3> least{255, 255, 255}, most{0, 0, 0};
            for (int sy = py * ratio; sy < (py + 1) * ratio; ++sy)
                for (int sx = px * ratio; sx < (px + 1) * ratio; ++sx)
                    for (int c = 0; c < 3; ++c) {
                        least[c] = std::min(least[c], shown.at(sx, sy)[c]);
                        most[c] = std::max(most[c], shown.at(sx, sy)[c]);
                    }
            const auto got = picture->at(x, y);
            ++sampled;
            bool inside = true;
            for (int c = 0; c < 3; ++c) inside = inside && got[c] >= least[c] - TOLERANCE && got[c] <= most[c] + TOLERANCE;
            if (inside) continue;
            if (++wrongs <= 10) {
                wrong += "\n  " + std::to_string(x) + "," + std::to_string(y) + ": ";
                for (int c = 0; c < 3; ++c)
                    wrong += std::to_string(got[c]) + " (" + std::to_string(least[c]) + ".." + std::to_string(most[c]) + ") ";
            }
        }
    EXPECT_EQ(wrongs, 0) << "of " << sampled << " points sampled of " << path << ", these differ from the screen:" << wrong;
}

bool DesktopRow::start(const DesktopSetup& setup) {
    desktop_ = startDesktop(GetParam(), setup);
    if (!desktop_->error().empty()) {
        skip(desktop_->error());
        return false;
    }
    customer_ = std::make_unique<Customer>(GetParam(), *desktop_);
    return true;
}

}  // namespace velm::test
