// The X11 desktop in this process against a real X server and real clients.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <future>
#include <set>
#include <thread>
#include <atomic>

#include "commands.h"
#include "x11_desktop.h"
#include "x_session.h"

namespace {

using namespace std::chrono_literals;
using velm::helper::Desktop;
using velm::helper::Modifier;
using velm::helper::Modifiers;
using velm::helper::MouseButton;
using velm::helper::Selection;
using velm::test::Captured;
using velm::test::InputEvent;

// Core modifier bits as they appear in a key event's state; the chord cases expect option to show
// as Mod1 and command as Mod4.
constexpr std::uint16_t SHIFT_MASK = XCB_MOD_MASK_SHIFT, CONTROL_MASK = XCB_MOD_MASK_CONTROL,
                        ALT_MASK = XCB_MOD_MASK_1, SUPER_MASK = XCB_MOD_MASK_4;

// Each test gets a desktop opened on the fixture's X server; teardown closes it before the server
// goes.
class X11Desktop : public velm::test::XSession {
protected:
    void SetUp() override {
        XSession::SetUp();
        // A skipped or failed base setup must not reach openX11Desktop, since there may be no
        // usable display.
        if (IsSkipped() || HasFatalFailure()) return;
        desktop_ = velm::helper::openX11Desktop();
        // A fatal failure here stops the test before its body, so no test runs with a null
        // desktop_.
        ASSERT_TRUE(desktop_) << "no desktop on " << xvfb_->display();
    }
    void TearDown() override {
        // The desktop is dropped before XSession::TearDown so it closes while its display is still
        // there.
        desktop_.reset();
        XSession::TearDown();
    }

    // Runs a client to its end while this process keeps answering selection requests.
    Captured serveWhile(std::function<Captured()> client) {
        // The client runs on another thread while this one pumps the desktop in 5 ms waits.
        // Without the pumping, nobody would answer the client's selection requests to this
        // process, and the client would stall.
        auto done = std::async(std::launch::async, std::move(client));
        while (done.wait_for(0s) != std::future_status::ready) desktop_->wait(5ms);
        return done.get();
    }
    Captured xclipOut(const std::string& selection, const std::string& target = {}) {
        // selection and target are captured by value because the lambda runs on the async thread.
        return serveWhile([=, this] { return readWithXclip(selection, target); });
    }

