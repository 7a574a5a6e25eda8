// Root's side of acting as the customer: the work runs in a child that has
// become the customer, and root keeps only what the caller gave it (its
// terminal, the files it names). The child holds pipes instead of the
// caller's standard streams, so a customer who can trace it (KWin wants the
// program it serves traceable by its user) reaches nothing of root's.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "session.h"
#include "unique_fd.h"

namespace velm::session {

// How a child ended: its exit code, or the signal that ended it.
struct ChildEnd {
    int code = 0;
    int signal = 0;         // 0 when it exited
    bool outLost = false;   // its standard output could not all be passed on
    bool timedOut = false;  // it was killed at the deadline
};

// Where a child's standard output goes, how much of it at most (past that
// the child is killed), and whether it is text for the caller's terminal.
struct OutputTo {
    int fd = 1;
    std::size_t limit = SIZE_MAX;
    bool text = true;
};

class CustomerChild {
public:
    // Forks. The child becomes the customer (becomeCustomer; a child that
    // cannot exits with status 125 at once), is then killed with SIGTERM if
    // this process dies, reads standard input from /dev/null, writes
    // standard output and error into pipes and has no other descriptor open.
    // Nothing when no child could be made; the caller must be single-threaded.
    static std::optional<CustomerChild> start(const Customer& customer);

    // True in the child, which goes on with the work.
    bool isChild() const { return pid_ == 0; }

    // In this process: copies what the child writes to `out` and to this
    // process's standard error as it comes (text with its control characters
    // but the line feed made harmless: the customer may have put words of
    // their own in the child's mouth), passes SIGTERM, SIGINT and SIGHUP
    // on to it, and waits for its end; past `deadline` the child is killed.
    // Nothing when its end could not be observed.
    std::optional<ChildEnd> relay(std::optional<std::chrono::steady_clock::time_point> deadline, OutputTo out = {});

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

// Exit status of a child that could not become the customer.
inline constexpr int CANNOT_BECOME_CUSTOMER = 125;

// Runs `work` in a CustomerChild and waits at most `limit` for it. Its exit
// status is what `work` returns; nothing when the child could not be
// started, could not become the customer, was ended by a signal or ran out
// of time.
std::optional<int> runAsCustomer(const Customer& customer, const std::function<int()>& work,
                                 std::chrono::milliseconds limit);

}  // namespace velm::session
