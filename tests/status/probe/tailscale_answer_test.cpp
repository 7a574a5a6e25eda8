/*
 * Tests the reader of the status answer document, the dotted-IPv4 check, and the memory a whole
 * status check uses against a hostile answer. The reader cases run as one parameterized test, each
 * pairing a document with the fields it should give or with no answer; nested() builds nesting at
 * and just past the depth limit. The memory test points the candidate program list at two scripts
 * and runs takeSnapshot in a forked child. It reads the child's peak resident size through wait4,
 * so the parent's own memory is not counted.
 */
#include "probe/tailscale_answer.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "probe/assessment.h"
#include "probe/network.h"
#include "probe_support.h"

namespace velm {
namespace {

using test::TempDir;

struct AnswerCase {
    const char* name;
    std::string document;
    std::optional<TailscaleAnswer> expected;
};

// Builds an expected answer; unset fields default to none and online to false, which is what a
// case expects when the document lacks those fields or gives them another type.
TailscaleAnswer answer(std::string state, std::optional<std::string> ip = {}, std::optional<std::string> fqdn = {},
                       bool online = false) {
    return {std::move(state), std::move(ip), std::move(fqdn), online};
}

// depth opens followed by depth closes; for example nested(2, "[", "]") gives [[]].
std::string nested(std::size_t depth, const std::string& open, const std::string& close) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += open;
    for (std::size_t i = 0; i < depth; ++i) text += close;
    return text;
}

// Lets gtest name a failing case by its description instead of dumping its bytes.
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class ReadTailscaleAnswerTest : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(ReadTailscaleAnswerTest, ReadsWhatTheCheckUses) {
    const AnswerCase& c = GetParam();
    const auto got = readTailscaleAnswer(c.document);
    // Presence is asserted first, so the field comparisons below never reach into an empty
    // optional.
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (!got) return;
    EXPECT_EQ(got->backendState, c.expected->backendState);
    EXPECT_EQ(got->ip, c.expected->ip);
    EXPECT_EQ(got->fqdn, c.expected->fqdn);
    EXPECT_EQ(got->online, c.expected->online);
}

// The top-level object counts as one level, so `depth - 1` containers fit under it.
constexpr std::size_t DEPTH = TAILSCALE_ANSWER_MAX_DEPTH;

// Cases are named case0, case1 and so on by index, because the descriptions contain characters
// gtest does not allow in test names. In the first case the IPv4 entry is taken over the IPv6 one
// before it, and the dots around the name are trimmed to give a.b.
INSTANTIATE_TEST_SUITE_P(
    Documents, ReadTailscaleAnswerTest,
    ::testing::Values(
        AnswerCase{"every field", R"({"BackendState":"Running","Self":{"Online":true,)"
                                  R"("TailscaleIPs":["fd7a::1","100.64.0.1"],"DNSName":"..a.b.."}})",
                   answer("Running", "100.64.0.1", "a.b", true)},
        AnswerCase{"of repeated keys the last counts",
                   R"({"BackendState":5,"BackendState":"Stopped","Self":{"Online":true,"Online":false,)"
                   R"("DNSName":"a","DNSName":null,"TailscaleIPs":["100.64.0.1"],"TailscaleIPs":["100.64.0.2"]}})",
                   answer("Stopped", "100.64.0.2")},
        AnswerCase{"a later state of another type makes the answer unusable",
                   R"({"BackendState":"Running","BackendState":["Running"]})", std::nullopt},
        AnswerCase{"a later Self of another type drops the earlier one",
                   R"({"Self":{"Online":true,"DNSName":"a","TailscaleIPs":["100.64.0.1"]},"Self":[],)"
                   R"("BackendState":"Running"})",
                   answer("Running")},
        AnswerCase{"a later Self replaces the earlier one whole",
                   R"({"Self":{"Online":true,"DNSName":"a"},"Self":{"TailscaleIPs":["100.64.0.1"]},)"
                   R"("BackendState":"Running"})",
                   answer("Running", "100.64.0.1")},
        AnswerCase{"keys of the same names deeper down are not read",
                   R"({"BackendState":"Running","Peer":{"BackendState":"Stopped","Self":{"Online":true}},)"
                   R"("Self":{"Online":false,"x":{"Online":true,"TailscaleIPs":["100.64.0.1"]},"y":["DNSName"]}})",
                   answer("Running", std::nullopt, std::nullopt, false)},
        AnswerCase{"a container in the address list", R"({"BackendState":"x","Self":{"TailscaleIPs":["100.64.0.1",[]]}})",
                   answer("x")},
        AnswerCase{"a non-string after the address", R"({"BackendState":"x","Self":{"TailscaleIPs":["100.64.0.1",null]}})",
                   answer("x")},
        AnswerCase{"Online of another type", R"({"BackendState":"x","Self":{"Online":1}})", answer("x")},
        AnswerCase{"no state", R"({"Self":{"Online":true}})", std::nullopt},
        AnswerCase{"a top-level array", R"([{"BackendState":"Running"}])", std::nullopt},
        AnswerCase{"a top-level string", R"("Running")", std::nullopt},
        AnswerCase{"text after the object", R"({"BackendState":"Running"} {})", std::nullopt},
        AnswerCase{"white space around the object", " \n{\"BackendState\":\"Running\"}\n\t", answer("Running")},
        AnswerCase{"cut short", R"({"BackendState":"Running","Self":{)", std::nullopt},
        AnswerCase{"a byte that is no UTF-8", "{\"BackendState\":\"Running\",\"x\":\"\xc0\xaf\"}", std::nullopt},
        AnswerCase{"as deep as allowed",
                   R"({"BackendState":"Running","x":)" + nested(DEPTH - 1, "[", "]") + "}", answer("Running")},
        AnswerCase{"one level deeper than allowed",
                   R"({"BackendState":"Running","x":)" + nested(DEPTH, "[", "]") + "}", std::nullopt},
        AnswerCase{"too deep in objects, before the state",
                   R"({"x":)" + nested(DEPTH, R"({"":)", "1}") + R"(,"BackendState":"Running"})", std::nullopt}),
    [](const ::testing::TestParamInfo<AnswerCase>& param) { return "case" + std::to_string(param.index); });

TEST(DottedIPv4Test, TakesOnlyWholeDottedDecimalAddresses) {
    using namespace std::string_literals;
    // Both ends of the octet range pass.
    for (const std::string text : {"100.64.0.1", "0.0.0.0", "255.255.255.255"}) EXPECT_TRUE(isDottedIPv4(text)) << text;
    // Leading zeros, short and long forms, surrounding spaces, a prefix length, hex, an IPv6 form,
    // the empty text and text carrying an embedded NUL are all rejected.
    for (const std::string& text : std::vector<std::string>{"", "::ffff:8.8.8.8", "1.2.3", "1.2.3.4.5", "01.2.3.4", "256.1.1.1", " 1.2.3.4", "1.2.3.4 ", "1.2.3.4/8",
          "0x1.2.3.4", "100.1.1.3\0\n<b>x</b>"s, "1.2.3.4\0"s})
        EXPECT_FALSE(isDottedIPv4(text)) << text;
}

// Peak resident memory of a child that runs one check, and the headline it got.
struct ChildCheck {
    std::string headline;
    long maxResidentKiB = 0;
};

// If the pipe fails the result is empty, so both the headline check and the size check fail
// instead of the test hanging.
ChildCheck checkInChild() {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    const pid_t pid = ::fork();
    // The child runs the check and writes its headline to the pipe; _exit ends the copied process
    // without running its exit handlers, with status 1 if the write came up short.
    if (pid == 0) {
        ::close(fds[0]);
        const Snapshot snap = takeSnapshot();
        const std::string& text = snap.headline;
        const bool written = ::write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::_exit(written ? 0 : 1);
    }
    ::close(fds[1]);
    ChildCheck result;
    char buf[256];
    for (ssize_t got; (got = ::read(fds[0], buf, sizeof buf)) > 0;) result.headline.append(buf, static_cast<std::size_t>(got));
    ::close(fds[0]);
    int status = 0;
    rusage usage{};
    // wait4 reaps the child and fills its rusage; on Linux ru_maxrss is in kilobytes. A failed
    // fork leaves the size at 0.
    if (pid > 0 && ::wait4(pid, &status, 0, &usage) == pid) result.maxResidentKiB = usage.ru_maxrss;
    return result;
}

// A stand-in that prints tens of megabytes of nesting in a member nobody reads
// is passed over, and the check stays small: the whole answer is held once, no
// tree of millions of values is built.
// ThreadSanitizer keeps several shadow bytes for every byte the check
// touches; building the nesting would still need gigabytes more than this.
#if defined(__SANITIZE_THREAD__)
#define VELM_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VELM_UNDER_TSAN 1
#endif
#endif

TEST(HostileAnswerTest, DeepNestingIsPassedOverWithoutBuildingIt) {
#ifdef VELM_UNDER_TSAN
    // 1536 * 1024 KiB is 1.5 GiB; without the sanitizer the bound is 512 * 1024 KiB, i.e. 512 MiB.
    constexpr long MAX_RESIDENT_KIB = 1536 * 1024;
#else
    constexpr long MAX_RESIDENT_KIB = 512 * 1024;
#endif
    const struct {
        const char* name;
        std::string body;
    } floods[] = {
        {"63 MB of [", R"(printf '{"BackendState":"Running","x":'; head -c 63000000 /dev/zero | tr '\0' '[')"},
        {"12 M of {\"\":", R"(printf '{"BackendState":"Running","x":'; yes '{"":' | head -n 12000000 | tr -d '\n')"},
    };
    // The first flood is 63,000,000 '[' bytes after the opening; the second is 12 million copies
    // of {"": that tr -d joins into one line.
    for (const auto& flood : floods) {
        SCOPED_TRACE(flood.name);
        TempDir dir;
        const std::string hostile = test::shellScript(dir, "tailscale-0", flood.body);
        const std::string stopped = test::shellScript(dir, "tailscale-1", R"(echo '{"BackendState":"Stopped"}')");
        // Saved and restored around the child so later tests see the original list. The expected
        // headline belongs to the second script's Stopped state, so the check must move on past
        // the hostile first candidate.
        const auto saved = TAILSCALE_CANDIDATES;
        TAILSCALE_CANDIDATES = {hostile, stopped};
        const ChildCheck check = checkInChild();
        TAILSCALE_CANDIDATES = saved;

        EXPECT_EQ(check.headline, "服務已停止");
        // A positive size shows the child was reaped and measured; the upper bound is the real
        // check.
        EXPECT_GT(check.maxResidentKiB, 0);
        EXPECT_LT(check.maxResidentKiB, MAX_RESIDENT_KIB);
    }
}

}  // namespace
}  // namespace velm
