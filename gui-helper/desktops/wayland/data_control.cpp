/*
 * Reads and offers the clipboard and the primary selection through either data control protocol,
 * driving both with raw opcodes on wl_proxy objects so that one set of dispatchers serves both
 * flavours. DataControl::open picks a flavour, binds its manager and makes a device, whose
 * dispatcher records the compositor's offers in State::offers and each slot's current offer. save
 * sends a receive request for every type of the current offer and reads all the pipes together,
 * under one deadline and one byte budget. offer replaces a slot's source, and sourceEvent answers
 * that source's send events and records its cancellation, which pasted and pasteOutcome then
 * report. All dispatchers point into State, so the destructor destroys every proxy before State
 * goes.
 */
#include "desktops/wayland/data_control.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <map>

#include "common/unique_fd.h"
#include "desktops/selection_types.h"
#include "ext-data-control-v1-client-protocol.h"
#include "time_limits.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"

namespace velm::helper::desktops::wayland {

namespace {

using std::chrono::milliseconds;

// A paste that takes longer than this to read what we send is given up.

// The two flavours differ only in their interfaces' names: requests and
// events have the same numbers and arguments, so one set of handlers serves
// both, told apart by the interfaces they make new objects with.
struct Flavour {
    // These are the interfaces that new objects are made with, so each proxy carries its flavour's
    // names; version is the lowest manager version open accepts and also the exact version it
    // binds.
    const wl_interface* manager;
    const wl_interface* device;
    const wl_interface* source;
    std::uint32_t version;
};
constexpr Flavour EXT{&ext_data_control_manager_v1_interface, &ext_data_control_device_v1_interface,
                      &ext_data_control_source_v1_interface, 1};
// Version 2 brings the primary selection, which `type` needs as much as the clipboard.
constexpr Flavour WLR{&zwlr_data_control_manager_v1_interface, &zwlr_data_control_device_v1_interface,
                      &zwlr_data_control_source_v1_interface, 2};

// Request numbers.
constexpr std::uint32_t CREATE_DATA_SOURCE = EXT_DATA_CONTROL_MANAGER_V1_CREATE_DATA_SOURCE;
constexpr std::uint32_t GET_DATA_DEVICE = EXT_DATA_CONTROL_MANAGER_V1_GET_DATA_DEVICE;
constexpr std::uint32_t MANAGER_DESTROY = EXT_DATA_CONTROL_MANAGER_V1_DESTROY;
constexpr std::uint32_t SET_SELECTION = EXT_DATA_CONTROL_DEVICE_V1_SET_SELECTION;
constexpr std::uint32_t SET_PRIMARY_SELECTION = EXT_DATA_CONTROL_DEVICE_V1_SET_PRIMARY_SELECTION;
constexpr std::uint32_t DEVICE_DESTROY = EXT_DATA_CONTROL_DEVICE_V1_DESTROY;
constexpr std::uint32_t SOURCE_OFFER = EXT_DATA_CONTROL_SOURCE_V1_OFFER;
constexpr std::uint32_t SOURCE_DESTROY = EXT_DATA_CONTROL_SOURCE_V1_DESTROY;
constexpr std::uint32_t RECEIVE = EXT_DATA_CONTROL_OFFER_V1_RECEIVE;
constexpr std::uint32_t OFFER_DESTROY = EXT_DATA_CONTROL_OFFER_V1_DESTROY;
// The build fails if any wlroots request number differs from the ext number used for both
// flavours.
static_assert(CREATE_DATA_SOURCE == ZWLR_DATA_CONTROL_MANAGER_V1_CREATE_DATA_SOURCE &&
              GET_DATA_DEVICE == ZWLR_DATA_CONTROL_MANAGER_V1_GET_DATA_DEVICE &&
              MANAGER_DESTROY == ZWLR_DATA_CONTROL_MANAGER_V1_DESTROY &&
              SET_SELECTION == ZWLR_DATA_CONTROL_DEVICE_V1_SET_SELECTION &&
              SET_PRIMARY_SELECTION == ZWLR_DATA_CONTROL_DEVICE_V1_SET_PRIMARY_SELECTION &&
              DEVICE_DESTROY == ZWLR_DATA_CONTROL_DEVICE_V1_DESTROY && SOURCE_OFFER == ZWLR_DATA_CONTROL_SOURCE_V1_OFFER &&
              SOURCE_DESTROY == ZWLR_DATA_CONTROL_SOURCE_V1_DESTROY && RECEIVE == ZWLR_DATA_CONTROL_OFFER_V1_RECEIVE &&
              OFFER_DESTROY == ZWLR_DATA_CONTROL_OFFER_V1_DESTROY);

// Event numbers: their places in the listeners, which both flavours must share.
constexpr std::uint32_t sameEvent(std::size_t extOffset, std::size_t wlrOffset) {
    // Throwing during constant evaluation makes the constexpr initialiser ill-formed, so a
    // mismatch stops the build instead of reaching run time.
    if (extOffset != wlrOffset) throw "the flavours disagree";
    // A listener is a struct of function pointers in event order, so the offset divided by a
    // pointer's size is the opcode: an offset of 16 with 8-byte pointers gives event 2.
    return static_cast<std::uint32_t>(extOffset / sizeof(void (*)()));
}
constexpr std::uint32_t DATA_OFFER = sameEvent(offsetof(ext_data_control_device_v1_listener, data_offer),
                                               offsetof(zwlr_data_control_device_v1_listener, data_offer));
constexpr std::uint32_t SELECTION = sameEvent(offsetof(ext_data_control_device_v1_listener, selection),
                                              offsetof(zwlr_data_control_device_v1_listener, selection));
constexpr std::uint32_t FINISHED = sameEvent(offsetof(ext_data_control_device_v1_listener, finished),
                                             offsetof(zwlr_data_control_device_v1_listener, finished));
constexpr std::uint32_t PRIMARY_SELECTION =
    sameEvent(offsetof(ext_data_control_device_v1_listener, primary_selection),
              offsetof(zwlr_data_control_device_v1_listener, primary_selection));
// Source and offer events are placed in their own listeners, so their numbers count from 0 within
// those structs.
constexpr std::uint32_t SEND = sameEvent(offsetof(ext_data_control_source_v1_listener, send),
                                         offsetof(zwlr_data_control_source_v1_listener, send));
constexpr std::uint32_t CANCELLED = sameEvent(offsetof(ext_data_control_source_v1_listener, cancelled),
                                              offsetof(zwlr_data_control_source_v1_listener, cancelled));
constexpr std::uint32_t OFFER_TYPE = sameEvent(offsetof(ext_data_control_offer_v1_listener, offer),
                                               offsetof(zwlr_data_control_offer_v1_listener, offer));

wl_proxy* asProxy(void* p) { return static_cast<wl_proxy*>(p); }

// Sends the destructor request, and WL_MARSHAL_FLAG_DESTROY frees the proxy in the same call, so
// `p` must not be used afterwards.
void destroy(wl_proxy* p, std::uint32_t opcode) {
    wl_proxy_marshal_flags(p, opcode, nullptr, wl_proxy_get_version(p), WL_MARSHAL_FLAG_DESTROY);
}

// Writes all of `bytes` to a paste's pipe, giving up at `deadline` or when the reader leaves.
void sendAll(int fd, const std::string& bytes, Clock::time_point deadline) {
    // With the pipe non-blocking, a reader that stops draining it makes write fail with EAGAIN, so
    // the wait below stays bounded by the deadline instead of blocking.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // Any error other than EAGAIN, such as EPIPE once the reader has closed its end, ends the
        // send with whatever was already written.
        if (n < 0 && errno != EAGAIN) return;
        pollfd pfd{fd, POLLOUT, 0};
        // Waits for room in the pipe. A timeout (0) or a poll failure gives up, and a write that
        // returned 0 also lands here.
        if (poll(&pfd, 1, pollMs(deadline)) <= 0) return;
    }
}

// One pipe for save: its read end, reset when the pipe reaches its end, and the bytes read from it
// so far.
struct Reading {
    UniqueFd fd;
    std::string bytes;
};

// Reads every pipe to its end, all at once (an owner may answer them in any
// order). Fails with the words of a failure line.
Result<std::vector<std::string>> readAll(std::vector<Reading>& pipes, std::size_t budget, Clock::time_point deadline,
                                         milliseconds limit) {
    // total counts across every pipe, so `budget` bounds the whole selection and not each type
    // separately.
    std::size_t total = 0;
    std::vector<pollfd> pfds;
    std::vector<Reading*> polled;
    std::vector<char> buffer(65536);
    for (;;) {
        pfds.clear();
        polled.clear();
        // Only pipes not yet at their end are polled, and polled[i] maps pfds[i] back to its
        // Reading.
        for (auto& p : pipes)
            if (p.fd) {
                pfds.push_back({p.fd.get(), POLLIN, 0});
                polled.push_back(&p);
            }
        // Every pipe has reached its end.
        if (pfds.empty()) break;
        // All reads share one deadline: pollMs shrinks on each pass, so many slow pipes together
        // still stop at `deadline`.
        const int ready = poll(pfds.data(), pfds.size(), pollMs(deadline));
        if (ready < 0 && errno == EINTR) continue;
        // A timeout or a poll failure returns words that give the limit in seconds: 1500 ms gives
        // "within 1.5 s".
        if (ready <= 0) {
            char words[64];
            std::snprintf(words, sizeof words, "its owner did not send it within %g s",
                          std::chrono::duration<double>(limit).count());
            return Error{words};
        }
        for (std::size_t i = 0; i < pfds.size(); ++i) {
            // revents covers POLLHUP as well as POLLIN; a hang-up with nothing left makes the read
            // below return 0.
            if (pfds[i].revents == 0) continue;
            Reading& p = *polled[i];
            const ssize_t n = read(p.fd.get(), buffer.data(), buffer.size());
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) {  // the end, or an owner that broke off: what came is what it holds
                p.fd.reset();
                continue;
            }
            total += static_cast<std::size_t>(n);
            // The check comes before the append, so the bytes kept never pass budget: with budget
            // 100 and 60 already read, 50 new bytes make total 110 and fail.
            if (total > budget) return selectionsTooLarge();
            p.bytes.append(buffer.data(), static_cast<std::size_t>(n));
        }
    }
    std::vector<std::string> out;
    // The output keeps the order of `pipes`, which save relies on to pair each result with its
    // type.
    for (auto& p : pipes) out.push_back(std::move(p.bytes));
    return out;
}

