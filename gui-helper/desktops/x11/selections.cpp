#include "desktops/x11/selections.h"

#include "desktops/selection_types.h"
#include "time_limits.h"

#include <poll.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>

#include "common/xcb.h"
#include "desktops/desktop.h"

namespace velm::helper::desktops::x11 {

namespace {

// A transfer whose requestor stops taking chunks is dropped after this long.
// A list of targets longer than this is no list.
constexpr std::size_t MAX_TARGETS_BYTES = 64 * 1024;

template <class T>
using Reply = XcbReply<T>;

std::string inWords(std::chrono::milliseconds d) {
    const auto ms = d.count();
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
    return std::to_string(ms) + " ms";
}

}  // namespace

void pollUntil(int fd, Clock::time_point until) {
    pollfd pfd{fd, POLLIN, 0};
    if (until == Clock::time_point::max()) {
        ppoll(&pfd, 1, nullptr, nullptr);
        return;
    }
    const auto left = std::max(Clock::duration::zero(), until - Clock::now());
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    const timespec limit{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    ppoll(&pfd, 1, &limit, nullptr);
}

std::string utf8ToLatin1(const std::string& utf8) {
    std::string out;
    for (std::size_t i = 0; i < utf8.size();) {
        auto b = static_cast<unsigned char>(utf8[i]);
        std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
        if (len == 2 && i + 1 < utf8.size() && b <= 0xC3) {
            out.push_back(static_cast<char>(((b & 0x1F) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3F)));
        } else if (len == 1 && b < 0x80) {
            out.push_back(static_cast<char>(b));
        } else {
            out.push_back('?');
        }
        i += std::min(len, utf8.size() - i);
    }
    return out;
}

std::string latin1ToUtf8(const std::string& latin1) {
    std::string out;
    for (char ch : latin1) {
        auto b = static_cast<unsigned char>(ch);
        if (b < 0x80) {
            out.push_back(ch);
        } else {
            out.push_back(static_cast<char>(0xC0 | (b >> 6)));
            out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
        }
    }
    return out;
}

SelectionServer::SelectionServer(xcb_connection_t* connection, xcb_window_t root) : c_(connection) {
    const char* names[] = {"CLIPBOARD",        "UTF8_STRING",   "TEXT",
                           "TARGETS",          "TIMESTAMP",     "MULTIPLE",      "INCR",
                           "ATOM_PAIR",        "CLIPBOARD_MANAGER", "SAVE_TARGETS", "DELETE",
                           "INSERT_SELECTION", "INSERT_PROPERTY", "LENGTH",      "VELM_SELECTION",
                           "VELM_TIME"};
    xcb_intern_atom_cookie_t cookies[std::size(names)];
    for (std::size_t i = 0; i < std::size(names); ++i)
        cookies[i] = xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::strlen(names[i])), names[i]);
    xcb_atom_t atoms[std::size(names)];
    for (std::size_t i = 0; i < std::size(names); ++i) {
        Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(c_, cookies[i], nullptr));
        atoms[i] = r ? r->atom : XCB_NONE;
    }
    xcb_atom_t* next = atoms;
    for (xcb_atom_t* field : {&clipboard_, &utf8_, &text_, &targets_, &timestamp_, &multiple_, &incr_,
                              &atomPair_, &manager_, &saveTargets_, &delete_, &insertSelection_, &insertProperty_,
                              &length_, &readProperty_, &timeProperty_})
        *field = *next++;
    primary_ = XCB_ATOM_PRIMARY;
    string_ = XCB_ATOM_STRING;
    integer_ = XCB_ATOM_INTEGER;

    // Core request limit in bytes, less the ChangeProperty header.
    chunk_ = static_cast<std::size_t>(xcb_get_setup(c_)->maximum_request_length) * 4 - 24;

    window_ = xcb_generate_id(c_);
    const std::uint32_t values[] = {1, XCB_EVENT_MASK_PROPERTY_CHANGE};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, root, -10, -10, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_flush(c_);
}

SelectionServer::~SelectionServer() {
    xcb_destroy_window(c_, window_);
    xcb_flush(c_);
}

xcb_atom_t SelectionServer::atom(const char* name) {
    Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(
        c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr));
    return r ? r->atom : XCB_NONE;
}

