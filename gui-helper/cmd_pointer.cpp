// click and move: the pointer at a position, and press-release pairs there.
#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <cmath>
#include <string_view>

#include "commands.h"
#include "text.h"

namespace velm::helper {

namespace {

using std::chrono::milliseconds;

constexpr std::string_view CLICK_NEED = "click: need <x> <y> [left|right|double]";
constexpr std::string_view MOVE_NEED = "move: need <x> <y>";

// Below 2^53 every whole double is written out in full; past it, and below
// 1e-4, the exponent form is shorter and no less exact.
constexpr double FIXED_FROM = 1e-4;
constexpr double FIXED_BELOW = 9007199254740992.0;

locale_t cLocale() {
    static const locale_t loc = newlocale(LC_ALL_MASK, "C", locale_t{});
    return loc;
}

Point parsePoint(const Args& rest, std::string_view need) {
    if (rest.size() < 2) die(need);
    const auto x = parseCoordinate(rest[0]);
    if (!x) die(need);
    const auto y = parseCoordinate(rest[1]);
    if (!y) die(need);
    return {*x, *y};
}

}  // namespace

std::optional<double> parseCoordinate(const std::string& text) {
    if (text.empty() || std::string_view(" \t\n\v\f\r").find(text.front()) != std::string_view::npos)
        return std::nullopt;
    const char* begin = text.c_str();
    char* end = nullptr;
    // The helper never sets a locale, so plain strtod reads "." as well.
    const double value = cLocale() ? strtod_l(begin, &end, cLocale()) : strtod(begin, &end);
    // An embedded NUL ends the conversion early and so fails this check too.
    if (end != begin + text.size()) return std::nullopt;
    // "inf", "nan" and exponents past the double range name no position.
    if (!std::isfinite(value)) return std::nullopt;
    return value;
}

std::string formatCoordinate(double value) {
    char buf[64];
    const double magnitude = std::fabs(value);
    const bool fixed = magnitude == 0 || (magnitude >= FIXED_FROM && magnitude < FIXED_BELOW);
    const auto res = std::to_chars(buf, buf + sizeof buf, value,
                                   fixed ? std::chars_format::fixed : std::chars_format::scientific);
    std::string out(buf, res.ptr);
    if (fixed && out.find('.') == std::string::npos) out += ".0";
    return out;
}

void postMove(Desktop& desktop, Point at) { desktop.movePointer(at.x, at.y); }

void cmdMove(const Args& rest, const DesktopOpener& open) {
    const Point at = parsePoint(rest, MOVE_NEED);
    const auto desktop = openDesktop(open, "move");
    postMove(*desktop, at);
    stopIfAsked("move");
    note("move ok: " + formatCoordinate(at.x) + "," + formatCoordinate(at.y));
}

void cmdClick(const Args& rest, const DesktopOpener& open) {
    const Point at = parsePoint(rest, CLICK_NEED);
    const std::string kind = rest.size() >= 3 ? lowerCase(rest[2]) : "left";
    const MouseButton button = kind == "right" ? MouseButton::right : MouseButton::left;
    const int clicks = kind == "double" ? 2 : 1;

    const auto desktop = openDesktop(open, "click");
    postMove(*desktop, at);
    desktop->wait(milliseconds(20));
    stopIfAsked("click");
    for (int n = 1; n <= clicks; ++n) {
        desktop->mouseButton(button, true, at.x, at.y);
        // A stop signal cuts the wait short; the button still goes up first.
        desktop->wait(milliseconds(20));
        desktop->mouseButton(button, false, at.x, at.y);
        desktop->wait(milliseconds(30));
        stopIfAsked("click");
    }
    note("click ok: " + kind + " @ " + formatCoordinate(at.x) + "," + formatCoordinate(at.y));
}

}  // namespace velm::helper
