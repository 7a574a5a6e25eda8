// The X11 desktop in this process against a real X server and real clients.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "commands.h"
#include "desktops/selection_types.h"
#include "desktops/x11/x11_desktop.h"
#include "time_limits.h"
#include "focused_reader.h"
#include "x_session.h"

namespace {

using namespace std::chrono_literals;
using velm::helper::desktops::Desktop;
using velm::helper::desktops::Modifier;
using velm::helper::desktops::Modifiers;
using velm::helper::desktops::MouseButton;
using velm::helper::desktops::PasteOutcome;
using velm::helper::desktops::Selection;
using velm::helper::desktops::SelectionContents;
using velm::test::FocusedReader;
using velm::test::Captured;
using velm::test::InputEvent;
using velm::test::eventually;

constexpr std::uint16_t SHIFT_MASK = XCB_MOD_MASK_SHIFT, CONTROL_MASK = XCB_MOD_MASK_CONTROL,
                        ALT_MASK = XCB_MOD_MASK_1, SUPER_MASK = XCB_MOD_MASK_4;

// A request as the front end makes one, with nothing to stop it.
const velm::helper::desktops::DesktopRequest REQUEST{"type", velm::helper::desktops::needsOf("type"), nullptr, {}};

// The text a selection holds as a reader takes it: the first text type of
// everything it holds, within `budget`; nothing without one, or when the
// owner does not send it in time.
std::optional<std::string> textIn(Desktop& desktop, Selection which, std::size_t budget = std::size_t{32} << 20) {
    auto saved = desktop.saveSelection(which, budget);
    if (!saved) return std::nullopt;
    return velm::helper::desktops::textOf(*saved);
}

class X11Desktop : public velm::test::XSession {
protected:
    void SetUp() override {
        XSession::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        desktop_ = velm::helper::desktops::x11::openX11Desktop(REQUEST);
        ASSERT_TRUE(desktop_) << "no desktop on " << xvfb_->display();
    }
    void TearDown() override {
        desktop_.reset();
        XSession::TearDown();
    }

    // Runs a client to its end while this process keeps answering selection requests.
    Captured serveWhile(std::function<Captured()> client) {
        auto done = std::async(std::launch::async, std::move(client));
        while (done.wait_for(0s) != std::future_status::ready) desktop_->wait(5ms);
        return done.get();
    }
    Captured xclipOut(const std::string& selection, const std::string& target = {}) {
        return serveWhile([=, this] { return readWithXclip(selection, target); });
    }

    std::unique_ptr<Desktop> desktop_;
};

TEST(X11DesktopOpen, GivesNothingWithoutAReachableDisplay) {
    {
        const velm::test::ScopedEnv none(velm::test::Env{{"DISPLAY", std::nullopt}});
        EXPECT_FALSE(velm::helper::desktops::x11::openX11Desktop(REQUEST));
    }
    {
        const velm::test::ScopedEnv nobody(velm::test::Env{{"DISPLAY", ":64999"}});
        EXPECT_FALSE(velm::helper::desktops::x11::openX11Desktop(REQUEST));
    }
    velm::test::Xvfb noXtest(64, 64, 24, {"-extension", "XTEST"});
    if (noXtest.ok()) {
        const velm::test::ScopedEnv display(velm::test::Env{{"DISPLAY", noXtest.display()}});
        EXPECT_FALSE(velm::helper::desktops::x11::openX11Desktop(REQUEST)) << "a server without XTEST cannot be driven";
    }
}

TEST_F(X11Desktop, PointerGoesToTheNearestPixelWithinTheScreen) {
    struct Case {
        double x, y;
        int wantX, wantY;
    };
    const Case cases[] = {
        {100.4, 200.6, 100, 201}, {99.5, 0.49, 100, 0},  {-5, 20.5, 0, 21},
        {1e12, -1e12, 639, 0},    {639.6, 479.5, 639, 479}, {320, 240, 320, 240},
    };
    for (const auto& c : cases) {
        desktop_->movePointer(c.x, c.y);
        EXPECT_TRUE(eventually([&] { return probe_->pointer() == std::pair{c.wantX, c.wantY}; }))
            << c.x << "," << c.y << " went to " << probe_->pointer().first << "," << probe_->pointer().second;
    }
}

TEST_F(X11Desktop, ButtonsArriveAtTheGivenPosition) {
    desktop_->mouseButton(MouseButton::left, true, 50, 60);
    desktop_->mouseButton(MouseButton::left, false, 50, 60);
    desktop_->mouseButton(MouseButton::right, true, 70.7, 80.2);
    desktop_->mouseButton(MouseButton::right, false, 70.7, 80.2);
    auto events = probe_->collect(4, 3s);
    ASSERT_EQ(events.size(), 4u);
    const InputEvent want[] = {{XCB_BUTTON_PRESS, 1, 0, 50, 60},
                               {XCB_BUTTON_RELEASE, 1, 0, 50, 60},
                               {XCB_BUTTON_PRESS, 3, 0, 71, 80},
                               {XCB_BUTTON_RELEASE, 3, 0, 71, 80}};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(events[i].type, want[i].type) << i;
        EXPECT_EQ(events[i].detail, want[i].detail) << i;
        EXPECT_EQ(events[i].x, want[i].x) << i;
        EXPECT_EQ(events[i].y, want[i].y) << i;
    }
}