// Declared ahead because State::offer installs it as a dispatcher while its body needs State's
// members.
int sourceEvent(const void*, void* target, std::uint32_t opcode, const wl_message*, wl_argument* args);

}  // namespace

// Everything the dispatchers reach through their user data. It must outlive every proxy whose
// dispatcher points at it or at one of its slots.
struct DataControl::State {
    // What we offer as one selection.
    struct Slot {
        // Set by the constructor, so sourceEvent, which only receives the slot, can reach the
        // shared state.
        State* state = nullptr;
        wl_proxy* current = nullptr;  // the compositor's offer of the selection
        wl_proxy* source = nullptr;   // ours, while we hold the selection
        SelectionContents contents;   // what `source` offers
        // Set by a send event that arrives after pasteKeyDown; cleared by pasteKeyDown and by
        // offer.
        bool readAfterPasteKey = false;
        bool cancelled = false;       // taken by another program since offered
    };

    Connection& connection;
    Flavour flavour;
    // Bound once in open and destroyed only by the destructor, or by open when it fails.
    wl_proxy* manager;
    wl_proxy* device = nullptr;
    // Index 0 is the clipboard and index 1 the primary selection, as slot() maps them.
    Slot slots[2];
    // Offers announced by the compositor and the types each carries.
    std::map<wl_proxy*, std::vector<std::string>> offers;
    // Set by pasteKeyDown and cleared by offer, so sends that came before the key, such as a
    // clipboard manager's copy, do not count as a paste.
    bool pasteKeyDown = false;