std::string SelectionServer::atomName(xcb_atom_t atom) {
    Reply<xcb_get_atom_name_reply_t> r(xcb_get_atom_name_reply(c_, xcb_get_atom_name(c_, atom), nullptr));
    if (!r) return {};
    return {xcb_get_atom_name_name(r.get()), static_cast<std::size_t>(xcb_get_atom_name_name_length(r.get()))};
}

std::vector<std::pair<xcb_atom_t, Forms>> SelectionServer::ownedForms() const {
    std::vector<std::pair<xcb_atom_t, Forms>> out;
    for (const auto& [selection, owned] : owned_) out.emplace_back(selection, owned.forms);
    return out;
}

bool SelectionServer::transferringTo(xcb_window_t requestor) const {
    return std::any_of(transfers_.begin(), transfers_.end(),
                       [&](const auto& entry) { return entry.first.first == requestor; });
}

bool SelectionServer::serve(Clock::time_point until, const std::function<bool()>& done) {
    const int fd = xcb_get_file_descriptor(c_);
    for (;;) {
        while (xcb_generic_event_t* event = xcb_poll_for_event(c_)) {
            handle(event);
            std::free(event);
        }
        expireTransfers();
        if (xcb_connection_has_error(c_)) return false;
        if (done && done()) return true;
        if (Clock::now() >= until) return true;
        xcb_flush(c_);
        Clock::time_point wake = until;
        for (const auto& entry : transfers_) wake = std::min(wake, entry.second.deadline);
        pollUntil(fd, wake);
    }
}

void SelectionServer::handle(const xcb_generic_event_t* event) {
    switch (event->response_type & 0x7F) {
    case XCB_SELECTION_REQUEST:
        answer(*reinterpret_cast<const xcb_selection_request_event_t*>(event));
        break;
    case XCB_SELECTION_CLEAR: {
        const auto* e = reinterpret_cast<const xcb_selection_clear_event_t*>(event);
        if (e->owner == window_) owned_.erase(e->selection);
        break;
    }
    case XCB_SELECTION_NOTIFY: {
        const auto* e = reinterpret_cast<const xcb_selection_notify_event_t*>(event);
        if (e->requestor == window_) notify_ = Notify{e->selection, e->property};
        break;
    }
    case XCB_PROPERTY_NOTIFY: {
        const auto* e = reinterpret_cast<const xcb_property_notify_event_t*>(event);
        if (e->window == window_) {
            if (e->atom == timeProperty_) stamp_ = e->time;
            if (e->atom == readProperty_ && e->state == XCB_PROPERTY_NEW_VALUE) chunkArrived_ = true;
        } else if (e->state == XCB_PROPERTY_DELETE) {
            continueTransfer(e->window, e->atom);
        }
        break;
    }
    default:
        break;  // errors of requests nobody waits for, and events of no interest
    }
}

void SelectionServer::answer(const xcb_selection_request_event_t& request) {
    xcb_atom_t property = request.property == XCB_NONE ? request.target : request.property;
    bool ok = false;
    auto it = owned_.find(request.selection);
    if (it != owned_.end() && (request.time == XCB_CURRENT_TIME || request.time >= it->second.since)) {
        if (request.target == multiple_) {
            if (request.property != XCB_NONE) {
                convertMultiple(request.requestor, property, it->second);
                ok = true;
            }
        } else {
            ok = convert(request.requestor, property, request.target, it->second);
        }
    }
    // SendEvent always carries 32 bytes.
    char buffer[32] = {};
    auto* notify = reinterpret_cast<xcb_selection_notify_event_t*>(buffer);
    notify->response_type = XCB_SELECTION_NOTIFY;
    notify->time = request.time;
    notify->requestor = request.requestor;
    notify->selection = request.selection;
    notify->target = request.target;
    notify->property = ok ? property : XCB_NONE;
    xcb_send_event(c_, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, buffer);
    xcb_flush(c_);
}

bool SelectionServer::convert(xcb_window_t requestor, xcb_atom_t property, xcb_atom_t target, const Owned& owned) {
    if (target == targets_) {
        std::vector<xcb_atom_t> list = {targets_, multiple_, timestamp_};
        for (const Form& form : owned.forms)
            if (std::find(list.begin(), list.end(), form.target) == list.end()) list.push_back(form.target);
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, requestor, property, XCB_ATOM_ATOM, 32,
                            static_cast<std::uint32_t>(list.size()), list.data());
        return true;
    }
    if (target == timestamp_) {
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, requestor, property, integer_, 32, 1, &owned.since);
        return true;
    }
    const auto form = std::find_if(owned.forms.begin(), owned.forms.end(),
                                   [&](const Form& f) { return f.target == target; });
    if (form == owned.forms.end()) return false;
    putData(requestor, property, *form);
    return true;
}