TEST_F(X11Desktop, KeyChordsCarryTheirModifiersAndLeaveNothingDown) {
    struct Case {
        std::uint16_t code;
        Modifiers modifiers;
        std::uint32_t keysym;
        std::uint16_t state;  // modifiers the key's own press carries
        std::size_t modifierKeys;
    };
    const Case cases[] = {
        {30, {}, 'a', 0, 0},                                                            // a
        {5, {Modifier::command, Modifier::shift}, '4', SHIFT_MASK | SUPER_MASK, 2},     // cmd+shift+4
        {28, {Modifier::control, Modifier::option}, 0xff0d, CONTROL_MASK | ALT_MASK, 2},  // ctrl+opt+return
        {57, {Modifier::command}, ' ', SUPER_MASK, 1},                                  // cmd+space
        {59, {}, 0xffbe, 0, 0},                                                         // f1
        {111, {}, 0xffff, 0, 0},                                                        // forwarddelete
    };
    for (const auto& c : cases) {
        desktop_->key(c.code, true, c.modifiers);
        desktop_->key(c.code, false, c.modifiers);
        const std::size_t total = 2 + 2 * c.modifierKeys;
        auto events = probe_->collect(total, 3s);
        ASSERT_EQ(events.size(), total) << "code " << c.code;
        // Modifiers down, the key down and up, modifiers up.
        const InputEvent& press = events[c.modifierKeys];
        const InputEvent& release = events[c.modifierKeys + 1];
        EXPECT_EQ(press.type, XCB_KEY_PRESS);
        EXPECT_EQ(release.type, XCB_KEY_RELEASE);
        EXPECT_EQ(press.detail, release.detail);
        EXPECT_EQ(probe_->keysym(press.detail), c.keysym) << "code " << c.code;
        EXPECT_EQ(press.state & 0xFF, c.state) << "code " << c.code;
        for (std::size_t i = 0; i < c.modifierKeys; ++i) {
            EXPECT_EQ(events[i].type, XCB_KEY_PRESS);
            EXPECT_EQ(events[total - 1 - i].type, XCB_KEY_RELEASE);
        }
        EXPECT_FALSE(probe_->anyKeyDown());
    }
}

TEST_F(X11Desktop, CodeBeyondXSendsNothingAndHeldKeysGoUpOnClose) {
    desktop_->key(248, true, {Modifier::command});  // would be X keycode 256
    desktop_->key(248, false, {Modifier::command});
    desktop_->key(30, true, {Modifier::shift});  // shift+a pressed, never released by the caller
    auto events = probe_->collect(2, 3s);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(probe_->keysym(events[0].detail), 0xffe1u);  // Shift_L
    EXPECT_EQ(probe_->keysym(events[1].detail), static_cast<std::uint32_t>('a'));
    desktop_.reset();
    EXPECT_TRUE(eventually([&] { return !probe_->anyKeyDown(); }));
}

TEST_F(X11Desktop, PasteKeyIsShiftInsert) {
    desktop_->pasteKey(true);
    desktop_->pasteKey(false);
    auto events = probe_->collect(4, 3s);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(probe_->keysym(events[0].detail), 0xffe1u);  // Shift_L
    EXPECT_EQ(probe_->keysym(events[1].detail), 0xff63u);  // Insert
    EXPECT_EQ(events[1].state & 0xFF, SHIFT_MASK);
    EXPECT_EQ(events[3].type, XCB_KEY_RELEASE);
    EXPECT_FALSE(probe_->anyKeyDown());
}

TEST_F(X11Desktop, OwnedTextIsServedInEveryTextForm) {
    const std::string text = "h\xc3\xa9llo \xe2\x9c\x93";  // héllo ✓
    desktop_->setSelectionText(Selection::clipboard, text);
    desktop_->setSelectionText(Selection::primary, "second");
    EXPECT_EQ(textIn(*desktop_, Selection::clipboard), text);

    auto utf8 = xclipOut("clipboard");
    EXPECT_EQ(utf8.exitCode, 0);
    EXPECT_EQ(utf8.out, text);
    EXPECT_EQ(xclipOut("clipboard", "TEXT").out, text);
    EXPECT_EQ(xclipOut("clipboard", "STRING").out, "h\xe9llo ?");  // Latin-1; ✓ has no Latin-1 form
    EXPECT_EQ(xclipOut("primary").out, "second");

    auto targets = xclipOut("clipboard", "TARGETS").out;
    for (const char* t : {"UTF8_STRING", "STRING", "TEXT", "TARGETS", "TIMESTAMP"})
        EXPECT_NE(targets.find(t), std::string::npos) << t << " missing from " << targets;
    EXPECT_NE(xclipOut("clipboard", "image/png").exitCode, 0);
}