    std::unique_ptr<Desktop> desktop_;
};

// Three ways to get no desktop: no DISPLAY at all, a display number nothing listens on, and a
// server started without the XTEST extension. The last is only checked when such a server starts.
// DISPLAY is put back afterwards so later tests see the original value.
TEST(X11DesktopOpen, GivesNothingWithoutAReachableDisplay) {
    const char* saved = std::getenv("DISPLAY");
    std::string keep = saved ? saved : "";
    unsetenv("DISPLAY");
    EXPECT_FALSE(velm::helper::openX11Desktop());
    setenv("DISPLAY", ":64999", 1);
    EXPECT_FALSE(velm::helper::openX11Desktop());
    velm::test::Xvfb noXtest(64, 64, 24, {"-extension", "XTEST"});
    if (noXtest.ok()) {
        setenv("DISPLAY", noXtest.display().c_str(), 1);
        EXPECT_FALSE(velm::helper::openX11Desktop()) << "a server without XTEST cannot be driven";
    }
    if (saved) setenv("DISPLAY", keep.c_str(), 1);
    else unsetenv("DISPLAY");
}

TEST_F(X11Desktop, PointerGoesToTheNearestPixelWithinTheScreen) {
    struct Case {
        double x, y;
        int wantX, wantY;
    };
    // Positions round to the nearest pixel and clamp to the 640x480 screen. 100.4,200.6 gives
    // 100,201; 99.5 rounds up to 100; -5 clamps to 0; 1e12 clamps to 639; 479.5 rounds to 480 and
    // then clamps to 479.
    const Case cases[] = {
        {100.4, 200.6, 100, 201}, {99.5, 0.49, 100, 0},  {-5, 20.5, 0, 21},
        {1e12, -1e12, 639, 0},    {639.6, 479.5, 639, 479}, {320, 240, 320, 240},
    };
    for (const auto& c : cases) {
        desktop_->movePointer(c.x, c.y);
        // eventually polls because the motion reaches the probe's connection asynchronously.
        EXPECT_TRUE(eventually([&] { return probe_->pointer() == std::pair{c.wantX, c.wantY}; }))
            << c.x << "," << c.y << " went to " << probe_->pointer().first << "," << probe_->pointer().second;
    }
}

TEST_F(X11Desktop, ButtonsArriveAtTheGivenPosition) {
    desktop_->mouseButton(MouseButton::left, true, 50, 60, 1);
    desktop_->mouseButton(MouseButton::left, false, 50, 60, 1);
    // 70.7,80.2 rounds to 71,80 as in the pointer test; left and right arrive as X buttons 1 and
    // 3.
    desktop_->mouseButton(MouseButton::right, true, 70.7, 80.2, 1);
    desktop_->mouseButton(MouseButton::right, false, 70.7, 80.2, 1);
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

// Each chord must arrive in order: the modifier presses, the key's press and release, then the
// modifier releases. The key's press must carry exactly the chord's modifier bits, and no key may
// stay down.
TEST_F(X11Desktop, KeyChordsCarryTheirModifiersAndLeaveNothingDown) {
    struct Case {
        std::uint16_t code;
        Modifiers modifiers;
        std::uint32_t keysym;
        std::uint16_t state;  // modifiers the key's own press carries
        // One extra press and one release per modifier of the chord.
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
        // For cmd+shift+4, with 2 modifier keys, that is 2 + 2*2 = 6 events: the key's press at
        // index 2 and its release at index 3.
        const std::size_t total = 2 + 2 * c.modifierKeys;
        auto events = probe_->collect(total, 3s);
        ASSERT_EQ(events.size(), total) << "code " << c.code;
        // Modifiers down, the key down and up, modifiers up.
        const InputEvent& press = events[c.modifierKeys];
        const InputEvent& release = events[c.modifierKeys + 1];
        EXPECT_EQ(press.type, XCB_KEY_PRESS);
        EXPECT_EQ(release.type, XCB_KEY_RELEASE);
        EXPECT_EQ(press.detail, release.detail);
        // The keysym is looked up through the probe's keymap, so the check does not depend on
        // which X keycode the key got.
        EXPECT_EQ(probe_->keysym(press.detail), c.keysym) << "code " << c.code;
        // Only the low byte holds modifier bits; the bits above it carry button state and are
        // masked off.
        EXPECT_EQ(press.state & 0xFF, c.state) << "code " << c.code;
        // Modifier presses come first and their releases last, mirrored around the key.
        for (std::size_t i = 0; i < c.modifierKeys; ++i) {
            EXPECT_EQ(events[i].type, XCB_KEY_PRESS);
            EXPECT_EQ(events[total - 1 - i].type, XCB_KEY_RELEASE);
        }
        EXPECT_FALSE(probe_->anyKeyDown());
    }
}

// X keycodes end at 255, so code 248 must produce nothing at all, not even its command modifier.
// The later shift+a is pressed and never released by the caller.
TEST_F(X11Desktop, CodeBeyondXSendsNothingAndHeldKeysGoUpOnClose) {
    desktop_->key(248, true, {Modifier::command});  // would be X keycode 256
    desktop_->key(248, false, {Modifier::command});
    desktop_->key(30, true, {Modifier::shift});  // shift+a pressed, never released by the caller
    auto events = probe_->collect(2, 3s);
    ASSERT_EQ(events.size(), 2u);
    // Shift being the very first event shows that the 248 chord sent nothing.
    EXPECT_EQ(probe_->keysym(events[0].detail), 0xffe1u);  // Shift_L
    EXPECT_EQ(probe_->keysym(events[1].detail), static_cast<std::uint32_t>('a'));
    // Closing the desktop with shift and a still held must release both keys.
    desktop_.reset();
    EXPECT_TRUE(eventually([&] { return !probe_->anyKeyDown(); }));
}

TEST_F(X11Desktop, PasteKeyIsShiftInsert) {
    desktop_->pasteKey(true);
    desktop_->pasteKey(false);
    auto events = probe_->collect(4, 3s);
    ASSERT_EQ(events.size(), 4u);
    // pasteKey(true) presses Shift then Insert, and Insert's press carries the shift bit;
    // pasteKey(false) releases both, so four events arrive and the last is a release.
    EXPECT_EQ(probe_->keysym(events[0].detail), 0xffe1u);  // Shift_L
    EXPECT_EQ(probe_->keysym(events[1].detail), 0xff63u);  // Insert
    EXPECT_EQ(events[1].state & 0xFF, SHIFT_MASK);
    EXPECT_EQ(events[3].type, XCB_KEY_RELEASE);
    EXPECT_FALSE(probe_->anyKeyDown());
}

TEST_F(X11Desktop, OwnedTextIsServedInEveryTextForm) {
    const std::string text = "h\xc3\xa9llo \xe2\x9c\x93";  // héllo ✓
    // The desktop owns both selections itself, so each read below goes through serveWhile so that
    // it can be answered.
    desktop_->setSelectionText(Selection::clipboard, text);
    desktop_->setSelectionText(Selection::primary, "second");
    EXPECT_EQ(desktop_->selectionText(Selection::clipboard), text);

    auto utf8 = xclipOut("clipboard");
    EXPECT_EQ(utf8.exitCode, 0);
    EXPECT_EQ(utf8.out, text);
    EXPECT_EQ(xclipOut("clipboard", "TEXT").out, text);
    EXPECT_EQ(xclipOut("clipboard", "STRING").out, "h\xe9llo ?");  // Latin-1; ✓ has no Latin-1 form
    EXPECT_EQ(xclipOut("primary").out, "second");

    // xclip prints TARGETS as atom names; each listed form must appear. An unsupported target such
    // as image/png must make xclip fail.
    auto targets = xclipOut("clipboard", "TARGETS").out;
    for (const char* t : {"UTF8_STRING", "STRING", "TEXT", "TARGETS", "TIMESTAMP"})
        EXPECT_NE(targets.find(t), std::string::npos) << t << " missing from " << targets;
    EXPECT_NE(xclipOut("clipboard", "image/png").exitCode, 0);
}

// An empty string is still owned text and reads as an empty success. nullopt gives up ownership,
// after which no text can be read.
TEST_F(X11Desktop, EmptyTextIsTextAndReleasedSelectionHasNone) {
    desktop_->setSelectionText(Selection::clipboard, std::string());
    auto empty = xclipOut("clipboard");
    EXPECT_EQ(empty.exitCode, 0) << empty.err;
    EXPECT_EQ(empty.out, "");
    desktop_->setSelectionText(Selection::clipboard, std::nullopt);
    EXPECT_EQ(desktop_->selectionText(Selection::clipboard), std::nullopt);
    // No serveWhile here: after the release nobody owns the clipboard, so xclip fails without
    // asking this process.
    EXPECT_NE(readWithXclip("clipboard").exitCode, 0);
}

// Here xclip owns the selections and selectionText converts what it gets. From the STRING-only
// owner, the Latin-1 byte e9 comes back as the UTF-8 pair c3 a9.
TEST_F(X11Desktop, ReadsOtherOwnersTextAsUtf8OrLatin1) {
    ownWithXclip("clipboard", "caf\xc3\xa9 \xe4\xb8\xad");  // café 中
    EXPECT_EQ(desktop_->selectionText(Selection::clipboard), "caf\xc3\xa9 \xe4\xb8\xad");
    ownWithXclip("primary", "caf\xe9", "STRING");  // an owner that offers only Latin-1
    EXPECT_EQ(desktop_->selectionText(Selection::primary), "caf\xc3\xa9");
    // Releasing something we do not own leaves the other owner alone.
    desktop_->setSelectionText(Selection::primary, std::nullopt);
    EXPECT_EQ(desktop_->selectionText(Selection::primary), "caf\xc3\xa9");
}

TEST_F(X11Desktop, LargeTextsTravelInIncrementsBothWays) {
    std::string big;
    // The loop stops once the text passes 1,500,000 bytes; every line also carries a two-byte
    // UTF-8 character.
    for (int i = 0; big.size() < 1'500'000; ++i) big += "line " + std::to_string(i) + " \xc3\xa4\n";
    desktop_->setSelectionText(Selection::clipboard, big);
    auto out = xclipOut("clipboard");
    EXPECT_EQ(out.exitCode, 0);
    // EXPECT_TRUE on == rather than EXPECT_EQ keeps a failure from printing megabytes; only the
    // sizes are shown.
    EXPECT_TRUE(out.out == big) << "got " << out.out.size() << " of " << big.size() << " bytes";

    std::string other = big + "from xclip";
    // The same size in the other direction: xclip owns primary and the desktop must read all of
    // it.
    ownWithXclip("primary", other);
    auto read = desktop_->selectionText(Selection::primary);
    ASSERT_TRUE(read);
    EXPECT_TRUE(*read == other) << "got " << read->size() << " of " << other.size() << " bytes";
}

// The hung owner's window is a 1x1 input-only window. selectionText must give up on it with
// nullopt after about 0.9 s, and well before 5 s.
TEST_F(X11Desktop, AnOwnerThatNeverAnswersCountsAsNoText) {
    // A second client takes the selection and then never reads its events.
    xcb_connection_t* hung = xcb_connect(xvfb_->display().c_str(), nullptr);
    ASSERT_EQ(xcb_connection_has_error(hung), 0);
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(hung)).data;
    xcb_window_t w = xcb_generate_id(hung);
    xcb_create_window(hung, 0, w, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY, 0, 0, nullptr);
    xcb_set_selection_owner(hung, w, XCB_ATOM_PRIMARY, XCB_CURRENT_TIME);
    // Waiting for this reply makes sure the server has handled the ownership change before the
    // desktop asks; the reply itself is freed unused.
    std::free(xcb_get_input_focus_reply(hung, xcb_get_input_focus(hung), nullptr));

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(desktop_->selectionText(Selection::primary), std::nullopt);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 5s);
    xcb_disconnect(hung);
}

