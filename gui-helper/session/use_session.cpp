#include "use_session.h"

#include <string>

#include "front_end.h"
#include "session.h"

namespace velm::helper {

void useSession(std::string_view command) {
    const session::Finding found = session::findSession(session::currentEnvironment());
    if (!found.session) die(std::string(command) + ": cannot open display: " + found.why);
    session::applySession(*found.session);
}

}  // namespace velm::helper
