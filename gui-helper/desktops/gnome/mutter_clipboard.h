// The clipboard through Mutter's remote desktop API: org.gnome.Mutter.Clipboard
// where Mutter has it (51 on), else the RemoteDesktop session's own clipboard
// methods. Reads every type the owner offers; offers every type it is given
// and serves the requests for them, counting the completed ones.
#pragma once

#include <poll.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"
#include "desktops/desktop.h"
#include "desktops/gnome/mutter_session.h"

namespace velm::helper::desktops::gnome {

class MutterClipboard {
public:
    // Turns the clipboard on for `session`, taking it with `offer` at once
    // when that holds anything.
    static Result<std::unique_ptr<MutterClipboard>> enable(MutterSession& session,
                                                           const SelectionContents& offer = {});
    ~MutterClipboard();
    MutterClipboard(const MutterClipboard&) = delete;
    MutterClipboard& operator=(const MutterClipboard&) = delete;

    // The types the clipboard's owner offers, as Mutter last said; empty
    // when it has none. Only messages already handled count.
    const std::vector<std::string>& ownerTypes() const { return ownerTypes_; }
    // Whether what we offered is still the clipboard.
    bool ours() const { return ours_; }

    // Everything the owner offers, every type, at most `budget` bytes in all.
    Result<SelectionContents> save(std::size_t budget, const std::function<bool()>& stopped);
    // Takes the clipboard with `contents`; with nothing, leaves it with no
    // owner (and nothing for Mutter's clipboard manager to bring back).
    Status offer(SelectionContents contents);

    // Counts completed deliveries from now on only.
    void forgetDeliveries() { delivered_ = false; }
    // A request for what we offer has been answered completely since then.
    bool delivered() const { return delivered_; }

    // The event loop's part: requests Mutter has made are started, writes in
    // progress add their descriptors to `fds` and move on when they are ready.
    void takeRequests();
    bool requested() const { return !requests_.empty(); }
    void addDescriptors(std::vector<pollfd>& fds) const;
    void moveWrites(const std::vector<pollfd>& fds);
    bool writing() const { return !writes_.empty(); }

private:
    struct Api {
        const char* iface;
        const char* enable;
    };
    static const Api CLIPBOARD_API;
    static const Api SESSION_API;

    struct Request {
        std::string type;
        std::uint32_t serial;
    };
    struct Write {
        UniqueFd fd;
        std::uint32_t serial = 0;
        std::shared_ptr<const SelectionContents> contents;
        std::size_t item = 0;
        std::size_t done = 0;
        Clock::time_point deadline;
    };

    explicit MutterClipboard(MutterSession& session) : s_(session) {}
    Result<Done> start(const SelectionContents& offer);
    MessagePtr call(const char* member, const Append& append, std::string& why);
    static int onSignal(sd_bus_message* m, void* self, sd_bus_error*);
    bool setSelection(const std::vector<std::string>& types, std::string& why);
    void takeRequest();
    void finish(Write& w, bool ok);

    MutterSession& s_;
    const Api* api_ = &CLIPBOARD_API;
    sd_bus_slot* slot_ = nullptr;
    std::vector<std::string> ownerTypes_;
    bool ours_ = false;
    std::shared_ptr<const SelectionContents> offered_;
    std::deque<Request> requests_;
    std::vector<Write> writes_;
    bool delivered_ = false;
};

// Descriptors of another connection to be served in the same wait: `add`
// puts them in, `handle` deals with whatever came (called after every wait).
struct OtherEvents {
    std::function<void(std::vector<pollfd>&)> add;
    std::function<void()> handle;
};

// Handles the session's bus, the clipboard's requests and transfers (when
// given) and `other` until `done` holds or `until` passes. False when the bus
// connection failed.
bool serveSession(MutterSession& session, MutterClipboard* clipboard, Clock::time_point until,
                  const std::function<bool()>& done, const OtherEvents* other = nullptr);

// Serves what `clipboard` offers until another program takes the clipboard
// (and what it asked for has been written) or the session ends.
void holdClipboard(MutterSession& session, MutterClipboard& clipboard);

}  // namespace velm::helper::desktops::gnome
