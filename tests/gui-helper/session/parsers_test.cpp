// What the session finder reads of the customer's making, and the request
// root hands its customer child: tables of what is taken and what is not.
#include <gtest/gtest.h>

#include "session/customer_child.h"
#include "session/processes.h"
#include "session/session.h"

namespace velm::helper::session {
namespace {

// The table expects every semicolon-separated entry to be a unix entry with exactly one non-empty
// path or abstract key. One unixexec or tcp entry among local ones refuses the whole address, as
// do runtime, tmpdir, an empty path and the empty string.
TEST(BusAddress, OnlyALocalSocketIsTaken) {
    const std::pair<const char*, bool> cases[] = {
        {"unix:path=/run/user/1000/bus", true},
        {"unix:abstract=/tmp/dbus-XYZ,guid=0123456789abcdef", true},
        {"unix:path=/run/user/1000/bus;unix:abstract=/tmp/x", true},
        {"unixexec:path=/home/c/x", false},
        {"unix:path=/run/user/1000/bus;unixexec:path=/home/c/x", false},
        {"tcp:host=example.org,port=4000", false},
        {"unix:runtime=yes", false},
        {"unix:tmpdir=/tmp", false},
        {"unix:path=/a,abstract=/b", false},
        {"unix:path=", false},
        {"unix:", false},
        {"", false},
    };
    for (const auto& [address, local] : cases) EXPECT_EQ(isLocalBusAddress(address), local) << address;
}

// A uid comes back only when the Uid line holds exactly four equal fields. Three or five fields,
// differing real, effective, saved or file-system ids, -1, the largest 32-bit value, or no Uid
// line all give nullopt.
TEST(ProcessStatus, AUserIsOneUidFourTimes) {
    const std::pair<const char*, std::optional<uid_t>> cases[] = {
        {"Name:\tsleep\nUid:\t1000\t1000\t1000\t1000\nGid:\t1000\t1000\t1000\t1000\n", 1000},
        {"Uid:\t0\t0\t0\t0\n", 0},
        // A set-uid program run by the user, and one that changed its file-system id.
        {"Uid:\t1000\t0\t0\t0\n", std::nullopt},
        {"Uid:\t1000\t1000\t1000\t0\n", std::nullopt},
        {"Uid:\t1000\t1000\t1000\n", std::nullopt},
        {"Uid:\t1000\t1000\t1000\t1000\t1000\n", std::nullopt},
        {"Uid:\t-1\t-1\t-1\t-1\n", std::nullopt},
        {"Uid:\t4294967295\t4294967295\t4294967295\t4294967295\n", std::nullopt},
        {"Name:\tx\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [status, uid] : cases) EXPECT_EQ(soleUidIn(status), uid) << status;
}

TEST(ProcessEnvironment, OnlyTheSessionsVariablesAreKept) {
    using namespace std::string_literals;
    // Entries are NUL-separated, and the last has no final NUL. PATH is dropped. XAUTHORITY keeps
    // everything after its first '='. An entry with no '=' or with an empty name is skipped. The
    // first DISPLAY wins over the later :9.
    const auto env = sessionVariablesIn("PATH=/bin\0DISPLAY=:5\0XAUTHORITY=/a=b\0WAYLAND_DISPLAY\0=x\0DISPLAY=:9"s);
    EXPECT_EQ(env, (Environment{{"DISPLAY", ":5"}, {"XAUTHORITY", "/a=b"}}));
}

TEST(CustomerRequest, ComesThroughWholeAndNothingElseIsTaken) {
    Request r;
    r.customer.uid = 1000;
    r.customer.sessionId = "3";
    r.customer.logindType = "wayland";
    r.customer.display = ":0";
    r.customer.waylandSocket = "/run/user/1000/wayland-0";
    r.customer.callerNamed = true;
    // These arguments would break a naive encoding: an empty one, comma and colon, an embedded NUL
    // (hence the explicit length 10) and a newline.
    r.args = {"type", "", "a,b:c", std::string("nul\0inside", 10), "line\nfeed"};
    const std::string bytes = encodeRequest(r);
    const auto back = decodeRequest(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->args, r.args);
    EXPECT_EQ(back->customer.uid, 1000U);
    EXPECT_EQ(back->customer.sessionId, "3");
    EXPECT_EQ(back->customer.logindType, "wayland");
    EXPECT_EQ(back->customer.display, ":0");
    EXPECT_EQ(back->customer.waylandSocket, "/run/user/1000/wayland-0");
    EXPECT_TRUE(back->customer.callerNamed);

    // Cut anywhere, grown, or a count that claims more than is there: no request.
    for (std::size_t n = 0; n < bytes.size(); ++n) EXPECT_FALSE(decodeRequest(bytes.substr(0, n))) << n;
    // Any bytes after a whole request make it invalid, even a field that looks empty.
    EXPECT_FALSE(decodeRequest(bytes + "0:,"));
    std::string more = bytes;
    // Only the first occurrence is replaced, so one count now claims more bytes than follow it.
    more.replace(more.find("1:5,"), 4, "2:99,");
    EXPECT_FALSE(decodeRequest(more));
}

}  // namespace
}  // namespace velm::helper::session
