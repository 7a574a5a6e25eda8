// The sandbox the check's end-to-end tests (and the window's) run in: what it
// changes in the view, what it leaves as on the host, and that the host is untouched.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "process.h"
#include "sandbox.h"

namespace velm {
namespace {

namespace fs = std::filesystem;

// Shell conditions that must all hold inside the view; each failing one is named.
test::Captured checkInside(const test::Sandbox& box, const std::vector<std::string>& conditions) {
    std::string script;
    for (const auto& c : conditions) script += "if " + c + "; then :; else echo 'failed: " + c + "'; fi\n";
    test::Launch launch;
    launch.argv = {"/bin/sh", "-c", script};
    return box.run(launch);
}

class SandboxView : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = test::Sandbox::unavailableReason()) GTEST_SKIP() << *why;
    }
};

TEST_F(SandboxView, EditsShowInsideAndNeverOnTheHost) {
    const std::vector<std::string> created = {"/usr/local/velm-a.txt", "/usr/local/bin/velm-b",
                                              "/usr/bin/velm-c", "/usr/share/velm-new/deep/d.txt",
                                              "/Library/Application Support/Velmora/e.json",
                                              test::binDir() + "/velm-f"};
    for (const auto& path : created) ASSERT_FALSE(fs::exists(path)) << path << " exists on the host";
    std::size_t hostEntries = std::distance(fs::directory_iterator("/usr/local/bin"), fs::directory_iterator());

    test::Sandbox box;
    box.put("/usr/local/velm-a.txt", "a")
        .put("/usr/local/bin/velm-b", "#!/bin/sh\necho b\n", 0755)
        .put("/bin/velm-c", "c")  // through the /bin link, when /bin is one
        .put("/usr/share/velm-new/deep/d.txt", "d")
        .put("/Library/Application Support/Velmora/e.json", "{}")
        .put(test::binDir() + "/velm-f", "f")
        .makeDir("/var/velm-empty")
        .hide("/etc/hostname")
        .hide("/etc/velm-not-there");
    test::Captured r = checkInside(box, {
        "[ \"$(cat /usr/local/velm-a.txt)\" = a ]",
        "[ \"$(/usr/local/bin/velm-b)\" = b ]",
        "[ \"$(cat /usr/bin/velm-c)\" = c ]",
        "[ \"$(cat /usr/share/velm-new/deep/d.txt)\" = d ]",
        "[ \"$(cat '/Library/Application Support/Velmora/e.json')\" = '{}' ]",
        "[ \"$(cat " + test::binDir() + "/velm-f)\" = f ] && [ -x " + test::binDir() + "/velm-status ]",
        "[ -d /var/velm-empty ] && [ -z \"$(ls -A /var/velm-empty)\" ]",
        "[ ! -e /etc/hostname ] && [ ! -L /etc/hostname ]",
        "[ -r /etc/passwd ]",  // siblings of a hidden or added entry stay
        "/usr/bin/env true",
        "[ \"$(ls -A /usr/local/bin | wc -l)\" -eq " + std::to_string(hostEntries + 1) + " ]",
        "[ \"$(hostname)\" = velm-sandbox ]",
        "! touch /usr/bin/velm-write 2>/dev/null",  // the view is read-only outside /tmp
        "! touch /usr/local/bin/velm-write 2>/dev/null",
        "! touch /velm-write 2>/dev/null",
        "touch /tmp/velm-write",
    });
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitCode, 0);
    for (const auto& path : created) EXPECT_FALSE(fs::exists(path)) << path << " appeared on the host";
    EXPECT_FALSE(fs::exists("/var/velm-empty"));
    EXPECT_FALSE(fs::exists("/usr/bin/velm-write"));
}

TEST_F(SandboxView, PrivateNetworkWithAddressesAndListener) {
    test::Sandbox box;
    box.addAddress("100.100.7.8/32").addAddress("10.9.8.7/8").listenTcp(22).listenTcp(8022);
    test::Captured r = checkInside(box, {
        // Port 22 (0016) and 8022 (1F56) listening (state 0A) on 127.0.0.1 (0100007F).
        "grep -q ' 0100007F:0016 00000000:0000 0A ' /proc/net/tcp",
        "grep -q ' 0100007F:1F56 00000000:0000 0A ' /proc/net/tcp",
        "ip -4 -o addr show dev lo | grep -q ' 100.100.7.8/32 '",
        "ip -4 -o addr show dev lo | grep -q ' 10.9.8.7/8 '",
        "[ \"$(ip -o link | wc -l)\" -eq 1 ]",  // loopback only
    });
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.exitCode, 0) << r.err;
}

TEST_F(SandboxView, ExitStatusAndArgumentZeroPassThrough) {
    test::Sandbox box;
    test::Launch launch;
    launch.argv = {"/bin/sh", "-c", "echo \"$0\"; exit 7"};
    test::Captured r = box.run(launch, "velm-name");
    EXPECT_EQ(r.out, "velm-name\n");
    EXPECT_EQ(r.exitCode, 7);
    box.listenTcp(2222);  // the program then runs as a child of the sandbox's first process
    r = box.run(launch);
    EXPECT_EQ(r.out, "/bin/sh\n");
    EXPECT_EQ(r.exitCode, 7);
}

}  // namespace
}  // namespace velm