void SelectionServer::convertMultiple(xcb_window_t requestor, xcb_atom_t property, const Owned& owned) {
    PropertyValue pairs;
    if (takeProperty(requestor, property, MAX_TARGETS_BYTES, pairs, false) != Shortfall::none || pairs.format != 32) return;
    std::vector<xcb_atom_t> list(pairs.bytes.size() / 4);
    std::memcpy(list.data(), pairs.bytes.data(), list.size() * 4);
    for (std::size_t i = 0; i + 1 < list.size(); i += 2) {
        bool nested = list[i] == multiple_ || list[i + 1] == XCB_NONE;
        if (nested || !convert(requestor, list[i + 1], list[i], owned)) list[i + 1] = XCB_NONE;
    }
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, requestor, property, atomPair_, 32,
                        static_cast<std::uint32_t>(list.size()), list.data());
}

void SelectionServer::putData(xcb_window_t requestor, xcb_atom_t property, const Form& form) {
    const std::size_t unit = form.format / 8;
    if (form.bytes.size() <= chunk_) {
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, requestor, property, form.type, form.format,
                            static_cast<std::uint32_t>(form.bytes.size() / unit), form.bytes.data());
        deliveries_.push_back(requestor);
        return;
    }
    // Too large for one request: announce the size and hand it out piecewise,
    // one chunk each time the requestor deletes the property.
    const std::uint32_t values[] = {XCB_EVENT_MASK_PROPERTY_CHANGE};
    xcb_change_window_attributes(c_, requestor, XCB_CW_EVENT_MASK, values);
    const auto size = static_cast<std::uint32_t>(std::min<std::size_t>(form.bytes.size(), UINT32_MAX));
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, requestor, property, incr_, 32, 1, &size);
    transfers_[{requestor, property}] =
        Transfer{form.type, form.format, form.bytes, 0, Clock::now() + SELECTION_LIMIT};
}

void SelectionServer::continueTransfer(xcb_window_t requestor, xcb_atom_t property) {
    auto it = transfers_.find({requestor, property});
    if (it == transfers_.end()) return;
    Transfer& t = it->second;
    // Whole items only: chunk_ is a multiple of four.
    const std::size_t n = std::min(chunk_, t.data.size() - t.offset);
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, requestor, property, t.type, t.format,
                        static_cast<std::uint32_t>(n / (t.format / 8)), t.data.data() + t.offset);
    t.offset += n;
    t.deadline = Clock::now() + SELECTION_LIMIT;
    if (n == 0) {
        // The closing empty chunk is out: the requestor has it all.
        deliveries_.push_back(requestor);
        transfers_.erase(it);
    }
    xcb_flush(c_);
}

void SelectionServer::expireTransfers() {
    const auto now = Clock::now();
    std::erase_if(transfers_, [now](const auto& entry) { return entry.second.deadline <= now; });
}

SelectionServer::Shortfall SelectionServer::takeProperty(xcb_window_t window, xcb_atom_t property, std::size_t limit,
                                                         PropertyValue& value, bool remove) {
    value = {};
    std::uint32_t offset = 0;  // in 32-bit units
    for (;;) {
        Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(
            c_, xcb_get_property(c_, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, offset, 1U << 20), nullptr));
        if (!r || r->type == XCB_NONE) return Shortfall::refused;
        value.type = r->type;
        value.format = r->format;
        const auto len = static_cast<std::size_t>(xcb_get_property_value_length(r.get()));  // in bytes
        if (value.bytes.size() + len + r->bytes_after > limit) return Shortfall::tooLarge;
        value.bytes.append(static_cast<const char*>(xcb_get_property_value(r.get())), len);
        if (r->bytes_after == 0) break;
        offset += static_cast<std::uint32_t>(len / 4);
    }
    if (remove) xcb_delete_property(c_, window, property);
    xcb_flush(c_);
    return Shortfall::none;
}

