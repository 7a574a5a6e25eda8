// The key table against the reference list, and the Unicode text operations.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "common/utf8.h"
#include "desktops/held_input.h"
#include "keycodes.h"
#include "text.h"

namespace velm::helper {

using desktops::Modifier;
using desktops::Modifiers;
namespace {

// Each name against the Linux code of the key position it names, from a
// reference list kept apart from the code.
TEST(KeyTable, MatchesTheReferenceListOfLinuxCodes) {
    std::ifstream tsv(VELM_KEYS_TSV);
    ASSERT_TRUE(tsv) << VELM_KEYS_TSV;
    std::string line;
    std::getline(tsv, line);
    ASSERT_EQ(line.rfind("name\tmac_code\tevdev_code\t", 0), 0u) << line;

    const KeyTable table = buildKeycodes();
    std::set<std::string> seen;
    while (std::getline(tsv, line)) {
        if (line.empty()) continue;
        std::istringstream fields(line);
        std::string name;
        unsigned mac = 0, linux = 0;
        ASSERT_TRUE(fields >> name >> mac >> linux) << line;
        EXPECT_TRUE(seen.insert(name).second) << "listed twice: " << name;
        const auto entry = table.find(name);
        ASSERT_NE(entry, table.end()) << name;
        EXPECT_EQ(entry->second, linux) << name;
    }
    EXPECT_EQ(seen.size(), 76u);
    EXPECT_EQ(table.size(), 76u);
}

TEST(KeyTable, ModifierKeysGoDownInAFixedOrder) {
    const std::pair<Modifiers, std::vector<std::uint16_t>> cases[] = {
        {{}, {}},
        {{Modifier::command}, {125}},
        {{Modifier::command, Modifier::shift}, {42, 125}},
        {{Modifier::shift, Modifier::command, Modifier::option, Modifier::control}, {29, 56, 42, 125}},
    };
    for (const auto& [modifiers, codes] : cases) EXPECT_EQ(desktops::modifierKeyCodes(modifiers), codes);
}

TEST(Text, LowerCaseMapsUnicodeLetters) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"RIGHT", "right"},
        {"Cmd+Space", "cmd+space"},
        {"F13", "f13"},
        {"\xC3\x80\xC3\x89", "\xC3\xA0\xC3\xA9"},                  // À É
        {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},                  // Σ Α
        {"\xD0\x96", "\xD0\xB6"},                                  // Cyrillic Zhe
        {"\xC4\xB0", "i\xCC\x87"},                                 // I with dot above
        {"\xE2\x84\xAA", "k"},                                     // Kelvin sign
        {"\xEF\xBC\xA1", "\xEF\xBD\x81"},                          // fullwidth A
        {"\xE9\x80\xA3 1+2", "\xE9\x80\xA3 1+2"},                  // no case: unchanged
        {"ABC\xFF", "abc\xEF\xBF\xBD"},                            // a stray byte becomes U+FFFD
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(lowerCase(in), out) << in;
}

TEST(Text, RepairAndCount) {
    EXPECT_EQ(repairedUtf8("a\xE6\x88z"), "a\xEF\xBF\xBD\xEF\xBF\xBDz");
    EXPECT_EQ(graphemeCount(""), 0u);
    EXPECT_EQ(graphemeCount("\xFF\xFE"), 2u);
}

}  // namespace
}  // namespace velm::helper
