#include "desktops/gnome/mutter_clipboard.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "time_limits.h"

namespace velm::helper::desktops::gnome {

namespace {

using std::chrono::milliseconds;

// Offered for a moment before the clipboard is left empty: Mutter's clipboard
// manager keeps a copy of each new owner's text or image and brings it back
// once its owner has gone, and an owner with neither makes it drop that copy.
constexpr const char* NOTHING_TYPE = "application/x-velm-nothing";

// Reads an "as" held directly or, as Mutter before 44 sends it, in a struct.
std::vector<std::string> readTypes(sd_bus_message* m) {
    std::vector<std::string> types;
    char type = 0;
    const char* contents = nullptr;
    if (sd_bus_message_peek_type(m, &type, &contents) <= 0 || type != 'v') return types;
    if (sd_bus_message_enter_container(m, 'v', contents) < 0) return types;
    const bool wrapped = contents && contents[0] == '(';
    if (wrapped) sd_bus_message_enter_container(m, 'r', "as");
    char** strv = nullptr;
    if (sd_bus_message_read_strv(m, &strv) >= 0 && strv) {
        for (char** s = strv; *s; ++s) {
            types.emplace_back(*s);
            std::free(*s);
        }
        std::free(strv);
    }
    if (wrapped) sd_bus_message_exit_container(m);
    sd_bus_message_exit_container(m);
    return types;
}

// The options of Enable and SetSelection: the types offered, if any.
int appendTypes(sd_bus_message* m, const std::vector<std::string>& types) {
    if (types.empty()) return sd_bus_message_append(m, "a{sv}", 0);
    std::vector<char*> strv;
    for (const auto& t : types) strv.push_back(const_cast<char*>(t.c_str()));
    strv.push_back(nullptr);
    int r = sd_bus_message_open_container(m, 'a', "{sv}");
    if (r >= 0) r = sd_bus_message_open_container(m, 'e', "sv");
    if (r >= 0) r = sd_bus_message_append(m, "s", "mime-types");
    if (r >= 0) r = sd_bus_message_open_container(m, 'v', "as");
    if (r >= 0) r = sd_bus_message_append_strv(m, strv.data());
    for (int i = 0; i < 3 && r >= 0; ++i) r = sd_bus_message_close_container(m);
    return r;
}

bool unknownMember(const std::string& errorName) {
    return errorName == SD_BUS_ERROR_UNKNOWN_METHOD || errorName == SD_BUS_ERROR_UNKNOWN_INTERFACE ||
           errorName == SD_BUS_ERROR_UNKNOWN_OBJECT;
}

}  // namespace

const MutterClipboard::Api MutterClipboard::CLIPBOARD_API = {"org.gnome.Mutter.Clipboard", "Enable"};
const MutterClipboard::Api MutterClipboard::SESSION_API = {"org.gnome.Mutter.RemoteDesktop.Session",
                                                           "EnableClipboard"};

Result<std::unique_ptr<MutterClipboard>> MutterClipboard::enable(MutterSession& session,
                                                                 const SelectionContents& offer) {
    std::unique_ptr<MutterClipboard> clipboard(new MutterClipboard(session));
    if (auto started = clipboard->start(offer); !started) return Error{started.error()};
    return clipboard;
}

MutterClipboard::~MutterClipboard() { sd_bus_slot_unref(slot_); }

Result<Done> MutterClipboard::start(const SelectionContents& offer) {
    // Both of its signals come before the reply that caused them, so the
    // match must be in place first; made without waiting, it is.
    sd_bus_match_signal_async(s_.bus(), &slot_, REMOTE_NAME, s_.remotePath().c_str(), nullptr, nullptr, onSignal,
                              nullptr, this);
    std::vector<std::string> types;
    for (const auto& item : offer) types.push_back(item.type);
    const Append options = [&](sd_bus_message* m) { return appendTypes(m, types); };
    std::string why, errorName;
    MessagePtr reply = callMethod(s_.bus(), REMOTE_NAME, s_.remotePath().c_str(), api_->iface, api_->enable, options,
                                  why, &errorName);
    if (!reply && unknownMember(errorName)) {
        // Before Mutter 51 only the session itself has a clipboard.
        api_ = &SESSION_API;
        reply = call(api_->enable, options, why);
    }
    if (!reply) return Error{why};
    if (!types.empty()) {
        offered_ = std::make_shared<const SelectionContents>(offer);
        ours_ = true;
    }
    // Take in what Mutter said about the owner on the way.
    if (!s_.dispatch(Clock::now())) return Error{"the session bus connection was lost"};
    return Done{};
}

MessagePtr MutterClipboard::call(const char* member, const Append& append, std::string& why) {
    return callMethod(s_.bus(), REMOTE_NAME, s_.remotePath().c_str(), api_->iface, member, append, why);
}

int MutterClipboard::onSignal(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* self = static_cast<MutterClipboard*>(data);
    // Mutter 51 passes its clipboard's signals on as the session's too.
    const char* iface = sd_bus_message_get_interface(m);
    if (!iface || std::strcmp(iface, self->api_->iface) != 0) return 0;
    if (sd_bus_message_is_signal(m, nullptr, "SelectionTransfer")) {
        const char* type = nullptr;
        std::uint32_t serial = 0;
        if (sd_bus_message_read(m, "su", &type, &serial) >= 0) self->requests_.push_back({type, serial});
    } else if (sd_bus_message_is_signal(m, nullptr, "SelectionOwnerChanged")) {
        std::vector<std::string> types;
        bool ours = false;
        if (sd_bus_message_enter_container(m, 'a', "{sv}") > 0) {
            while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
                const char* key = nullptr;
                sd_bus_message_read(m, "s", &key);
                if (key && std::strcmp(key, "mime-types") == 0) {
                    types = readTypes(m);
                } else if (key && std::strcmp(key, "session-is-owner") == 0) {
                    int b = 0;
                    if (sd_bus_message_read(m, "v", "b", &b) >= 0) ours = b != 0;
                } else {
                    sd_bus_message_skip(m, "v");
                }
                sd_bus_message_exit_container(m);
            }
            sd_bus_message_exit_container(m);
        }
        self->ownerTypes_ = std::move(types);
        self->ours_ = ours && !self->ownerTypes_.empty();
    }
    return 0;
}