// An owner of CLIPBOARD on a connection of its own that answers every text
// request by INCR and then hands out `count` chunks of `chunk` bytes, one
// each `interval` after the reader takes the previous one, then the end.
class IncrDripper {
public:
    // Takes CLIPBOARD on a new connection and waits for a round trip, so the ownership is in place
    // before the constructor returns. The event thread starts only after that.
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
    // stop_ ends run's polling loop within about 2 ms; the join comes before the disconnect, so
    // the thread never uses a closed connection.
    ~IncrDripper() {
        stop_ = true;
        thread_.join();
        xcb_disconnect(c_);
    }

private:
    // Interns `name`; XCB_NONE when no reply comes.
    xcb_atom_t atom(const char* name) {
        auto* r = xcb_intern_atom_reply(
            c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
        const xcb_atom_t a = r ? r->atom : XCB_NONE;
        std::free(r);
        return a;
    }

    // Each request is answered with an INCR property holding the total size, and a SelectionNotify
    // is sent to the requestor. PropertyChange is selected on the requestor's window, so each time
    // the reader deletes the property the next chunk is written. With count 5, the deletion of the
    // INCR property sends chunk 1 at once. Each later deletion waits `interval` first. The sixth
    // write has length 0, which ends the transfer. `sent` then reaches 6, and further deletions
    // are ignored.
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
            // The top bit only marks events that came through SendEvent; masking it lets those
            // match as well.
            const auto kind = e->response_type & 0x7F;
            if (kind == XCB_SELECTION_REQUEST) {
                const auto* r = reinterpret_cast<xcb_selection_request_event_t*>(e);
                requestor = r->requestor;
                property = r->property;
                // The chunks carry the requested target as their property type.
                type = r->target;
                // A new request restarts the count, so each reader gets a whole fresh transfer.
                sent = 0;
                const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
                xcb_change_window_attributes(c_, requestor, XCB_CW_EVENT_MASK, &mask);
                // INCR's value is the size to expect, chunk times count; the largest case, 8 MiB
                // times 5 = 41,943,040, fits in 32 bits.
                const std::uint32_t size = static_cast<std::uint32_t>(chunk) * static_cast<std::uint32_t>(count);
                xcb_change_property(c_, XCB_PROP_MODE_REPLACE, requestor, property, incr_, 32, 1, &size);
                // SelectionNotify is sent as a 32-byte event; the zeroed buffer leaves its unused
                // fields at 0.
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
            // Flushed after every event so property writes and the notify reach the server at
            // once.
            xcb_flush(c_);
            std::free(e);
        }
    }

