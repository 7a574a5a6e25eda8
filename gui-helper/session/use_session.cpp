#include "use_session.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "as_user.h"
#include "commands.h"
#include "front_end.h"
#include "result.h"
#include "watchdog.h"

namespace velm::helper {

namespace {

std::string cannotAct(std::string_view command, uid_t uid) {
    return std::string(command) + ": cannot open display: cannot act as the session's user " + std::to_string(uid);
}

// The longest a command's child may take: its own bounds (finding the
// session, the display's turn, the command) and some to spare. Past it the
// child is taken to hang where none of them holds (an account lookup).
constexpr std::chrono::seconds TURN_LIMIT{15};
constexpr std::chrono::seconds SPARE{5};

// Root goes on as the customer in a child and ends as the child ends.
void goOnAsCustomer(std::string_view command, const session::Customer& customer) {
    const auto left = suspendWatchdog();
    auto child = session::CustomerChild::start(customer);
    if (!child) die(cannotAct(command, customer.uid));
    if (child->isChild()) {
        resumeWatchdog(left);
        return;
    }
    const auto end = child->relay(std::chrono::steady_clock::now() + 2 * DESKTOP_LIMITS.open + TURN_LIMIT +
                                  DESKTOP_LIMITS.command + SPARE);
    if (end && end->timedOut) die(std::string(command) + ": cannot open display");
    if (!end || end->code == session::CANNOT_BECOME_CUSTOMER) die(cannotAct(command, customer.uid));
    if (end->signal) {
        // Ended the way the child was.
        signal(end->signal, SIG_DFL);
        raise(end->signal);
    }
    std::exit(end->signal ? exit_code::failure : end->code);
}

}  // namespace

session::Session useSession(std::string_view command) {
    const auto env = session::currentEnvironment();
    const auto who = session::findCustomer(env);
    if (!who.customer) die(std::string(command) + ": cannot open display: " + who.why);
    if (geteuid() == 0 && who.customer->uid != 0) goOnAsCustomer(command, *who.customer);
    session::Finding found = session::findSession(env, *who.customer);
    if (!found.session) die(std::string(command) + ": cannot open display: " + found.why);
    session::applySession(*found.session);
    return std::move(*found.session);
}

void checkSessionForShot() {
    if (geteuid() != 0) {
        useSession("shot");
        return;
    }
    const auto who = session::findCustomer(session::currentEnvironment());
    if (!who.customer) die("shot: cannot open display: " + who.why);
}

}  // namespace velm::helper