    State(Connection& c, const Flavour& f, wl_proxy* m) : connection(c), flavour(f), manager(m) {
        for (auto& slot : slots) slot.state = this;
    }
    Slot& slot(Selection which) { return slots[which == Selection::clipboard ? 0 : 1]; }

    // One offer can be named by both selections, so it is freed only once no slot names it. It is
    // erased from offers before it is destroyed, so the destructor's sweep cannot free it a second
    // time.
    void dropOffer(wl_proxy* offer) {
        if (!offer) return;
        for (const auto& s : slots)
            if (s.current == offer) return;
        offers.erase(offer);
        destroy(offer, OFFER_DESTROY);
    }
    void setCurrent(Slot& s, wl_proxy* offer) {
        // The new offer is stored before the old one is dropped, so dropOffer's check no longer
        // finds the old offer in this slot.
        auto* old = std::exchange(s.current, offer);
        if (old != offer) dropOffer(old);
    }
    void dropSource(Slot& s) {
        // Our own source goes together with its contents, so offered() and save stop returning
        // them.
        if (s.source) destroy(s.source, SOURCE_DESTROY);
        s.source = nullptr;
        s.contents.clear();
    }

    // Takes the selection with `contents`, or clears it when there are none.
    void offer(Selection which, SelectionContents contents) {
        // After the device's finished event nothing can be offered.
        if (!device) return;
        auto& s = slot(which);
        wl_proxy* source = nullptr;
        if (!contents.empty()) {
            source = wl_proxy_marshal_flags(manager, CREATE_DATA_SOURCE, flavour.source, wl_proxy_get_version(manager), 0,
                                            nullptr);
            const auto say = [&](const char* type) {
                wl_proxy_marshal_flags(source, SOURCE_OFFER, nullptr, wl_proxy_get_version(source), 0, type);
            };
            for (const auto& item : contents) say(item.type.c_str());
            // The slot is the source's user data, which tells sourceEvent whose contents to send.
            wl_proxy_add_dispatcher(source, sourceEvent, nullptr, &s);
        }
        // A null source clears the selection.
        wl_proxy_marshal_flags(device, which == Selection::clipboard ? SET_SELECTION : SET_PRIMARY_SELECTION, nullptr,
                               wl_proxy_get_version(device), 0, source);
        // The old source is destroyed only after the set_selection naming the new one has been
        // queued.
        dropSource(s);
        s.source = source;
        s.contents = std::move(contents);
        // A fresh offer starts unread and untaken, and a paste key pressed before it no longer
        // counts.
        s.readAfterPasteKey = s.cancelled = false;
        pasteKeyDown = false;
    }