    xcb_connection_t* c_;
    xcb_window_t w_;
    xcb_atom_t clipboard_, incr_;
    // Set by the destructor and read by the thread, hence atomic.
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
    const Case cases[] = {
        {1000, 5, 10ms, true},      // small and quick: read
        {1000, 40, 100ms, false},   // drips for 4 s: each chunk in time, the whole not
        {8u << 20, 5, 0ms, false},  // quick but 40 MiB: too big to keep
    };
    // Each case makes a fresh owner, which takes CLIPBOARD over. Its destructor stops that owner's
    // thread at the end of the iteration, before the next owner starts.
    for (const auto& c : cases) {
        IncrDripper owner(xvfb_->display(), c.chunk, c.count, c.interval);
        const auto text = desktop_->selectionText(Selection::clipboard);
        EXPECT_EQ(text.has_value(), c.read) << c.chunk << " x " << c.count;
        if (text) {
            // A text that is read must be exactly chunk times count bytes, e.g. 1000 x 5 = 5000.
            EXPECT_EQ(text->size(), c.chunk * static_cast<std::size_t>(c.count));
        }
    }
}

TEST_F(X11Desktop, AServerThatStopsAnsweringEndsTheCommandWithOneLine) {
    // The fixture's desktop is closed first, so only the desktop made inside the death-test child
    // talks to the server.
    desktop_.reset();
    // Both limits are cut to 300 ms so a stalled server is given up on quickly.
    velm::helper::DESKTOP_LIMITS = {300ms, 300ms};
    // Stopped before the connection (no setup reply) and after it (no replies).
    for (bool stopFirst : {true, false}) {
        SCOPED_TRACE(stopFirst);
        // Each case runs in a death-test child. Whether the server is stopped before or after the
        // open, the command must end with exit code 1 and exactly one line on stderr.
        EXPECT_EXIT(
            {
                if (stopFirst) kill(xvfb_->pid(), SIGSTOP);
                auto desktop = velm::helper::openDesktop(velm::helper::openX11Desktop, "type");
                kill(xvfb_->pid(), SIGSTOP);
                desktop->selectionText(Selection::clipboard);
                std::exit(0);
            },
            testing::ExitedWithCode(1), "^type: cannot open display\n$");
        // The server is resumed after each case so the next case and the fixture's teardown find
        // it running.
        kill(xvfb_->pid(), SIGCONT);
    }
}