SelectionServer::Shortfall SelectionServer::fetch(xcb_atom_t selection, xcb_atom_t target, std::size_t budget,
                                                  Clock::time_point deadline, std::chrono::milliseconds patience,
                                                  PropertyValue& out) {
    xcb_delete_property(c_, window_, readProperty_);
    xcb_convert_selection(c_, window_, selection, target, readProperty_, XCB_CURRENT_TIME);
    xcb_flush(c_);
    notify_.reset();
    serve(std::min(deadline, Clock::now() + patience), [&] { return notify_ && notify_->selection == selection; });
    if (!notify_ || notify_->selection != selection) return Clock::now() >= deadline ? Shortfall::tooSlow : Shortfall::noAnswer;
    if (notify_->property == XCB_NONE) return Shortfall::refused;
    // What arrived with the answer is the answer itself, not a chunk of it.
    chunkArrived_ = false;
    if (const Shortfall s = takeProperty(window_, readProperty_, budget, out); s != Shortfall::none) return s;
    if (out.type != incr_) return Shortfall::none;
    // The answer announced at least this many bytes, in chunks of the real type.
    if (out.format == 32 && out.bytes.size() >= 4) {
        std::uint32_t announced = 0;
        std::memcpy(&announced, out.bytes.data(), 4);
        if (announced > budget) return Shortfall::tooLarge;
    }
    return readIncr(budget, deadline, patience, out);
}

SelectionServer::Shortfall SelectionServer::readIncr(std::size_t budget, Clock::time_point deadline,
                                                     std::chrono::milliseconds patience, PropertyValue& value) {
    // One deadline and one size for the whole answer: an owner that drips
    // chunks must not keep us reading, nor growing, for ever.
    PropertyValue whole;
    whole.format = 8;
    for (;;) {
        serve(std::min(deadline, Clock::now() + patience), [&] { return chunkArrived_; });
        if (!chunkArrived_) return Clock::now() >= deadline ? Shortfall::tooSlow : Shortfall::noAnswer;
        chunkArrived_ = false;
        PropertyValue chunk;
        const Shortfall s = takeProperty(window_, readProperty_, budget - whole.bytes.size(), chunk);
        if (s == Shortfall::refused) continue;  // already gone again; wait for the next value
        if (s != Shortfall::none) return s;
        if (chunk.bytes.empty()) {
            if (whole.type == XCB_NONE) whole.type = chunk.type;
            value = std::move(whole);
            return Shortfall::none;
        }
        whole.type = chunk.type;
        whole.format = chunk.format;
        whole.bytes += chunk.bytes;
    }
}

bool SelectionServer::describesTheSelection(xcb_atom_t target) const {
    // Targets that describe the selection or act on it rather than hold it.
    for (xcb_atom_t meta : {targets_, timestamp_, multiple_, saveTargets_, delete_, insertSelection_, insertProperty_,
                            length_})
        if (target == meta) return true;
    return target == XCB_NONE;
}

Result<Forms> SelectionServer::readAll(xcb_atom_t selection, std::size_t budget, ReadLimits limits) {
    const auto deadline = Clock::now() + limits.whole;
    Reply<xcb_get_selection_owner_reply_t> owner(
        xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, selection), nullptr));
    if (!owner || owner->owner == XCB_NONE) return Forms{};
    const auto why = [&](Shortfall s) -> Error {
        if (s == Shortfall::tooLarge) return selectionsTooLarge();
        if (s == Shortfall::tooSlow) return Error{"its owner did not send it all within " + inWords(limits.whole)};
        return Error{"its owner did not send it within " + inWords(limits.patience)};
    };
    if (owner->owner == window_) {
        auto it = owned_.find(selection);
        if (it != owned_.end()) {
            std::size_t size = 0;
            for (const Form& form : it->second.forms) size += form.bytes.size();
            if (size > budget) return why(Shortfall::tooLarge);
            return it->second.forms;
        }
    }

    std::vector<xcb_atom_t> targets;
    PropertyValue list;
    const Shortfall listed = fetch(selection, targets_, MAX_TARGETS_BYTES, deadline, limits.patience, list);
    if (listed == Shortfall::none && list.format == 32) {
        targets.resize(list.bytes.size() / 4);
        std::memcpy(targets.data(), list.bytes.data(), targets.size() * 4);
    } else if (listed == Shortfall::noAnswer || listed == Shortfall::tooSlow) {
        return why(listed);
    } else {
        // An owner that cannot list its targets: the text ones everyone has.
        targets = {utf8_, string_};
    }

    Forms forms;
    std::size_t used = 0;
    std::set<xcb_atom_t> asked;
    for (const xcb_atom_t target : targets) {
        if (describesTheSelection(target) || !asked.insert(target).second) continue;
        PropertyValue value;
        const Shortfall s = fetch(selection, target, budget - used, deadline, limits.patience, value);
        if (s == Shortfall::refused) continue;  // listed, but not to be had
        if (s != Shortfall::none) return why(s);
        used += value.bytes.size();
        forms.push_back(Form{target, value.type, value.format, std::move(value.bytes)});
    }
    return forms;
}