    // The bytes `source` offers under `type`, or nothing.
    const std::string* bytesFor(const Slot& s, const std::string& type) const {
        // The first item of a matching type wins; a type we never offered gets no bytes.
        for (const auto& item : s.contents)
            if (item.type == type) return &item.bytes;
        return nullptr;
    }
};

namespace {

using State = DataControl::State;

// Collects, in order and duplicates included, each type the compositor lists for an offer; save
// removes the duplicates.
int offerEvent(const void*, void* target, std::uint32_t opcode, const wl_message*, wl_argument* args) {
    auto* state = static_cast<State*>(wl_proxy_get_user_data(asProxy(target)));
    if (opcode == OFFER_TYPE) state->offers[asProxy(target)].push_back(args[0].s);
    return 0;
}

int sourceEvent(const void*, void* target, std::uint32_t opcode, const wl_message*, wl_argument* args) {
    auto* slot = static_cast<State::Slot*>(wl_proxy_get_user_data(asProxy(target)));
    if (opcode == SEND) {
        // The pipe is held in a UniqueFd for the handler's scope. The send blocks dispatch until
        // everything is written, the reader leaves, or READ_LIMIT passes.
        const UniqueFd pipe(args[1].h);
        if (const std::string* bytes = slot->state->bytesFor(*slot, args[0].s))
            sendAll(pipe.get(), *bytes, Clock::now() + READ_LIMIT);
        // Counts as the paste even when the type was unknown and nothing was written.
        if (slot->state->pasteKeyDown) slot->readAfterPasteKey = true;
    } else if (opcode == CANCELLED) {
        // Cancelled means another client took the selection. The source is freed, so offered()
        // returns nothing and nothingOffered may become true.
        slot->cancelled = true;
        slot->state->dropSource(*slot);
    }
    return 0;
}

int deviceEvent(const void*, void* target, std::uint32_t opcode, const wl_message*, wl_argument* args) {
    auto* state = static_cast<State*>(wl_proxy_get_user_data(asProxy(target)));
    if (opcode == DATA_OFFER) {
        // Recorded with an empty type list, so the offer is tracked, and freed by the destructor,
        // even if it never names a type.
        auto* offer = reinterpret_cast<wl_proxy*>(args[0].o);
        state->offers[offer];
        wl_proxy_add_dispatcher(offer, offerEvent, nullptr, state);
    } else if (opcode == SELECTION || opcode == PRIMARY_SELECTION) {
        // args[0] is null when the selection was cleared, which drops the previous offer.
        auto& slot = state->slot(opcode == SELECTION ? Selection::clipboard : Selection::primary);
        state->setCurrent(slot, reinterpret_cast<wl_proxy*>(args[0].o));
    } else if (opcode == FINISHED) {
        // The seat went away: nothing more can be read or offered.
        for (auto& s : state->slots) {
            state->setCurrent(s, nullptr);
            state->dropSource(s);
        }
        // device is set to null so that offer() and the destructor leave it alone.
        destroy(state->device, DEVICE_DESTROY);
        state->device = nullptr;
    }
    return 0;
}

}  // namespace