TEST_F(X11Desktop, EmptyTextIsTextAndReleasedSelectionHasNone) {
    desktop_->setSelectionText(Selection::clipboard, std::string());
    auto empty = xclipOut("clipboard");
    EXPECT_EQ(empty.exitCode, 0) << empty.err;
    EXPECT_EQ(empty.out, "");
    desktop_->setSelectionText(Selection::clipboard, std::nullopt);
    EXPECT_EQ(textIn(*desktop_, Selection::clipboard), std::nullopt);
    EXPECT_NE(readWithXclip("clipboard").exitCode, 0);
}

TEST_F(X11Desktop, ReadsOtherOwnersFormsAsTheyAre) {
    ownWithXclip("clipboard", "caf\xc3\xa9 \xe4\xb8\xad");  // café 中
    EXPECT_EQ(textIn(*desktop_, Selection::clipboard), "caf\xc3\xa9 \xe4\xb8\xad");
    ownWithXclip("primary", "caf\xe9", "STRING");  // an owner that offers only Latin-1
    EXPECT_EQ(textIn(*desktop_, Selection::primary), "caf\xe9");
    // Releasing something we do not own leaves the other owner alone.
    desktop_->setSelectionText(Selection::primary, std::nullopt);
    EXPECT_EQ(textIn(*desktop_, Selection::primary), "caf\xe9");
}

TEST_F(X11Desktop, LargeTextsTravelInIncrementsBothWays) {
    std::string big;
    for (int i = 0; big.size() < 1'500'000; ++i) big += "line " + std::to_string(i) + " \xc3\xa4\n";
    desktop_->setSelectionText(Selection::clipboard, big);
    auto out = xclipOut("clipboard");
    EXPECT_EQ(out.exitCode, 0);
    EXPECT_TRUE(out.out == big) << "got " << out.out.size() << " of " << big.size() << " bytes";

    std::string other = big + "from xclip";
    ownWithXclip("primary", other);
    auto read = textIn(*desktop_, Selection::primary);
    ASSERT_TRUE(read);
    EXPECT_TRUE(*read == other) << "got " << read->size() << " of " << other.size() << " bytes";
}

TEST_F(X11Desktop, AnOwnerThatNeverAnswersCountsAsNoText) {
    // A second client takes the selection and then never reads its events.
    xcb_connection_t* hung = xcb_connect(xvfb_->display().c_str(), nullptr);
    ASSERT_EQ(xcb_connection_has_error(hung), 0);
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(hung)).data;
    xcb_window_t w = xcb_generate_id(hung);
    xcb_create_window(hung, 0, w, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY, 0, 0, nullptr);
    xcb_set_selection_owner(hung, w, XCB_ATOM_PRIMARY, XCB_CURRENT_TIME);
    std::free(xcb_get_input_focus_reply(hung, xcb_get_input_focus(hung), nullptr));

    EXPECT_EQ(textIn(*desktop_, Selection::primary), std::nullopt);
    // Asked and left alone: the selection is still its owner's.
    auto* owner = xcb_get_selection_owner_reply(hung, xcb_get_selection_owner(hung, XCB_ATOM_PRIMARY), nullptr);
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->owner, w);
    std::free(owner);
    xcb_disconnect(hung);
}

// An owner of CLIPBOARD on a connection of its own that answers every text
// request by INCR and then hands out `count` chunks of `chunk` bytes, one
// each `interval` after the reader takes the previous one, then the end.
class IncrDripper {
public:
    IncrDripper(const std::string& display, std::size_t chunk, int count, std::chrono::milliseconds interval)
        : c_(xcb_connect(display.c_str(), nullptr)) {
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        w_ = xcb_generate_id(c_);
        xcb_create_window(c_, 0, w_, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY, 0, 0, nullptr);
        clipboard_ = atom("CLIPBOARD");
        incr_ = atom("INCR");
        xcb_set_selection_owner(c_, w_, clipboard_, XCB_CURRENT_TIME);
        std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
        thread_ = std::thread([=, this] { run(chunk, count, interval); });
    }
    ~IncrDripper() {
        stop_ = true;
        thread_.join();
        xcb_disconnect(c_);
    }

private:
    xcb_atom_t atom(const char* name) {
        auto* r = xcb_intern_atom_reply(
            c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
        const xcb_atom_t a = r ? r->atom : XCB_NONE;
        std::free(r);
        return a;
    }

    void run(std::size_t chunk, int count, std::chrono::milliseconds interval) {
        const std::string piece(chunk, 'd');
        xcb_window_t requestor = XCB_NONE;
        xcb_atom_t property = XCB_NONE, type = XCB_NONE;
        int sent = 0;
        while (!stop_) {
            xcb_generic_event_t* e = xcb_poll_for_event(c_);
            if (!e) {
                std::this_thread::sleep_for(2ms);
                continue;
            }
            const auto kind = e->response_type & 0x7F;
            if (kind == XCB_SELECTION_REQUEST) {
                const auto* r = reinterpret_cast<xcb_selection_request_event_t*>(e);
                requestor = r->requestor;
                property = r->property;
                type = r->target;
                sent = 0;
                const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
                xcb_change_window_attributes(c_, requestor, XCB_CW_EVENT_MASK, &mask);
                const std::uint32_t size = static_cast<std::uint32_t>(chunk) * static_cast<std::uint32_t>(count);
                xcb_change_property(c_, XCB_PROP_MODE_REPLACE, requestor, property, incr_, 32, 1, &size);
                char buffer[32] = {};
                auto* n = reinterpret_cast<xcb_selection_notify_event_t*>(buffer);
                n->response_type = XCB_SELECTION_NOTIFY;
                n->time = r->time;
                n->requestor = requestor;
                n->selection = r->selection;
                n->target = r->target;
                n->property = property;
                xcb_send_event(c_, 0, requestor, 0, buffer);
            } else if (kind == XCB_PROPERTY_NOTIFY) {
                const auto* p = reinterpret_cast<xcb_property_notify_event_t*>(e);
                if (p->window == requestor && p->atom == property && p->state == XCB_PROPERTY_DELETE &&
                    sent <= count) {
                    if (sent > 0) std::this_thread::sleep_for(interval);
                    const bool last = sent == count;
                    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, requestor, property, type, 8,
                                        last ? 0 : static_cast<std::uint32_t>(chunk), piece.data());
                    ++sent;
                }
            }
            xcb_flush(c_);
            std::free(e);
        }
    }