xcb_timestamp_t SelectionServer::serverTime() {
    // A zero-length append changes nothing but yields a PropertyNotify stamped with the server's time.
    stamp_.reset();
    xcb_change_property(c_, XCB_PROP_MODE_APPEND, window_, timeProperty_, XCB_ATOM_STRING, 8, 0, nullptr);
    xcb_flush(c_);
    serve(Clock::now() + std::chrono::seconds(1), [&] { return stamp_.has_value(); });
    return stamp_.value_or(XCB_CURRENT_TIME);
}

Result<SelectionContents> SelectionServer::save(xcb_atom_t selection, std::size_t budget) {
    auto forms = readAll(selection, budget);
    if (!forms) return Error{forms.error()};
    SelectionContents contents;
    for (const Form& form : *forms) contents.push_back({atomName(form.target), form.bytes});
    saved_[selection].emplace_back(contents, std::move(*forms));
    return contents;
}

void SelectionServer::restore(xcb_atom_t selection, const SelectionContents& contents) {
    if (contents.empty()) return release(selection);
    // What was saved goes back with the types and formats it came in;
    // anything else as bytes under its target's name.
    for (const auto& [read, forms] : saved_[selection]) {
        if (read == contents) {
            own(selection, forms);
            return;
        }
    }
    Forms forms;
    for (const auto& item : contents) {
        const xcb_atom_t target = atom(item.type.c_str());
        forms.push_back(Form{target, target, 8, item.bytes});
    }
    own(selection, std::move(forms));
}

bool SelectionServer::own(xcb_atom_t selection, const std::string& text) {
    // Every text type, each as X programs expect it: TEXT as UTF8_STRING,
    // STRING in Latin-1; the marks as bytes of their own type.
    Forms forms;
    for (const auto& item : textSelection(text)) {
        const xcb_atom_t target = atom(item.type.c_str());
        if (target == string_) forms.push_back({target, string_, 8, utf8ToLatin1(item.bytes)});
        else if (target == text_) forms.push_back({target, utf8_, 8, item.bytes});
        else forms.push_back({target, target, 8, item.bytes});
    }
    return takeOwnership(selection, std::move(forms));
}

bool SelectionServer::own(xcb_atom_t selection, Forms forms) { return takeOwnership(selection, std::move(forms)); }

bool SelectionServer::takeOwnership(xcb_atom_t selection, Forms forms) {
    const xcb_timestamp_t now = serverTime();
    xcb_set_selection_owner(c_, window_, selection, now);
    Reply<xcb_get_selection_owner_reply_t> owner(
        xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, selection), nullptr));
    if (!owner || owner->owner != window_) {
        owned_.erase(selection);
        return false;
    }
    owned_[selection] = Owned{std::move(forms), now};
    return true;
}

void SelectionServer::release(xcb_atom_t selection) {
    // A SelectionClear may already be waiting: then it is no longer ours to release.
    serve(Clock::now());
    if (!owns(selection)) return;
    xcb_set_selection_owner(c_, XCB_NONE, selection, serverTime());
    owned_.erase(selection);
    xcb_flush(c_);
}

bool SelectionServer::handOverClipboard(std::chrono::milliseconds limit) {
    const auto it = owned_.find(clipboard_);
    if (it == owned_.end()) return false;
    Reply<xcb_get_selection_owner_reply_t> manager(
        xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, manager_), nullptr));
    if (!manager || manager->owner == XCB_NONE) return false;
    std::vector<xcb_atom_t> saved;
    for (const Form& form : it->second.forms) saved.push_back(form.target);
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, readProperty_, XCB_ATOM_ATOM, 32,
                        static_cast<std::uint32_t>(saved.size()), saved.data());
    xcb_convert_selection(c_, window_, manager_, saveTargets_, readProperty_, it->second.since);
    xcb_flush(c_);
    notify_.reset();
    serve(Clock::now() + limit, [&] { return notify_ && notify_->selection == manager_; });
    return notify_ && notify_->selection == manager_ && notify_->property != XCB_NONE;
}

}  // namespace velm::helper::desktops::x11
