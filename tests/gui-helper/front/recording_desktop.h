// A desktop that writes down every call, for what no real peer can observe:
// click states, exact waits and the order of selection changes.
#pragma once

#include <csignal>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#include "desktops/desktop.h"

namespace velm::helper::test {

struct Recording {
    std::vector<std::string> calls;
    // What each selection holds.
    std::optional<std::string> clipboard;
    std::optional<std::string> primary;
    int opened = 0;
    // The wait (counted from 1) during which a SIGTERM arrives; 0 for none.
    int stopDuringWait = 0;
    // What pasteOutcome answers.
    PasteOutcome outcome = PasteOutcome::pasted;
    // When set, every call is also appended to this file as a line, so a
    // death test's parent can read what the dying child did.
    std::string mirror;
    int waits = 0;
    // How long each wait really lasts (ending early at a stop), and the
    // command's time bound once the desktop is open.
    std::chrono::milliseconds realWait{0};
    std::chrono::milliseconds commandLimit{std::chrono::hours(24)};
    // Another program on the desktop (a clipboard manager, the customer),
    // told of each call as it is made; it may change the selections.
    std::function<void(Recording&, const std::string& call)> peer;
};

class RecordingDesktop : public Desktop {
public:
    explicit RecordingDesktop(std::shared_ptr<Recording> log) : log_(std::move(log)) {}

    void movePointer(double x, double y) override {
        add("move " + std::to_string(x) + " " + std::to_string(y));
    }
    void mouseButton(MouseButton button, bool down, double x, double y) override {
        add(std::string(button == MouseButton::left ? "left" : "right") + (down ? " down" : " up") + " @ " +
            std::to_string(x) + " " + std::to_string(y));
    }
    // "key 5 down shift+cmd": the code, then the modifiers in pressing order.
    void key(std::uint16_t code, bool down, Modifiers modifiers) override {
        std::string line = "key " + std::to_string(code) + (down ? " down" : " up");
        const std::pair<Modifier, const char*> names[] = {
            {Modifier::control, "ctrl"}, {Modifier::option, "opt"}, {Modifier::shift, "shift"}, {Modifier::command, "cmd"}};
        char separator = ' ';
        for (const auto& [modifier, name] : names) {
            if (!modifiers.has(modifier)) continue;
            line += separator;
            line += name;
            separator = '+';
        }
        add(line);
    }
    void pasteKey(bool down) override { add(down ? "paste down" : "paste up"); }
    void setSelectionText(Selection which, const std::optional<std::string>& text) override {
        add(text ? "set " + name(which) + " \"" + *text + "\"" : "release " + name(which));
        (which == Selection::clipboard ? log_->clipboard : log_->primary) = text;
    }
    // A selection holds one text here, saved and restored as one type.
    Result<SelectionContents> saveSelection(Selection which, std::size_t budget) override {
        add("read " + name(which));
        const auto& text = which == Selection::clipboard ? log_->clipboard : log_->primary;
        if (!text) return SelectionContents{};
        if (text->size() > budget) return desktops::selectionsTooLarge();
        return SelectionContents{{"text/plain;charset=utf-8", *text}};
    }
    void restoreSelection(Selection which, const SelectionContents& contents) override {
        setSelectionText(which, contents.empty() ? std::nullopt : std::optional(contents.front().bytes));
    }
    void wait(std::chrono::microseconds d) override {
        add("wait " + std::to_string(d.count()) + "us");
        if (++log_->waits == log_->stopDuringWait) STOP_SIGNAL = SIGTERM;
        const auto until = std::chrono::steady_clock::now() + log_->realWait;
        while (!STOP_SIGNAL && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    void waitForPaste(std::chrono::milliseconds limit) override {
        add("waitForPaste " + std::to_string(limit.count()) + "ms");
    }
    PasteOutcome pasteOutcome() override { return log_->outcome; }
    void persistSelections() override { add("persist"); }
    void releaseAll() override { add("release all"); }

private:
    static std::string name(Selection which) { return which == Selection::clipboard ? "clipboard" : "primary"; }
    void add(std::string call) {
        if (!log_->mirror.empty()) std::ofstream(log_->mirror, std::ios::app) << call << '\n';
        log_->calls.push_back(call);
        if (log_->peer) log_->peer(*log_, call);
    }
    std::shared_ptr<Recording> log_;
};

// An opener handing out recorders that share `log`.
inline DesktopOpener recorder(const std::shared_ptr<Recording>& log) {
    return [log](const desktops::DesktopRequest&) -> std::unique_ptr<Desktop> {
        // The command runs inside the test process: its time bound, set from
        // these limits once the desktop is open, must not end the test run.
        DESKTOP_LIMITS.command = log->commandLimit;
        ++log->opened;
        return std::make_unique<RecordingDesktop>(log);
    };
}

}  // namespace velm::helper::test