DataControl::DataControl(std::unique_ptr<State> state) : s_(std::move(state)) {}

// Finds a flavour, binds its manager, then makes the device for `seat`. With learnSelections, a
// round trip gathers the selection events the compositor sends for the new device before open
// returns.
std::unique_ptr<DataControl> DataControl::open(Connection& connection, wl_seat* seat, bool learnSelections) {
    if (!seat) return nullptr;
    const Flavour* flavour = nullptr;
    // The outer loop runs over the flavours, so ext is taken whenever it is advertised at version
    // 1 or above, and wlroots only otherwise, at version 2 or above.
    for (const Flavour* f : {&EXT, &WLR})
        for (const auto& g : connection.globals())
            if (!flavour && g.interface == f->manager->name && g.version >= f->version) flavour = f;
    if (!flavour) return nullptr;
    // Bound at exactly flavour->version, since the global found has at least that version.
    auto* manager = asProxy(connection.bind(*flavour->manager, flavour->version));
    auto state = std::make_unique<State>(connection, *flavour, manager);
    // The seat follows the nullptr that stands for the new device's id.
    state->device = wl_proxy_marshal_flags(manager, GET_DATA_DEVICE, flavour->device, wl_proxy_get_version(manager), 0,
                                           nullptr, seat);
    wl_proxy_add_dispatcher(state->device, deviceEvent, nullptr, state.get());
    // A round trip that fails within ANSWER_LIMIT gives no DataControl at all.
    if (learnSelections && !connection.roundtrip(ANSWER_LIMIT)) {
        // Nothing bound may outlive the state its handlers point to.
        destroy(state->device, DEVICE_DESTROY);
        destroy(manager, MANAGER_DESTROY);
        return nullptr;
    }
    return std::unique_ptr<DataControl>(new DataControl(std::move(state)));
}

// The slots are cleared first: that erases their current offers from offers, so the sweep below
// frees only offers no slot held, and none of them twice.
DataControl::~DataControl() {
    for (auto& s : s_->slots) {
        s_->setCurrent(s, nullptr);
        s_->dropSource(s);
    }
    for (const auto& [offer, types] : s_->offers) destroy(offer, OFFER_DESTROY);
    // The device may already be gone after a finished event.
    if (s_->device) destroy(s_->device, DEVICE_DESTROY);
    destroy(s_->manager, MANAGER_DESTROY);
}

