#include "desktops/gnome/display_layout.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "desktops/gnome/mutter_bus.h"

namespace velm::helper::desktops::gnome {

namespace {

constexpr const char* CONFIG_NAME = "org.gnome.Mutter.DisplayConfig";
constexpr const char* CONFIG_PATH = "/org/gnome/Mutter/DisplayConfig";
// The layout-mode property: monitors laid out in logical units, each drawn
// at its scale (1), or in device pixels (2).
constexpr std::uint32_t LAYOUT_LOGICAL = 1;

struct Reader {
    sd_bus_message* m;
    bool ok = true;
    void check(int r) { ok = ok && r >= 0; }
    bool enter(char type, const char* contents) {
        check(sd_bus_message_enter_container(m, type, contents));
        return ok;
    }
    void exit() { check(sd_bus_message_exit_container(m)); }
    // Enters the next element of the array it is in; false at its end.
    bool next(char type, const char* contents) {
        const int r = sd_bus_message_enter_container(m, type, contents);
        check(r);
        return ok && r > 0;
    }
};

// Reads an a{sv} of properties, calling `take` for each name; `take` reads
// the variant's value when it wants it and returns whether it did.
template <class Take>
void readProperties(Reader& in, Take take) {
    if (!in.enter('a', "{sv}")) return;
    while (in.next('e', "sv")) {
        const char* name = nullptr;
        in.check(sd_bus_message_read(in.m, "s", &name));
        if (!in.ok || !take(name)) in.check(sd_bus_message_skip(in.m, "v"));
        in.exit();
    }
    in.exit();
}

bool readBoolVariant(Reader& in, bool& value) {
    int b = 0;
    in.check(sd_bus_message_read(in.m, "v", "b", &b));
    value = b != 0;
    return true;
}

// A monitor's current mode, by connector.
using Modes = std::map<std::string, std::pair<int, int>>;

void readMonitors(Reader& in, Modes& modes) {
    if (!in.enter('a', "((ssss)a(siiddada{sv})a{sv})")) return;
    while (in.next('r', "(ssss)a(siiddada{sv})a{sv}")) {
        const char *connector = nullptr, *vendor = nullptr, *product = nullptr, *serial = nullptr;
        in.check(sd_bus_message_read(in.m, "(ssss)", &connector, &vendor, &product, &serial));
        const std::string name = connector ? connector : "";
        if (in.enter('a', "(siiddada{sv})")) {
            while (in.next('r', "siiddada{sv}")) {
                const char* id = nullptr;
                int width = 0, height = 0;
                double refresh = 0, preferred = 0;
                in.check(sd_bus_message_read(in.m, "siidd", &id, &width, &height, &refresh, &preferred));
                in.check(sd_bus_message_skip(in.m, "ad"));
                bool current = false;
                readProperties(in, [&](const char* key) {
                    return std::strcmp(key, "is-current") == 0 && readBoolVariant(in, current);
                });
                if (current) modes[name] = {width, height};
                in.exit();
            }
            in.exit();
        }
        in.check(sd_bus_message_skip(in.m, "a{sv}"));
        in.exit();
    }
    in.exit();
}

struct Logical {
    int x = 0, y = 0;
    double scale = 1;
    std::uint32_t transform = 0;
    std::string firstMonitor;
};

std::vector<Logical> readLogicalMonitors(Reader& in) {
    std::vector<Logical> out;
    if (!in.enter('a', "(iiduba(ssss)a{sv})")) return out;
    while (in.next('r', "iiduba(ssss)a{sv}")) {
        Logical l;
        int primary = 0;
        in.check(sd_bus_message_read(in.m, "iidub", &l.x, &l.y, &l.scale, &l.transform, &primary));
        if (in.enter('a', "(ssss)")) {
            const char *connector = nullptr, *vendor = nullptr, *product = nullptr, *serial = nullptr;
            while (in.ok && sd_bus_message_read(in.m, "(ssss)", &connector, &vendor, &product, &serial) > 0)
                if (l.firstMonitor.empty() && connector) l.firstMonitor = connector;
            in.exit();
        }
        in.check(sd_bus_message_skip(in.m, "a{sv}"));
        in.exit();
        out.push_back(l);
    }
    in.exit();
    return out;
}

}  // namespace

std::unique_ptr<PendingCall> DisplayLayout::ask(sd_bus* bus) {
    return std::make_unique<PendingCall>(bus, CONFIG_NAME, CONFIG_PATH, CONFIG_NAME, "GetCurrentState");
}

Result<DisplayLayout> DisplayLayout::read(PendingCall& answer) {
    std::string why;
    const MessagePtr reply = answer.take(why);
    if (!reply) return Error{"cannot read the monitor layout: " + why};
    Reader in{reply.get()};
    std::uint32_t serial = 0;
    in.check(sd_bus_message_read(in.m, "u", &serial));
    Modes modes;
    readMonitors(in, modes);
    const std::vector<Logical> logical = readLogicalMonitors(in);
    std::uint32_t layoutMode = 0;
    readProperties(in, [&](const char* key) {
        if (std::strcmp(key, "layout-mode") != 0) return false;
        in.check(sd_bus_message_read(in.m, "v", "u", &layoutMode));
        return true;
    });
    if (!in.ok) return Error{"cannot read the monitor layout: Mutter's answer is not as expected"};
    const bool scaled = layoutMode == LAYOUT_LOGICAL;

    std::vector<Monitor> monitors;
    for (const Logical& l : logical) {
        const auto mode = modes.find(l.firstMonitor);
        if (mode == modes.end() || l.scale <= 0) continue;
        auto [width, height] = mode->second;
        // Odd transforms turn the monitor a quarter.
        if (l.transform % 2 == 1) std::swap(width, height);
        if (scaled) {
            width = static_cast<int>(std::lround(width / l.scale));
            height = static_cast<int>(std::lround(height / l.scale));
        }
        if (width > 0 && height > 0) monitors.push_back({{l.x, l.y, width, height}, scaled ? l.scale : 1.0});
    }
    if (monitors.empty()) return Error{"cannot read the monitor layout: Mutter shows no monitor"};
    return DisplayLayout(std::move(monitors), scaled);
}

DisplayLayout::DisplayLayout(std::vector<Monitor> monitors, bool scaledViews) : monitors_(std::move(monitors)) {
    for (const Monitor& m : monitors_) {
        areas_.push_back(m.area);
        if (scaledViews) pictureScale_ = std::max(pictureScale_, m.scale);
    }
    bounds_ = extentOf(areas_);
}

Point DisplayLayout::place(double x, double y) const {
    const Point p = nearestPoint(areas_, x + bounds_.x, y + bounds_.y);
    return {p.x - bounds_.x, p.y - bounds_.y};
}

}  // namespace velm::helper::desktops::gnome