TEST_F(X11Desktop, WaitsPassTheirTimeAndPasteWaitEndsWhenTheTextIsFetched) {
    auto start = std::chrono::steady_clock::now();
    desktop_->wait(30ms);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);

    desktop_->setSelectionText(Selection::clipboard, "fetched");
    start = std::chrono::steady_clock::now();
    desktop_->waitForPaste(200ms);  // nobody asks
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);

    // A program that asks only for the targets has not pasted yet.
    auto late = std::async(std::launch::async, [this] {
        // The child asks for TARGETS at once, sleeps 0.3 s and only then fetches the text.
        // waitForPaste must keep waiting past the TARGETS request and end at the real fetch: at
        // least 250 ms, and far below its 20 s limit.
        return run({"/bin/sh", "-c", "xclip -o -selection clipboard -t TARGETS >/dev/null; sleep 0.3; "
                                     "xclip -o -selection clipboard"});
    });
    desktop_->pasteKey(true);
    desktop_->pasteKey(false);
    start = std::chrono::steady_clock::now();
    // No other thread pumps the desktop, so the child's requests are answered from inside this
    // wait.
    desktop_->waitForPaste(20s);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 250ms);
    EXPECT_LT(waited, 10s);
    EXPECT_EQ(late.get().out, "fetched");
}

