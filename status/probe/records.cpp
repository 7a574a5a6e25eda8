/*
 * Converts verdicts to and from their text forms and works out the computer's display name.
 * prettyHostName reads PRETTY_HOSTNAME from a machine-info file and unquotes the value with
 * unquoteValue. computerName prefers that name, then the trimmed output of the hostname program,
 * then "?".
 */
#include "probe/records.h"

#include <fstream>
#include <sstream>

#include "probe/runner.h"

namespace velm {

std::string_view rawValue(Overall overall) {
    switch (overall) {
        case Overall::ok: return "ok";
        case Overall::warn: return "warn";
        case Overall::bad: return "bad";
    }
    // Reached only for a value outside the three enumerators, which then reads as "bad".
    return "bad";
}

std::optional<Overall> overallFromRaw(std::string_view text) {
    for (Overall o : {Overall::ok, Overall::warn, Overall::bad})
        if (text == rawValue(o)) return o;
    return std::nullopt;
}

ComputerNameSource& computerNameSource() {
    // Built on first use. The lambda calls prettyHostName with its default path each time, so the
    // file is read anew on every call.
    static ComputerNameSource source{[] { return prettyHostName(); }};
    return source;
}

namespace {

constexpr std::string_view WHITESPACE = " \t\r\n\v\f";

std::string_view trimmed(std::string_view s) {
    const auto first = s.find_first_not_of(WHITESPACE);
    // An empty or all-blank input gives an empty view.
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(WHITESPACE);
    return s.substr(first, last - first + 1);
}

// The value side of one `KEY=value` line in systemd's environment-file format:
// single quotes keep everything literally, double quotes and bare text honour
// backslash escapes, and unquoted white space around the value is dropped.
std::string unquoteValue(std::string_view raw) {
    std::string value;
    // Example: the trimmed input `'a b' c` gives "a b c". The quoted blank is kept, and the blank
    // before c waits here until c arrives.
    std::string pendingSpace;  // unquoted blanks, kept only when more text follows
    char quote = 0;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (quote == '\'') {
            if (c == '\'') quote = 0;
            else value += c;
        } else if (quote == '"') {
            if (c == '"') {
                quote = 0;
            } else if (c == '\\' && i + 1 < raw.size()) {
                // A backslash takes the next character literally, as in "a\"b" → a"b. A backslash
                // that is the last character is kept as itself, since the branch below adds it.
                value += raw[++i];
            } else {
                value += c;
            }
        } else if (c == '\'' || c == '"') {
            value += pendingSpace;
            pendingSpace.clear();
            quote = c;
        } else if (c == ' ' || c == '\t') {
            // Only space and tab count here; blanks before any text are dropped.
            if (!value.empty()) pendingSpace += c;
        } else {
            value += pendingSpace;
            pendingSpace.clear();
            // Outside quotes, a backslash escapes the next character, and a lone backslash at the
            // very end is dropped.
            if (c == '\\' && i + 1 < raw.size()) value += raw[++i];
            else if (c != '\\') value += c;
        }
    }
    return value;
}

}  // namespace

std::optional<std::string> prettyHostName(const std::string& machineInfoPath) {
    std::ifstream file(machineInfoPath, std::ios::binary);
    if (!file) return std::nullopt;
    std::optional<std::string> found;
    std::string line;
    while (std::getline(file, line)) {
        const std::string_view text = trimmed(line);
        // Lines starting with # or ; are comments.
        if (text.empty() || text.front() == '#' || text.front() == ';') continue;
        const auto eq = text.find('=');
        if (eq == std::string_view::npos) continue;
        if (trimmed(text.substr(0, eq)) != "PRETTY_HOSTNAME") continue;
        // The last assignment wins, as in any environment file.
        found = unquoteValue(trimmed(text.substr(eq + 1)));
    }
    // An empty value, such as PRETTY_HOSTNAME="", counts as unset, so computerName goes on to the
    // hostname program.
    if (found && found->empty()) return std::nullopt;
    return found;
}

std::string computerName(const ComputerNameSource& source) {
    if (source.prettyName) {
        // An empty pretty name also falls through to the hostname program.
        if (auto name = source.prettyName(); name && !name->empty()) return *name;
    }
    // The output is used whatever the exit status, with the default 5-second limit; "?" comes only
    // when the program cannot be started.
    if (auto result = run(source.hostnameProgram, {})) return std::string(trimmed(result->out));
    return "?";
}

}  // namespace velm
