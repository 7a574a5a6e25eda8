// A desktop of the tables as the customer and their programs see it, the same
// on each: what a selection offers, byte for byte; copies of several types at
// once; report windows and busy screens on given outputs, and what pictures of
// them must show; a terminal; what the X server holds down; the keyboard layout.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "files.h"
#include "headless_desktops.h"
#include "picture.h"
#include "process.h"

namespace velm::test {

std::string seatKeymap(const HeadlessDesktop& desktop);
// A selection's contents: each type with its bytes, sorted by type.
using Items = std::vector<std::pair<std::string, std::string>>;

// The layout's top-left corner in the compositor's own coordinates, and its
// size in points: the helper's points count from that corner.
struct Extent {
    int left = 0, top = 0, width = 0, height = 0;
};
Extent extentOf(const std::vector<OutputSpec>& outputs, bool inPixels = false);
// An output's size in the layout: points, or pixels where the layout is in pixels.
int layoutWidth(const OutputSpec& o, bool inPixels = false);
int layoutHeight(const OutputSpec& o, bool inPixels = false);

// The screen a row of the capture tables gives its customer, as customers'
// screens are: 3840x2160 on Debian 12 (where every family captures, KWin
// too), 2560x1440 on Debian 13, 1920x1080 on unstable; on a bare seat or a
// whole shell, where the desktop has scales, a HiDPI one: 3840x2160 at scale 2.
OutputSpec customersScreen(const DesktopSpec& row);

// velm_test_busy_screen filling one output: a photograph under windows of
// text, which weighs as much as a real screen's picture, and that picture as
// it drew it, in device pixels.
class BusyScreen {
public:
    BusyScreen(const HeadlessDesktop& desktop, const OutputSpec& on);
    // True once it shows over the whole output; its picture is then read.
    bool ready(std::chrono::milliseconds limit);
    const Picture& shown() const { return shown_; }
    const OutputSpec& output() const { return output_; }
    // What it said, for failure messages.
    std::string said() const;

private:
    TempDir dir_;
    OutputSpec output_;
    Picture shown_;
    std::unique_ptr<Background> process_;
};

// A point of the layout, from its top-left corner.
struct LayoutPoint {
    int x = 0, y = 0;
};

// Runs the built screencapture in the session and expects a picture of the
// layout (in points) whose pixel at (900, 200), away from the pointer and the
// report window's text field, has `colour`.
void expectScreenShows(const HeadlessDesktop& desktop, std::array<int, 3> colour);
// The same check of a PNG already written at `path`.
void expectPictureOfScreen(const std::string& path, const HeadlessDesktop& desktop, std::array<int, 3> colour);
// Expects the PNG at `path` to be a picture of the layout in points with
// `screen` where it shows: a fixed set of points spread over its output, away
// from `pointer` (where the row left it: some compositors draw it into what
// they capture), each as the screen drew it.
void expectPictureOfScreen(const std::string& path, const HeadlessDesktop& desktop, const BusyScreen& screen,
                           LayoutPoint pointer);

class Customer {
public:
    Customer(const DesktopSpec& spec, const HeadlessDesktop& desktop) : spec_(spec), desktop_(desktop) {}

    // The customer copies `items` onto a selection with a program that
    // serves them while this object lives; false when it did not get it.
    bool copy(const Items& items, bool primary);
    // Every type the selection offers now (those that only describe the
    // selection left out), with its bytes.
    Items selection(bool primary) const;
    // The types that hold the selection now, in the order its owner lists
    // them, read without asking for any of them (which a paste would do).
    std::vector<std::string> offeredTypes(bool primary) const;
    // A report window filling `on` (one of the desktop's outputs), up and focused.
    std::unique_ptr<ReportWindow> window(const std::string& colour, const OutputSpec& on) const;
    // A busy screen filling `on`, shown; nothing (and a failure) when it did not come up.
    std::unique_ptr<BusyScreen> busyScreen(const OutputSpec& on) const;
    // A terminal running `script` with the keyboard focus; nothing when it
    // did not start.
    std::unique_ptr<Background> terminal(const std::string& script) const;
    // The keys and buttons the X server holds down, in words; empty when
    // none, and on Wayland, where the report window tells instead.
    std::string held() const;
    // The customer's keyboard layout as the desktop tells it (X11's rules,
    // the keymap a Wayland seat announces); nothing when it cannot tell.
    std::optional<std::string> keyboardLayout() const;
    // Whether the compositor lays its outputs out in pixels, not points (Mutter
    // before GNOME 49 by default): its global coordinates are then the
    // outputs' pixels, and a client sees its own scaled down.
    bool layoutInPixels() const;
    // The built helper with `args`, in the desktop's session.
    Captured helper(const std::vector<std::string>& args) const;

private:
    // Where a new window opens: on sway, the output with the focus.
    void focusOutput(const OutputSpec& on) const;
    // The same with those that describe the selection.
    std::vector<std::string> listedTypes(bool primary) const;
    bool offersAll(const Items& items, bool primary) const;
    bool overRemoteDesktop(bool primary) const;

    const DesktopSpec spec_;
    const HeadlessDesktop& desktop_;
    TempDir dir_;
    int copies_ = 0;
    std::vector<std::unique_ptr<Background>> copiers_;
};

// A row of a table over every desktop (everyDesktop()): start() gives it its
// desktop and the customer there, or skips it with the reason the desktop
// cannot show its set-up here.
class DesktopRow : public ::testing::TestWithParam<DesktopSpec> {
protected:
    // False when the row is skipped.
    bool start(const DesktopSetup& setup = {});
    // The built helper with `args`, in the desktop's session.
    Captured helper(const std::vector<std::string>& args) const { return customer_->helper(args); }

    std::unique_ptr<HeadlessDesktop> desktop_;
    std::unique_ptr<Customer> customer_;

private:
    void skip(const std::string& why) { GTEST_SKIP() << why; }
};

}  // namespace velm::test