// persistSelections hands both texts to one background child process, which goes on serving them
// after the desktop is gone.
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
    desktop_ = velm::helper::openX11Desktop();
    desktop_->setSelectionText(Selection::clipboard, "newer");
    desktop_->setSelectionText(Selection::primary, "newer too");
    desktop_->persistSelections();
    desktop_.reset();
    EXPECT_EQ(readWithXclip("clipboard").out, "newer");
    EXPECT_TRUE(eventually([&] {
        // Ended children are reaped before each count, so the replaced keeper drops out once it
        // has exited.
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        auto now = children();
        // Exactly one keeper, and it must not be the first one's pid.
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

// Setting the clipboard and then clearing it leaves nothing to keep, so no keeper starts. With
// only primary set, one keeper serves primary and the clipboard stays unowned.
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

// Interns `name` and asks who owns that selection; a missing reply at either step gives XCB_NONE.
xcb_window_t ownerOf(xcb_connection_t* c, const char* name) {
    auto* a = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
                                    nullptr);
    auto* o = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, a ? a->atom : XCB_NONE), nullptr);
    xcb_window_t owner = o ? o->owner : XCB_NONE;
    std::free(a);
    std::free(o);
    return owner;
}

// The manager program comes from the VELM_CLIPBOARD_MANAGER path. The test waits until it owns
// CLIPBOARD_MANAGER so its presence is visible when the desktop persists. Then the clipboard text
// must go to the manager, while primary stays with this process's keeper.
TEST_F(X11Desktop, ARunningClipboardManagerTakesTheClipboardText) {
    pid_t manager = fork();
    ASSERT_GE(manager, 0);
    if (manager == 0) {
        execl(VELM_CLIPBOARD_MANAGER, VELM_CLIPBOARD_MANAGER, nullptr);
        // 127 when exec fails, so the child never runs on as a copy of the test.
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
    // With the manager gone, CLIPBOARD ends up unowned, which shows no keeper of ours held it;
    // primary is still served.
    EXPECT_TRUE(eventually([&] { return ownerOf(probe_->connection(), "CLIPBOARD") == XCB_NONE; }));
    EXPECT_EQ(readWithXclip("primary").out, "kept by us");
}

// A MULTIPLE request lists (target, property) pairs in the REQ property. The owner converts each
// pair into its property and, for any pair it refuses, replaces the property half with None. So
// the image/png pair should read back with None at atom index 3.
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
        // Events other than SelectionNotify are skipped; the loop ends at the first notify, or
        // when the connection fails and no event comes.
        while (xcb_generic_event_t* e = xcb_wait_for_event(c)) {
            const bool done = (e->response_type & 0x7F) == XCB_SELECTION_NOTIFY;
            std::free(e);
            if (!done) continue;
            auto read = [&](xcb_atom_t p) {
                // Reads up to 64 32-bit units, 256 bytes, which is more than these short values
                // need.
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
            // At most the 6 atoms that were asked for are copied; atom index 3 is the property
            // half of the image/png pair.
            std::memcpy(replaced, back.data(), std::min(back.size(), sizeof replaced));
            got.push_back(replaced[3] == XCB_NONE ? "refused" : "accepted");
            break;
        }
        xcb_disconnect(c);
        return got;
    });
    while (answer.wait_for(0s) != std::future_status::ready) desktop_->wait(5ms);
    // Both text pairs receive "many", and the pair with the unknown target is refused.
    EXPECT_EQ(answer.get(), (std::vector<std::string>{"many", "many", "refused"}));
}

}  // namespace
