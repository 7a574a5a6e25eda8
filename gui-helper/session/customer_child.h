// Root's side of acting as the customer. The work goes on in a fresh image of
// the running program (its own file, run again in CUSTOMER_MODE), started as
// the customer:
//   - in a session of its own, with no controlling terminal, in "/", with a
//     new session keyring of the customer's;
//   - with an environment built from nothing (freshEnvironment);
//   - holding standard input (the request, a sealed copy in memory), standard
//     output and error (pipes), and no other descriptor of root's;
//   - killed if root dies.
// Root takes nothing of the customer's but what comes back through the pipes,
// within one deadline: at most the first line of standard output and the end
// of standard error, LINE_LIMIT bytes of each (made plain text with oneLine
// by successLine and failureLine), or a picture whose bytes the caller checks
// as they come. When the relay ends,
// whatever is left of the child's process group is killed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/account.h"
#include "common/child.h"
#include "common/result.h"
#include "common/unique_fd.h"
#include "session/session.h"
#include "time_limits.h"

namespace velm::helper::session {

using Clock = std::chrono::steady_clock;

// The word (argv[1]) that starts a program as root's customer child.
inline constexpr std::string_view CUSTOMER_MODE = "--as-customer";

// What root hands the child: who the customer is, and the command's words.
struct Request {
    Customer customer;
    std::vector<std::string> args;
};
std::string encodeRequest(const Request& request);
// Nothing when `bytes` is not a request.
std::optional<Request> decodeRequest(std::string_view bytes);
// In a program started by CustomerChild::start: the request on standard
// input, which is /dev/null afterwards; nothing when there is none.
std::optional<Request> takeRequest();

// The environment of the child for `customer`, built from nothing
// (freshEnvironment): where the caller named the display, that display, its
// authority file, the desktop's names, and the caller's runtime folder when
// it is the customer's own; nothing of root's own session.
std::vector<std::string> customerEnvironment(const Account& account, const Environment& callerEnv,
                                             const Customer& customer);

// The most of a line kept from each of the child's streams.
inline constexpr std::size_t LINE_LIMIT = 4096;
// How much is read of an answer stream at most while the child runs (a
// picture handed on is bounded by its own check). After its end
// its pipes are read for DRAIN_LIMIT (a process it left holding them is not
// waited for); at the deadline it is asked to stop (SIGTERM, so it gives
// back what it borrowed), and killed STOP_GRACE later (time_limits.h).
inline constexpr std::size_t STREAM_LIMIT = std::size_t{1} << 20;
// Exit status of a child that could not become the customer or start.
inline constexpr int CANNOT_BECOME_CUSTOMER = 125;

// Ends this process by the signal the child ended by when this process got
// that stop signal itself and passed it on (a technician's Ctrl+C, a stop).
// Returns for any other, which the customer may have sent: the caller then
// ends with one line of its own, never with a core of root's.
void endBySignalReceived(const ChildOutcome& end);

// The child's answer, when it succeeded: the first line of its standard
// output as plain text (oneLine), taken only in the command's success form,
// "<command> ok: ..." or "<command> ok (...)".
std::optional<std::string> successLine(const ChildOutcome& end, std::string_view command);
// Why it failed, in its own words: the last line of its standard error that
// is not empty, as plain text; empty when there is none.
std::string failureLine(const ChildOutcome& end);

class CustomerChild {
public:
    // Starts the running program again as `account` with `argv` (argv[0] is
    // only its name) and exactly the environment `env`, `request` on its
    // standard input. Fails with the reason; the caller must be
    // single-threaded. The account is looked up before (lookUpAccount), so the
    // child only changes ids: it checks them, and a child that cannot become
    // the account or start ends with CANNOT_BECOME_CUSTOMER.
    static Result<CustomerChild> start(const Account& account, const std::vector<std::string>& argv,
                                       const std::vector<std::string>& env, std::string_view request);

    // Waits for the child's end (watchChild), passing SIGTERM, SIGINT and
    // SIGHUP that this process gets on to it; at `deadline` it is asked to
    // stop, and killed STOP_GRACE later. The outcome holds the first line of
    // each stream (at most LINE_LIMIT bytes), or with `takeOut` standard
    // output goes to `takeOut` as it comes, and a false answer refuses the
    // rest (outOverflowed). Its status is -1 when its end could not be seen.
    ChildOutcome relay(Clock::time_point deadline, const std::function<bool(std::string_view)>& takeOut = {});

    CustomerChild(CustomerChild&& other) noexcept
        : pid_(std::exchange(other.pid_, -1)), out_(std::move(other.out_)), err_(std::move(other.err_)) {}
    CustomerChild& operator=(CustomerChild&&) = delete;
    ~CustomerChild();

private:
    CustomerChild() = default;
    pid_t pid_ = -1;
    UniqueFd out_;
    UniqueFd err_;
};

}  // namespace velm::helper::session
