#include "session/use_session.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "commands.h"
#include "common/account.h"
#include "common/output.h"
#include "common/result.h"
#include "session/customer_child.h"
#include "time_limits.h"
#include "watchdog.h"

namespace velm::helper::session {

namespace {

// The customer root found, when this process is root's customer child.
std::optional<session::Customer> GIVEN_CUSTOMER;

std::string cannotAct(std::string_view command, uid_t uid) {
    return std::string(command) + ": cannot open display: cannot act as the session's user " + std::to_string(uid);
}

// Ends this process the way the child's command ended: with its answer when
// it has the command's form, else with one line of root's. A stop signal this
// process passed on ends it as itself; any other signal, which the customer
// may have sent, ends it with one line rather than a core of root's.
[[noreturn]] void endAsTheChild(std::string_view command, const ChildOutcome& end, uid_t uid) {
    const std::string name(command);
    if (end.status < 0) die(cannotAct(command, uid));
    if (end.timedOut) die(name + ": cannot open display");
    if (end.signaled) {
        session::endBySignalReceived(end);
        die(name + ": ended by " + velm::signalName(end.status));
    }
    if (end.status == session::CANNOT_BECOME_CUSTOMER) die(cannotAct(command, uid));
    if (end.status == 0) {
        const auto answer = session::successLine(end, command);
        if (!answer) die(name + ": ended without an answer");
        note(*answer);
        std::exit(exit_code::ok);
    }
    const std::string why = session::failureLine(end);
    die(why.empty() ? name + ": failed without saying why" : why);
}

// Root goes on as the customer in a fresh image of this program, and ends as it ends.
[[noreturn]] void goOnAsCustomer(std::string_view command, const session::Customer& customer, const Args& args,
                                 const session::Environment& env) {
    // The relay has a deadline of its own.
    disarmWatchdog();
    const Account account = lookUpAccount(customer.uid);
    auto child = session::CustomerChild::start(account, {"velm-gui-helper", std::string(session::CUSTOMER_MODE)},
                                               session::customerEnvironment(account, env, customer),
                                               session::encodeRequest({customer, args}));
    if (!child) die(cannotAct(command, customer.uid) + " (" + child.error() + ")");
    // The child's own bounds (finding the session, the display's turn, the
    // command) and some to spare.
    const auto end = child->relay(session::Clock::now() + 2 * DESKTOP_LIMITS.open + TURN_LIMIT +
                                  DESKTOP_LIMITS.command + RELAY_SPARE);
    endAsTheChild(command, end, customer.uid);
}

}  // namespace

std::optional<Args> customerRequest(int argc, char* const* argv) {
    if (argc != 2 || argv[1] != session::CUSTOMER_MODE || geteuid() == 0) return std::nullopt;
    auto request = session::takeRequest();
    // Root hands a child only its own customer.
    if (!request || request->customer.uid != getuid()) return std::nullopt;
    GIVEN_CUSTOMER = request->customer;
    return std::move(request->args);
}

session::Session useSession(std::string_view command, const Args& args) {
    const auto env = session::currentEnvironment();
    session::Customer customer;
    if (GIVEN_CUSTOMER) {
        customer = *GIVEN_CUSTOMER;
    } else {
        auto who = session::findCustomer(env);
        if (!who.customer) die(std::string(command) + ": cannot open display: " + who.why);
        customer = std::move(*who.customer);
    }
    if (geteuid() == 0 && customer.uid != 0) goOnAsCustomer(command, customer, args, env);
    session::Finding found = session::findSession(env, customer);
    if (!found.session) die(std::string(command) + ": cannot open display: " + found.why);
    session::applySession(*found.session);
    return std::move(*found.session);
}

void checkSessionForShot(const Args& args) {
    if (geteuid() != 0) {
        useSession("shot", args);
        return;
    }
    const auto who = session::findCustomer(session::currentEnvironment());
    if (!who.customer) die("shot: cannot open display: " + who.why);
}

}  // namespace velm::helper::session
