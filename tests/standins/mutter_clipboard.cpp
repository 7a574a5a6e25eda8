// A headless Mutter's clipboard, as a customer's programs see it, over a
// remote desktop session of its own that is never started:
//   velm_test_mutter_clipboard                  prints the clipboard's text
//   velm_test_mutter_clipboard TEXT             copies TEXT
//   velm_test_mutter_clipboard --offer TYPE FILE [TYPE FILE]...
//                                               copies those types and bytes
//   velm_test_mutter_clipboard --types          prints the owner's types, one a line
//   velm_test_mutter_clipboard --read TYPE      prints the bytes of one type
//   velm_test_mutter_clipboard --save DIR       writes the types, one a line, to
//                                               DIR/types and the bytes of the
//                                               n-th to DIR/n
// A copy is served by a process left behind, as a program that copies does,
// until another takes the clipboard; it exits once that process holds it.
// Run as the session's user, whose bus refuses everyone else.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "common/detached.h"
#include "desktops/gnome/mutter_clipboard.h"

namespace {

using velm::helper::desktops::SelectionContents;
using namespace velm::helper::desktops::gnome;

int failed(const std::string& why) {
    std::fprintf(stderr, "mutter_clipboard: %s\n", why.c_str());
    return 1;
}

int copy(const SelectionContents& contents) {
    const bool held = velm::startDetached(
        [&](const std::function<void(bool)>& ready) {
            std::string why;
            auto session = MutterSession::open(MutterSession::Kind::clipboard, why);
            if (!session) return ready(false);
            auto clipboard = MutterClipboard::enable(*session, contents);
            if (!clipboard) return ready(false);
            ready(true);
            holdClipboard(*session, **clipboard);
        },
        std::chrono::seconds(5));
    return held ? 0 : failed("could not take the clipboard");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--types") != 0) {
        SelectionContents text;
        for (const char* type : {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "TEXT", "STRING"})
            text.push_back({type, argv[1]});
        return copy(text);
    }
    if (argc >= 4 && std::strcmp(argv[1], "--offer") == 0) {
        SelectionContents contents;
        for (int i = 2; i + 1 < argc; i += 2) {
            std::ifstream in(argv[i + 1], std::ios::binary);
            if (!in) return failed(std::string("cannot read ") + argv[i + 1]);
            contents.push_back({argv[i], std::string(std::istreambuf_iterator<char>(in), {})});
        }
        return copy(contents);
    }
    std::string why;
    auto session = MutterSession::open(MutterSession::Kind::clipboard, why);
    if (!session) return failed(why);
    auto clipboard = MutterClipboard::enable(*session);
    if (!clipboard) return failed(clipboard.error());
    const auto& types = (*clipboard)->ownerTypes();
    if (argc == 2) {
        for (const auto& t : types) std::printf("%s\n", t.c_str());
        return 0;
    }
    auto saved = (*clipboard)->save(std::size_t{256} << 20, [] { return false; });
    if (!saved) return failed(saved.error());
    if (argc == 3 && std::strcmp(argv[1], "--save") == 0) {
        const std::string dir = argv[2];
        std::string list;
        int n = 0;
        for (const auto& item : *saved) {
            list += item.type + "\n";
            std::ofstream(dir + "/" + std::to_string(n++), std::ios::binary) << item.bytes;
        }
        std::ofstream(dir + "/types", std::ios::binary) << list;
        return 0;
    }
    const std::string wanted = argc == 3 && std::strcmp(argv[1], "--read") == 0 ? argv[2] : "text/plain;charset=utf-8";
    for (const auto& item : *saved) {
        if (item.type == wanted) {
            std::fwrite(item.bytes.data(), 1, item.bytes.size(), stdout);
            return 0;
        }
    }
    return failed("the clipboard has no " + wanted);
}
