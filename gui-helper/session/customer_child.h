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
// within one deadline: at most the first line of each stream, cut at
// LINE_LIMIT bytes (the caller makes it plain text with oneLine), or a
// picture whose bytes the caller checks as they come. When the relay ends,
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
#include "common/result.h"
#include "common/unique_fd.h"
#include "session/session.h"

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
// After the child has ended, how long its pipes are still read (a process it
// left holding them is not waited for), and how much is read of a stream at
// most while it runs.
inline constexpr std::chrono::milliseconds DRAIN_LIMIT{250};
inline constexpr std::size_t STREAM_LIMIT = std::size_t{1} << 20;
// At the deadline the child is asked to stop (SIGTERM, so it gives back what
// it borrowed), and killed after this.
inline constexpr std::chrono::seconds STOP_GRACE{2};
// Exit status of a child that could not become the customer or start.
inline constexpr int CANNOT_BECOME_CUSTOMER = 125;

// How the child ended.
struct ChildEnd {
    int code = 0;           // its exit code, when it exited
    int signal = 0;         // the signal that ended it; 0 when it exited
    bool timedOut = false;  // the deadline passed first
    bool refused = false;   // its standard output was refused, and it was killed
    std::string out;        // the first line of its standard output (without takeOut)
    std::string err;        // the first line of its standard error
};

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

    // Waits for the child's end, passing SIGTERM, SIGINT and SIGHUP that this
    // process gets on to it. With `takeOut`, its standard output goes to
    // `takeOut` as it comes, and a false answer refuses the rest. Nothing when
    // the child's end could not be observed.
    std::optional<ChildEnd> relay(Clock::time_point deadline,
                                  const std::function<bool(std::string_view)>& takeOut = {});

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