    xcb_connection_t* c_;
    xcb_window_t w_;
    xcb_atom_t clipboard_, incr_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST_F(X11Desktop, AnIncrTextMustArriveWholeWithinOneLimitAndSize) {
    struct Case {
        std::size_t chunk;
        int count;
        std::chrono::milliseconds interval;
        bool read;
    };
    // Each chunk well within the owner's time for an answer; the whole of the
    // slow one twice the time for a whole selection.
    const int dripped = static_cast<int>(2 * velm::helper::SELECTION_LIMIT / 100ms);
    const Case cases[] = {
        {1000, 5, 10ms, true},          // small and quick: read
        {1000, dripped, 100ms, false},  // each chunk in time, the whole not
        {8u << 20, 5, 0ms, false},      // quick but 40 MiB: too big to keep
    };
    for (const auto& c : cases) {
        IncrDripper owner(xvfb_->display(), c.chunk, c.count, c.interval);
        const auto text = textIn(*desktop_, Selection::clipboard);
        EXPECT_EQ(text.has_value(), c.read) << c.chunk << " x " << c.count;
        if (text) {
            EXPECT_EQ(text->size(), c.chunk * static_cast<std::size_t>(c.count));
        }
    }
}

TEST_F(X11Desktop, AServerThatStopsAnsweringEndsTheCommandWithOneLine) {
    desktop_.reset();
    velm::helper::DESKTOP_LIMITS = {300ms, 300ms};
    // Stopped before the connection (no setup reply) and after it (no replies).
    for (bool stopFirst : {true, false}) {
        SCOPED_TRACE(stopFirst);
        EXPECT_EXIT(
            {
                if (stopFirst) kill(xvfb_->pid(), SIGSTOP);
                auto desktop = velm::helper::openDesktop(velm::helper::desktops::x11::openX11Desktop, "type");
                kill(xvfb_->pid(), SIGSTOP);
                (void)desktop->saveSelection(Selection::clipboard, 1 << 20);
                std::exit(0);
            },
            testing::ExitedWithCode(1), "^type: cannot open display\n$");
        kill(xvfb_->pid(), SIGCONT);
    }
}

TEST_F(X11Desktop, WaitsPassTheirTime) {
    const auto start = std::chrono::steady_clock::now();
    desktop_->wait(30ms);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

// Who read the offered text, and when, against what the paste made of it:
// only the client the paste key went to, reading after the key went down,
// has pasted.
struct PasteCase {
    const char* name;
    std::string text;
    // Before the key goes down, while the desktop serves.
    std::function<void(velm::test::XSession&, FocusedReader&)> before;
    // After the key, while the desktop waits for the paste.
    std::function<void(velm::test::XSession&, FocusedReader&)> after;
    PasteOutcome want;
};

void readsTheText(velm::test::XSession&, FocusedReader& focused) { EXPECT_TRUE(focused.read("CLIPBOARD", "UTF8_STRING")); }
void nothing(velm::test::XSession&, FocusedReader&) {}

std::string largeText() {
    std::string big;
    for (int i = 0; big.size() < 1'000'000; ++i) big += "piece " + std::to_string(i) + "\n";
    return big;
}

const PasteCase PASTE_CASES[] = {
    {"NobodyReads", "t", nothing, nothing, PasteOutcome::unread},
    {"TheFocusedClientReadsIt", "t", nothing, readsTheText, PasteOutcome::pasted},
    {"TheFocusedClientReadsALargeTextInPieces", largeText(), nothing, readsTheText, PasteOutcome::pasted},
    {"TheFocusedClientAsksOnlyForTheTargets", "t", nothing,
     [](auto&, FocusedReader& focused) { EXPECT_TRUE(focused.read("CLIPBOARD", "TARGETS")); }, PasteOutcome::unread},
    {"TheFocusedClientReadItBeforeTheKey", "t", readsTheText, nothing, PasteOutcome::unread},
    // A clipboard manager or any other program reading at that moment.
    {"AnotherClientReadsIt", "t", nothing,
     [](velm::test::XSession& x, FocusedReader&) { EXPECT_EQ(x.readWithXclip("clipboard").out, "t"); },
     PasteOutcome::unread},
    {"AnotherProgramTakesTheClipboard", "t", nothing,
     [](velm::test::XSession& x, FocusedReader&) { x.ownWithXclip("clipboard", "theirs"); }, PasteOutcome::takenOver},
};

class PasteOutcomes : public X11Desktop, public testing::WithParamInterface<PasteCase> {};

TEST_P(PasteOutcomes, OnlyTheFocusedClientReadingAfterTheKeyHasPasted) {
    const PasteCase& c = GetParam();
    FocusedReader focused(xvfb_->display());
    ASSERT_TRUE(focused.ok()) << "the reader did not get the focus";
    desktop_->setSelectionText(Selection::clipboard, c.text);
    serveWhile([&] {
        c.before(*this, focused);
        return Captured{};
    });
    desktop_->pasteKey(true);
    desktop_->pasteKey(false);
    // The reads have all been answered before the outcome is asked for.
    serveWhile([&] {
        c.after(*this, focused);
        return Captured{};
    });
    desktop_->waitForPaste(c.want == PasteOutcome::pasted ? 30s : 100ms);
    EXPECT_EQ(desktop_->pasteOutcome(), c.want);
}

INSTANTIATE_TEST_SUITE_P(Readers, PasteOutcomes, testing::ValuesIn(PASTE_CASES),
                         [](const auto& c) { return std::string(c.param.name); });

TEST_F(X11Desktop, ThePasteWaitEndsOnceTheFocusedClientHasTheWholeText) {
    FocusedReader focused(xvfb_->display());
    ASSERT_TRUE(focused.ok());
    const std::string text = largeText();
    desktop_->setSelectionText(Selection::clipboard, text);
    desktop_->pasteKey(true);
    desktop_->pasteKey(false);
    auto read = std::async(std::launch::async, [&] { return focused.read("CLIPBOARD", "UTF8_STRING"); });
    // Far beyond any test's time: only the paste ends it.
    desktop_->waitForPaste(std::chrono::hours(1));
    EXPECT_EQ(desktop_->pasteOutcome(), PasteOutcome::pasted);
    // The last piece was out before the wait ended; the reader still takes it in.
    while (read.wait_for(0s) != std::future_status::ready) desktop_->wait(5ms);
    const auto got = read.get();
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->bytes == text);
}

TEST_F(X11Desktop, KeptTextsOutliveTheDesktopUntilSomeoneElseTakesThem) {
    desktop_->setSelectionText(Selection::clipboard, "kept clipboard");
    desktop_->setSelectionText(Selection::primary, "kept primary");
    desktop_->persistSelections();
    desktop_.reset();

    EXPECT_EQ(readWithXclip("clipboard").out, "kept clipboard");
    EXPECT_EQ(readWithXclip("primary").out, "kept primary");
    auto keepers = children();
    ASSERT_EQ(keepers.size(), 1u) << "one background owner serves both selections";

    // A second run's keeper replaces the first: they do not pile up.
    desktop_ = velm::helper::desktops::x11::openX11Desktop(REQUEST);
    desktop_->setSelectionText(Selection::clipboard, "newer");
    desktop_->setSelectionText(Selection::primary, "newer too");
    desktop_->persistSelections();
    desktop_.reset();
    EXPECT_EQ(readWithXclip("clipboard").out, "newer");
    EXPECT_TRUE(eventually([&] {
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        auto now = children();
        return now.size() == 1 && now.front() != keepers.front();
    }));

    // Once other programs own both selections, the keeper has nothing left and ends.
    ownWithXclip("clipboard", "x");
    ownWithXclip("primary", "y");
    EXPECT_TRUE(eventually([&] {
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        auto now = children();
        return now.size() == 2;  // just the two xclip owners
    })) << children().size() << " processes";
}

TEST_F(X11Desktop, KeeperEndsWithItsDisplayAndNothingIsKeptWithoutText) {
    desktop_->setSelectionText(Selection::clipboard, "t");
    desktop_->setSelectionText(Selection::clipboard, std::nullopt);
    desktop_->persistSelections();
    EXPECT_TRUE(children().empty()) << "no text, no keeper";

    desktop_->setSelectionText(Selection::primary, "only primary");
    desktop_->persistSelections();
    desktop_.reset();
    EXPECT_EQ(readWithXclip("primary").out, "only primary");
    EXPECT_NE(readWithXclip("clipboard").exitCode, 0);
    EXPECT_EQ(children().size(), 1u);
    // TearDown ends the display and checks that the keeper went with it.
}

}  // namespace

