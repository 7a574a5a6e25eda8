/*
 * Tests the TCP reachability probe and the lookup of an interface address in a fixed range.
 * LocalSocket supplies a loopback socket on a kernel-chosen port, which each test turns into a
 * listener, a refusing bound port, or a target with a full accept queue. Steady-clock timings
 * check that the probe answers at once or stops at its limit. Each interface case runs in a fresh
 * network namespace built from `ip` commands, and the test is skipped when no namespace can be
 * made.
 */
#include "probe/network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <vector>

#include "netns.h"
#include "probe_support.h"

namespace velm {
namespace {

using namespace std::chrono_literals;
using test::inFreshNetworkNamespace;
using test::loopbackAddress;
using test::secondsSince;

// A TCP socket on 127.0.0.1 with a port of the kernel's choosing.
class LocalSocket {
public:
    // Binding to port 0 lets the kernel pick a free port, which getsockname then reports back; a
    // failed socket call ends in the same throw.
    LocalSocket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("cannot bind a local socket");
        port_ = ntohs(address.sin_port);
    }
    ~LocalSocket() { ::close(fd_); }
    LocalSocket(const LocalSocket&) = delete;
    LocalSocket& operator=(const LocalSocket&) = delete;

    int fd() const { return fd_; }
    std::uint16_t port() const { return port_; }

private:
    int fd_;
    std::uint16_t port_ = 0;
};

TEST(TcpOpenTest, ListeningPortIsOpenAndTheConnectionIsClosedWithoutData) {
    LocalSocket listener;
    ASSERT_EQ(::listen(listener.fd(), 4), 0);

    EXPECT_TRUE(tcpOpen("127.0.0.1", listener.port()));

    const int accepted = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);
    char byte = 0;
    // read returns 0 only at end of stream, so this passes only if the probe closed its connection
    // without writing a byte.
    EXPECT_EQ(::read(accepted, &byte, 1), 0) << "the probe sent data or left the connection open";
    ::close(accepted);
}

TEST(TcpOpenTest, ClosedPortIsRefusedWellBeforeTheLimit) {
    // Bound but not listening: the kernel refuses connections to it, and no one else can take the port meanwhile.
    LocalSocket bound;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(tcpOpen("127.0.0.1", bound.port(), 5000ms));
    // On loopback a refusal comes back at once, so taking 2 s of a 5 s limit would mean the probe
    // waited instead of seeing the refusal.
    EXPECT_LT(secondsSince(start), 2.0);
}

TEST(TcpOpenTest, HostTextsOtherThanDottedIPv4AreFalseAtOnce) {
    LocalSocket listener;
    ASSERT_EQ(::listen(listener.fd(), 4), 0);
    // Names, stray spaces, IPv6, an out-of-range octet and the short and hex forms that looser
    // parsers accept are all refused without an attempt to connect.
    for (const char* host : {"localhost", "", "127.0.0.1 ", "127.0.0.256", "::1", "127.1", "0x7f.0.0.1"}) {
        SCOPED_TRACE(host);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(tcpOpen(host, listener.port(), 5000ms));
        EXPECT_LT(secondsSince(start), 1.0);
    }
}

TEST(TcpOpenTest, UnansweredConnectionIsFalseAfterTheLimit) {
    // A listener whose accept queue is full drops new handshakes, so the connection
    // neither completes nor fails: the probe must give up at its limit.
    LocalSocket listener;
    ASSERT_EQ(::listen(listener.fd(), 0), 0);
    // A deque because LocalSocket can be neither copied nor moved, and emplace_back on a deque
    // never relocates the elements already in it.
    std::deque<LocalSocket> fillers;
    // Eight nonblocking connects against a backlog of 0 fill the accept queue; their results are
    // not checked, since they are left in progress.
    for (int i = 0; i < 8; ++i) {
        auto& filler = fillers.emplace_back();
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(listener.port());
        ::fcntl(filler.fd(), F_SETFL, O_NONBLOCK);
        ::connect(filler.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    }

    constexpr auto limit = 300ms;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(tcpOpen("127.0.0.1", listener.port(), limit));
    const double took = secondsSince(start);
    // With a 300 ms limit the probe must take at least 270 ms, which catches an early give-up, and
    // under 2 s, which catches an unbounded wait.
    EXPECT_GE(took, 0.9 * std::chrono::duration<double>(limit).count());
    EXPECT_LT(took, 2.0);
}

struct InterfaceCase {
    const char* name;
    std::vector<std::vector<std::string>> ipCommands;
    std::optional<std::string> expected;
};

// Runs in a network namespace of its own, with real interface addresses.
TEST(TailscaleInterfaceIPTest, FindsTheFirstAddressInTheMaintenanceRange) {
    // The veth pair is created but never set up, so its velm0 end is still down when its address
    // is read.
    const std::vector<std::string> downPair = {"link", "add", "velm0", "type", "veth", "peer", "name", "velm1"};
    const InterfaceCase cases[] = {
        {"loopback only", {}, std::nullopt},
        {"near misses and IPv6 only",
         {loopbackAddress("100.63.255.255/32"), loopbackAddress("100.128.0.1/32"), loopbackAddress("10.0.0.1/8"),
          loopbackAddress("fd7a:115c:a1e0::1/128")},
         std::nullopt},
        {"lowest address of the range", {loopbackAddress("100.64.0.1/32")}, "100.64.0.1"},
        {"highest usable address of the range", {loopbackAddress("100.127.255.254/10")}, "100.127.255.254"},
        {"first of two in the list order",
         {loopbackAddress("100.63.255.255/32"), loopbackAddress("100.100.1.2/32"), loopbackAddress("100.64.0.9/32")},
         "100.100.1.2"},
        {"interface that is down still counts", {downPair, {"addr", "add", "100.99.0.1/32", "dev", "velm0"}},
         "100.99.0.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<std::string> found;
        const auto unavailable = inFreshNetworkNamespace(c.ipCommands, [&] { found = tailscaleInterfaceIP(); });
        // GTEST_SKIP returns from the test, so once one case cannot get a namespace the remaining
        // cases are skipped too.
        if (unavailable) GTEST_SKIP() << "needs a network namespace: " << *unavailable;
        EXPECT_EQ(found, c.expected);
    }
}

}  // namespace
}  // namespace velm
