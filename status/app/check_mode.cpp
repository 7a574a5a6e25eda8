#include "check_mode.h"

#include <cstdio>

#include "assessment.h"
#include "client_info.h"
#include "report_json.h"

namespace velm {

int runCheckMode() {
    Snapshot snap = takeSnapshot();
    ClientInfo info = loadClientInfo();
    std::string text = prettyJSON(snapshotJSON(snap, info));
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return snap.overall == Overall::bad ? 1 : 0;
}

}  // namespace velm