Result<SelectionContents> MutterClipboard::save(std::size_t budget, const std::function<bool()>& stopped) {
    // Our own offer is known here; Mutter would ask us for it while we wait for it.
    if (ours_ && offered_) return *offered_;
    SelectionContents saved;
    std::size_t total = 0;
    for (const std::string& type : ownerTypes_) {
        const auto until = Clock::now() + MUTTER_READ_LIMIT;
        MessagePtr reply;
        for (;;) {
            std::string why;
            reply = call("SelectionRead", [&](sd_bus_message* m) { return sd_bus_message_append(m, "s", type.c_str()); },
                         why);
            if (reply || !s_.alive() || Clock::now() >= until - (MUTTER_READ_LIMIT - READ_LIMIT) || stopped()) break;
            // Mutter 43 closes the last read's pipe a turn of its loop before
            // it takes the next: ask again, each answer being that turn.
        }
        if (!s_.alive()) return Error{"the session bus connection was lost"};
        UniqueFd fd = takeDescriptor(reply.get());
        if (!fd) return Error{"its owner did not send it within 1 s"};
        std::string bytes;
        auto patience = Clock::now() + READ_LIMIT;
        for (;;) {
            char buf[65536];
            const ssize_t n = read(fd.get(), buf, sizeof buf);
            if (n > 0) {
                if (total + bytes.size() + static_cast<std::size_t>(n) > budget) return selectionsTooLarge();
                bytes.append(buf, static_cast<std::size_t>(n));
                patience = Clock::now() + READ_LIMIT;
                continue;
            }
            if (n == 0) break;
            if (errno == EINTR) continue;
            const auto wake = std::min(until, patience);
            if (errno != EAGAIN || Clock::now() >= wake || stopped())
                return Error{"its owner did not send it within 1 s"};
            pollfd p{fd.get(), POLLIN, 0};
            const auto left = std::chrono::ceil<milliseconds>(wake - Clock::now());
            poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
        }
        total += bytes.size();
        saved.push_back({type, std::move(bytes)});
    }
    return saved;
}

bool MutterClipboard::setSelection(const std::vector<std::string>& types, std::string& why) {
    return call("SetSelection", [&](sd_bus_message* m) { return appendTypes(m, types); }, why) != nullptr;
}

Status MutterClipboard::offer(SelectionContents contents) {
    std::string why;
    if (contents.empty()) {
        if (!setSelection({NOTHING_TYPE}, why) || !setSelection({}, why)) return Error{why};
        offered_.reset();
        ours_ = false;
        return Done{};
    }
    std::vector<std::string> types;
    for (const auto& item : contents) types.push_back(item.type);
    if (!setSelection(types, why)) return Error{why};
    offered_ = std::make_shared<const SelectionContents>(std::move(contents));
    ours_ = true;
    return Done{};
}

