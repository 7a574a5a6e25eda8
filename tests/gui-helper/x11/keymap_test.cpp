// The key table against the checked list of names with both codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "keycodes.h"
#include "keymap.h"

namespace {

using velm::helper::x11::evdevCode;

// Checks the key-name table in three ways. Each row of the list at VELM_KEYS_TSV gives a name,
// then its mac code, then its evdev code, and must match a KEY_NAMES entry and what evdevCode
// makes of it. Every code that no name uses must map to no key. modifierEvdevCodes must return its
// codes in one fixed order.
TEST(KeyMap, EveryKeyNameReachesTheListedLinuxCode) {
    std::ifstream tsv(VELM_KEYS_TSV);
    ASSERT_TRUE(tsv) << VELM_KEYS_TSV;
    std::string line;
    // The first line is the column header, so it is skipped.
    std::getline(tsv, line);  // header
    std::set<std::string> seen;
    while (std::getline(tsv, line)) {
        std::istringstream row(line);
        std::string name;
        int mac = -1, evdev = -1;
        // mac and evdev start at -1, so a row that lacks a column does not read as code 0.
        row >> name >> mac >> evdev;
        seen.insert(name);
        auto entry = std::find_if(velm::helper::KEY_NAMES.begin(), velm::helper::KEY_NAMES.end(),
                                  [&](const auto& k) { return k.name == name; });
        // An ASSERT ends the test here, because the lines below dereference entry.
        ASSERT_NE(entry, velm::helper::KEY_NAMES.end()) << name;
        EXPECT_EQ(entry->code, mac) << name;
        EXPECT_EQ(evdevCode(entry->code), evdev) << name;
    }
    // The set counts distinct names, so a repeated row leaves it short of 76. Together with the
    // next loop, this requires the list and KEY_NAMES to hold the same names.
    EXPECT_EQ(seen.size(), 76u);
    for (const auto& k : velm::helper::KEY_NAMES) EXPECT_TRUE(seen.count(std::string(k.name))) << k.name;
}

TEST(KeyMap, CodesNoNameUsesHaveNoKey) {
    std::set<std::uint16_t> used;
    for (const auto& k : velm::helper::KEY_NAMES) used.insert(k.code);
    // The counter is unsigned int because a uint16_t counter would wrap after 0xFFFF, and the loop
    // would never end.
    for (unsigned code = 0; code <= 0xFFFF; ++code) {
        if (!used.count(static_cast<std::uint16_t>(code))) {
            EXPECT_FALSE(evdevCode(static_cast<std::uint16_t>(code))) << code;
        }
    }
}

TEST(KeyMap, ModifiersComeInAFixedOrderAndFnHasNoKey) {
    using velm::helper::x11::modifierEvdevCodes;
    EXPECT_EQ(modifierEvdevCodes(0x1E0000), (std::vector<std::uint16_t>{29, 56, 42, 125}));
    EXPECT_EQ(modifierEvdevCodes(0x800000), std::vector<std::uint16_t>{});
    EXPECT_EQ(modifierEvdevCodes(0x100000 | 0x800000), std::vector<std::uint16_t>{125});
}

}  // namespace