namespace {

xcb_window_t ownerOf(xcb_connection_t* c, const char* name) {
    auto* a = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
                                    nullptr);
    auto* o = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, a ? a->atom : XCB_NONE), nullptr);
    xcb_window_t owner = o ? o->owner : XCB_NONE;
    std::free(a);
    std::free(o);
    return owner;
}

TEST_F(X11Desktop, ARunningClipboardManagerTakesTheClipboardText) {
    pid_t manager = fork();
    ASSERT_GE(manager, 0);
    if (manager == 0) {
        execl(VELM_CLIPBOARD_MANAGER, VELM_CLIPBOARD_MANAGER, nullptr);
        _exit(127);
    }
    ASSERT_TRUE(eventually([&] { return ownerOf(probe_->connection(), "CLIPBOARD_MANAGER") != XCB_NONE; }));

    desktop_->setSelectionText(Selection::clipboard, "managed");
    desktop_->setSelectionText(Selection::primary, "kept by us");
    desktop_->persistSelections();
    desktop_.reset();
    EXPECT_EQ(readWithXclip("clipboard").out, "managed");
    EXPECT_EQ(readWithXclip("primary").out, "kept by us");

    // The manager alone holds the clipboard: without it, nobody does.
    kill(manager, SIGKILL);
    waitpid(manager, nullptr, 0);
    EXPECT_TRUE(eventually([&] { return ownerOf(probe_->connection(), "CLIPBOARD") == XCB_NONE; }));
    EXPECT_EQ(readWithXclip("primary").out, "kept by us");
}