void MutterClipboard::takeRequests() {
    // Answering one call hands the bus over, and more requests may come in then.
    while (!requests_.empty()) {
        takeRequest();
        // Most fit in the pipe at once.
        moveWrites({});
    }
}

void MutterClipboard::takeRequest() {
    const Request request = requests_.front();
    requests_.pop_front();
    std::string why;
    const MessagePtr reply = call("SelectionWrite", [&](sd_bus_message* m) {
        return sd_bus_message_append(m, "u", request.serial);
    }, why);
    Write w;
    w.fd = takeDescriptor(reply.get());
    w.serial = request.serial;
    w.contents = offered_;
    w.deadline = Clock::now() + MUTTER_WRITE_LIMIT;
    const auto* contents = offered_.get();
    const auto item = contents ? std::find_if(contents->begin(), contents->end(),
                                              [&](const auto& i) { return i.type == request.type; })
                               : SelectionContents::const_iterator{};
    if (!w.fd || !contents || item == contents->end()) {
        if (reply) finish(w, false);
        return;
    }
    w.item = static_cast<std::size_t>(item - contents->begin());
    writes_.push_back(std::move(w));
}

void MutterClipboard::addDescriptors(std::vector<pollfd>& fds) const {
    for (const auto& w : writes_) fds.push_back({w.fd.get(), POLLOUT, 0});
}

void MutterClipboard::moveWrites(const std::vector<pollfd>&) {
    for (auto it = writes_.begin(); it != writes_.end();) {
        Write& w = *it;
        const std::string& bytes = (*w.contents)[w.item].bytes;
        bool failed = false;
        while (w.done < bytes.size()) {
            const ssize_t n = write(w.fd.get(), bytes.data() + w.done, bytes.size() - w.done);
            if (n > 0) {
                w.done += static_cast<std::size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                failed = n < 0 && errno != EAGAIN;
                break;
            }
        }
        const bool complete = w.done == bytes.size();
        if (complete || failed || Clock::now() >= w.deadline) {
            finish(w, complete);
            it = writes_.erase(it);
        } else {
            ++it;
        }
    }
}

void MutterClipboard::finish(Write& w, bool ok) {
    w.fd.reset();
    std::string ignored;
    call("SelectionWriteDone", [&](sd_bus_message* m) { return sd_bus_message_append(m, "ub", w.serial, ok ? 1 : 0); },
         ignored);
    if (ok) delivered_ = true;
}

bool serveSession(MutterSession& session, MutterClipboard* clipboard, Clock::time_point until,
                  const std::function<bool()>& done, const OtherEvents* other) {
    sd_bus* bus = session.bus();
    std::vector<pollfd> fds;
    for (;;) {
        int r;
        while ((r = sd_bus_process(bus, nullptr)) > 0) {
        }
        // Mutter gone from the bus (its name left, its session closed) ends
        // the serving as a lost bus does: nothing will ask again.
        if (r < 0 || !session.alive()) return false;
        if (clipboard) clipboard->takeRequests();
        if (other) other->handle();
        if (done && done()) return true;
        // Requests that came in while a write was being finished.
        if (clipboard && clipboard->requested()) continue;
        const auto now = Clock::now();
        if (now >= until) return true;
        const BusWait w = busWait(bus);
        fds.clear();
        fds.push_back({w.fd, w.events, 0});
        if (clipboard) clipboard->addDescriptors(fds);
        if (other) other->add(fds);
        const auto wake = std::min(until, w.until);
        const auto left = std::chrono::ceil<milliseconds>(wake - now).count();
        // A write in progress is looked at again at least every 100 ms for its deadline.
        const int timeout = static_cast<int>(std::clamp<std::int64_t>(left, 0, clipboard && clipboard->writing() ? 100 : 60000));
        if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) return false;
        if (clipboard) clipboard->moveWrites(fds);
    }
}

void holdClipboard(MutterSession& session, MutterClipboard& clipboard) {
    // How long one wait lasts before it looks again.
    constexpr std::chrono::hours IDLE{1};
    const auto held = [&] { return clipboard.ours() || clipboard.writing(); };
    while (session.alive() && held())
        if (!serveSession(session, &clipboard, Clock::now() + IDLE, [&] { return !held(); })) break;
}

}  // namespace velm::helper::desktops::gnome
