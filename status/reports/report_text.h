// The report text that the customer pastes into a chat.
#pragma once

#include <string>

#include "probe/records.h"
#include "reports/client_info.h"

namespace velm {

// Six to eight lines joined by line feeds, no final line feed; times in local time (TZ).
std::string reportText(const Snapshot& snap, const ClientInfo& info);

}  // namespace velm