TEST_F(X11Desktop, AnswersAMultipleRequest) {
    desktop_->setSelectionText(Selection::clipboard, "many");
    // A second client asks for UTF8_STRING, an unknown target and STRING in one request.
    auto answer = std::async(std::launch::async, [this] {
        xcb_connection_t* c = xcb_connect(xvfb_->display().c_str(), nullptr);
        auto atom = [&](const char* name) {
            auto* r = xcb_intern_atom_reply(
                c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
            xcb_atom_t a = r->atom;
            std::free(r);
            return a;
        };
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        xcb_window_t w = xcb_generate_id(c);
        xcb_create_window(c, 0, w, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY, 0, 0, nullptr);
        const xcb_atom_t pairs[] = {atom("UTF8_STRING"), atom("P1"), atom("image/png"), atom("P2"),
                                    XCB_ATOM_STRING, atom("P3")};
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, atom("REQ"), atom("ATOM_PAIR"), 32, 6, pairs);
        xcb_convert_selection(c, w, atom("CLIPBOARD"), atom("MULTIPLE"), atom("REQ"), XCB_CURRENT_TIME);
        xcb_flush(c);
        std::vector<std::string> got;
        while (xcb_generic_event_t* e = xcb_wait_for_event(c)) {
            const bool done = (e->response_type & 0x7F) == XCB_SELECTION_NOTIFY;
            std::free(e);
            if (!done) continue;
            auto read = [&](xcb_atom_t p) {
                auto* r = xcb_get_property_reply(c, xcb_get_property(c, 0, w, p, XCB_GET_PROPERTY_TYPE_ANY, 0, 64),
                                                 nullptr);
                std::string v(static_cast<const char*>(xcb_get_property_value(r)),
                              static_cast<std::size_t>(xcb_get_property_value_length(r)));
                std::free(r);
                return v;
            };
            got = {read(pairs[1]), read(pairs[5])};
            auto back = read(atom("REQ"));
            xcb_atom_t replaced[6];
            std::memcpy(replaced, back.data(), std::min(back.size(), sizeof replaced));
            got.push_back(replaced[3] == XCB_NONE ? "refused" : "accepted");
            break;
        }
        xcb_disconnect(c);
        return got;
    });
    while (answer.wait_for(0s) != std::future_status::ready) desktop_->wait(5ms);
    EXPECT_EQ(answer.get(), (std::vector<std::string>{"many", "many", "refused"}));
}

}  // namespace

namespace {

// A client that takes the clipboard and then never reads its events.
class HungOwner {
public:
    explicit HungOwner(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        const xcb_window_t w = xcb_generate_id(c_);
        xcb_create_window(c_, 0, w, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY, 0, 0, nullptr);
        auto* a = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, 9, "CLIPBOARD"), nullptr);
        xcb_set_selection_owner(c_, w, a->atom, XCB_CURRENT_TIME);
        std::free(a);
        std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    }
    ~HungOwner() { xcb_disconnect(c_); }

private:
    xcb_connection_t* c_;
};

// The targets that say something about a selection rather than hold it.
bool describesTheSelection(const std::string& target) {
    for (const char* meta : {"TARGETS", "TIMESTAMP", "MULTIPLE", "SAVE_TARGETS"})
        if (target == meta) return true;
    return false;
}