Result<SelectionContents> DataControl::save(Selection which, std::size_t budget, milliseconds limit) {
    // The deadline is fixed once, so limit bounds the whole save and not each pipe.
    const auto deadline = Clock::now() + limit;
    // The offers as the compositor last announced them: the ones it sent
    // when we opened (after waiting for our turn at the display), and any
    // newer ones already here.
    if (wl_display_dispatch_pending(s_->connection.display()) < 0) return Error{"the compositor went away"};
    auto& slot = s_->slot(which);
    // Our own selection is answered from memory: readAll never dispatches, so a send event
    // addressed to us would go unanswered until the deadline.
    if (slot.source) return slot.contents;
    // An empty selection is an empty success, not an Error.
    if (!slot.current) return SelectionContents{};
    std::vector<std::string> types;
    // Duplicates are dropped and first positions kept: the types a, b, a give two pipes, one for a
    // and then one for b.
    for (const auto& type : s_->offers[slot.current])
        if (std::find(types.begin(), types.end(), type) == types.end()) types.push_back(type);

    std::vector<Reading> pipes;
    for (const auto& type : types) {
        // One pipe per type, all requested before any is read, because an owner may answer them in
        // any order.
        Pipe pipe = makePipe();
        if (!pipe.read) return Error{"no pipe to read it through"};
        // libwayland sends a duplicate of the write end. A read sees its end only once every copy
        // is closed, the owner's and ours.
        wl_proxy_marshal_flags(slot.current, RECEIVE, nullptr, wl_proxy_get_version(slot.current), 0, type.c_str(),
                               pipe.write.get());
        pipes.push_back({std::move(pipe.read), {}});
    }
    // Without the flush the receive requests could stay in the client's buffer, and no owner would
    // ever write.
    wl_display_flush(s_->connection.display());
    auto read = readAll(pipes, budget, deadline, limit);
    if (!read) return Error{read.error()};
    SelectionContents contents;
    // readAll keeps the order of the pipes, which is the order of `types`.
    for (std::size_t i = 0; i < types.size(); ++i) contents.push_back({types[i], std::move((*read)[i])});
    return contents;
}

void DataControl::offer(Selection which, SelectionContents contents) { s_->offer(which, std::move(contents)); }

void DataControl::offer(Selection which, const std::optional<std::string>& text) {
    // An empty optional becomes empty contents, which offer turns into a cleared selection.
    s_->offer(which, text ? textSelection(*text) : SelectionContents{});
}

std::optional<SelectionContents> DataControl::offered(Selection which) const {
    const auto& slot = s_->slot(which);
    // No source means the selection was never offered, was cleared, or was cancelled by another
    // program.
    if (!slot.source) return std::nullopt;
    return slot.contents;
}

OfferedSelections DataControl::offeredSelections() const {
    OfferedSelections all;
    for (const auto which : {Selection::clipboard, Selection::primary})
        if (auto contents = offered(which)) all.emplace_back(which, std::move(*contents));
    return all;
}

bool DataControl::nothingOffered() const {
    return std::none_of(std::begin(s_->slots), std::end(s_->slots), [](const auto& s) { return s.source; });
}

void DataControl::pasteKeyDown() {
    s_->pasteKeyDown = true;
    // Reads served before the key are forgotten; only sends from now on set readAfterPasteKey.
    for (auto& s : s_->slots) s.readAfterPasteKey = false;
}

bool DataControl::pasted() const {
    return std::any_of(std::begin(s_->slots), std::end(s_->slots), [](const auto& s) { return s.readAfterPasteKey; });
}

PasteOutcome DataControl::pasteOutcome() const {
    // A read counts before a takeover, so a paste followed by another program's copy still reports
    // pasted.
    if (pasted()) return PasteOutcome::pasted;
    if (std::any_of(std::begin(s_->slots), std::end(s_->slots), [](const auto& s) { return s.cancelled; }))
        return PasteOutcome::takenOver;
    return PasteOutcome::unread;
}

void DataControl::waitForPaste(milliseconds limit, const std::function<bool()>& stopped) {
    // dispatchUntil handles events, so send and cancelled events are answered inside this wait.
    // The wait also ends once no selection is ours, since nothing could be pasted after that.
    s_->connection.dispatchUntil([&] { return pasted() || nothingOffered() || stopped(); }, Clock::now() + limit);
}

}  // namespace velm::helper::desktops::wayland