// What a reader finds on the selection now: every target it lists but those,
// each with the answer it gets.
std::map<std::string, FocusedReader::Answer> everyTarget(FocusedReader& reader, const std::string& selection) {
    std::map<std::string, FocusedReader::Answer> found;
    const auto list = reader.read(selection, "TARGETS");
    if (!list) return found;
    std::vector<xcb_atom_t> atoms(list->bytes.size() / 4);
    std::memcpy(atoms.data(), list->bytes.data(), atoms.size() * 4);
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    for (const xcb_atom_t a : atoms) {
        auto* r = xcb_get_atom_name_reply(c, xcb_get_atom_name(c, a), nullptr);
        if (!r) continue;
        const std::string name(xcb_get_atom_name_name(r), static_cast<std::size_t>(xcb_get_atom_name_name_length(r)));
        std::free(r);
        if (describesTheSelection(name)) continue;
        if (auto answer = reader.read(selection, name)) found[name] = std::move(*answer);
    }
    xcb_disconnect(c);
    return found;
}

std::string noise(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    for (auto& b : bytes) b = static_cast<char>((seed = seed * 1103515245 + 12345) >> 16);
    return bytes;
}

struct CopiedItem {
    std::string type;
    std::string bytes;   // as the customer's program was given them
    std::string served;  // as it serves them, when not the same
};

struct Copied {
    const char* name;
    bool primary;
    std::vector<CopiedItem> items;
};

// Qt serves a colour as four 16-bit items, red, green, blue and alpha.
std::string colour(std::uint16_t r, std::uint16_t g, std::uint16_t b) {
    const std::uint16_t items[] = {r, g, b, 0xffff};
    return {reinterpret_cast<const char*>(items), sizeof items};
}

const Copied COPIED[] = {
    {"AnImageAndHtml", false, {{"image/png", noise(2000, 1), {}}, {"text/html", "<b>gras</b> \xc3\xa9t\xc3\xa9", {}}}},
    // A target in 16-bit items: its format comes back too.
    {"HtmlAndAColourOnPrimary", true,
     {{"text/html", "<i>x</i>", {}}, {"application/x-color", "#ff8000", colour(0xffff, 0x8080, 0)}}},
    // Larger than one request both ways: read and served in pieces.
    {"ALargeImage", false, {{"image/png", noise(3u << 20, 3), {}}}},
};

class EverySavedTarget : public X11Desktop, public testing::WithParamInterface<Copied> {};

TEST_P(EverySavedTarget, ComesBackByteForByteWithItsTypeAndFormatAndOutlivesTheHelper) {
#ifndef VELM_CUSTOMER_CLIPBOARD
    GTEST_SKIP() << "built without Qt: no program to copy several types at once";
#else
    const Copied& c = GetParam();
    const std::string selection = c.primary ? "PRIMARY" : "CLIPBOARD";
    const Selection which = c.primary ? Selection::primary : Selection::clipboard;
    velm::test::TempDir dir;
    std::vector<std::string> argv = {VELM_CUSTOMER_CLIPBOARD, "copy"};
    if (c.primary) argv.push_back("--primary");
    for (std::size_t i = 0; i < c.items.size(); ++i)
        argv.push_back(c.items[i].type + "=" + dir.write("item" + std::to_string(i), c.items[i].bytes));
    const std::string log = dir.path() + "/copy.log";
    auto copier = std::make_unique<velm::test::Background>(
        argv, std::map<std::string, std::optional<std::string>>{{"DISPLAY", xvfb_->display()}, {"QT_QPA_PLATFORM", "xcb"}},
        log);
    ASSERT_TRUE(eventually([&] { return velm::test::readFile(log).find("copied") != std::string::npos; }, 20s));

    FocusedReader reader(xvfb_->display());
    const auto before = everyTarget(reader, selection);
    for (const auto& item : c.items) {
        ASSERT_TRUE(before.count(item.type)) << item.type << " is not on the selection";
        ASSERT_TRUE(before.at(item.type).bytes == (item.served.empty() ? item.bytes : item.served)) << item.type;
    }

    const auto saved = desktop_->saveSelection(which, velm::helper::desktops::SAVED_SELECTIONS_LIMIT);
    ASSERT_TRUE(saved) << saved.error();
    std::set<std::string> savedTypes;
    for (const auto& item : *saved) savedTypes.insert(item.type);
    std::set<std::string> offered;
    for (const auto& [type, answer] : before) offered.insert(type);
    EXPECT_EQ(savedTypes, offered);

    // Borrowed, the customer's program gone, then given back.
    desktop_->setSelectionText(which, "borrowed");
    copier.reset();
    EXPECT_EQ(xclipOut(c.primary ? "primary" : "clipboard").out, "borrowed");
    desktop_->restoreSelection(which, *saved);
    auto after = std::async(std::launch::async, [&] { return everyTarget(reader, selection); });
    while (after.wait_for(0s) != std::future_status::ready) desktop_->wait(5ms);
    const auto back = after.get();
    EXPECT_EQ(back.size(), before.size());
    for (const auto& [type, answer] : before) {
        ASSERT_TRUE(back.count(type)) << type << " did not come back";
        EXPECT_EQ(back.at(type).type, answer.type) << type;
        EXPECT_EQ(back.at(type).format, answer.format) << type;
        EXPECT_TRUE(back.at(type).bytes == answer.bytes) << type;
    }
    // And the same from the keeper once this process has let go.
    desktop_->persistSelections();
    desktop_.reset();
    EXPECT_TRUE(everyTarget(reader, selection) == back);
#endif
}

INSTANTIATE_TEST_SUITE_P(Customers, EverySavedTarget, testing::ValuesIn(COPIED),
                         [](const auto& c) { return std::string(c.param.name); });

// A time limit as the reasons name it.
std::string seconds(std::chrono::milliseconds limit) { return std::to_string(limit.count() / 1000); }

// The selection cannot be borrowed whole: nothing is saved, and the caller
// gets the reason for its one line, naming the limit it went past.
TEST_F(X11Desktop, ASelectionTooLargeOrTooSlowToSaveGivesTheReason) {
    const int dripped = static_cast<int>(2 * velm::helper::SELECTION_LIMIT / 100ms);
    struct Case {
        const char* name;
        std::function<std::shared_ptr<void>()> owner;
        std::size_t budget;
        std::string why;
    };
    const std::string display = xvfb_->display();
    const Case cases[] = {
        {"over the budget", [this] { ownWithXclip("clipboard", std::string(5000, 'x')); return nullptr; }, 4999,
         "the selections hold more than 64 MiB"},
        {"announced in pieces over the budget",
         [&] { return std::make_shared<IncrDripper>(display, 1000, 10, 0ms); }, 5000,
         "the selections hold more than 64 MiB"},
        {"no answer", [&] { return std::make_shared<HungOwner>(display); }, 1u << 20,
         "its owner did not send it within " + seconds(velm::helper::READ_LIMIT) + " s"},
        {"each piece in time, the whole not",
         [&] { return std::make_shared<IncrDripper>(display, 1000, dripped, 100ms); }, 1u << 20,
         "its owner did not send it all within " + seconds(velm::helper::SELECTION_LIMIT) + " s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto owner = c.owner();
        const auto saved = desktop_->saveSelection(Selection::clipboard, c.budget);
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error(), c.why);
    }
}

TEST_F(X11Desktop, PointsOutsideEveryMonitorGoToTheNearestMonitor) {
    // Two monitors side by side, the left one shorter: below it lies no monitor.
    ASSERT_EQ(run({"/usr/bin/xrandr", "--setmonitor", "left", "320/100x240/100+0+0", "screen"}).exitCode, 0);
    ASSERT_EQ(run({"/usr/bin/xrandr", "--setmonitor", "right", "320/100x480/100+320+0", "none"}).exitCode, 0);
    desktop_ = velm::helper::desktops::x11::openX11Desktop(REQUEST);
    struct Case {
        double x, y;
        int wantX, wantY;
    };
    const Case cases[] = {
        {100, 100, 100, 100},   // on the left monitor
        {500, 400, 500, 400},   // on the right one
        {100, 400, 100, 239},   // below the left one: up to its edge
        {300, 300, 320, 300},   // nearer the right one
        {-50, 470, 0, 239},     // off the root, nearest the left one
        {1000, -5, 639, 0},     // off the root, nearest the right one
    };
    for (const auto& c : cases) {
        desktop_->movePointer(c.x, c.y);
        EXPECT_TRUE(eventually([&] { return probe_->pointer() == std::pair{c.wantX, c.wantY}; }))
            << c.x << "," << c.y << " went to " << probe_->pointer().first << "," << probe_->pointer().second;
    }
}

TEST_F(X11Desktop, ReleaseAllLiftsWhatIsStillPressedOnce) {
    desktop_->key(30, true, {Modifier::shift});
    desktop_->mouseButton(MouseButton::left, true, 10, 10);
    desktop_->mouseButton(MouseButton::right, true, 10, 10);
    ASSERT_TRUE(eventually([&] { return probe_->anyKeyDown() && probe_->anyButtonDown(); }));
    desktop_->releaseAll();
    desktop_->releaseAll();
    EXPECT_FALSE(probe_->anyKeyDown());
    EXPECT_FALSE(probe_->anyButtonDown());
    // Four presses, four releases, the last pressed first up; nothing twice.
    auto events = probe_->collect(9, 1s);
    ASSERT_EQ(events.size(), 8u);
    const std::uint8_t types[] = {XCB_KEY_PRESS,   XCB_KEY_PRESS,     XCB_BUTTON_PRESS,   XCB_BUTTON_PRESS,
                                  XCB_KEY_RELEASE, XCB_KEY_RELEASE,   XCB_BUTTON_RELEASE, XCB_BUTTON_RELEASE};
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(events[i].type, types[i]) << i;
    EXPECT_EQ(probe_->keysym(events[4].detail), static_cast<std::uint32_t>('a'));
    EXPECT_EQ(events[6].detail, 3);
}

}  // namespace
