#include "check_mode.h"

#include <cstdio>

#include "assessment.h"
#include "client_info.h"
#include "report_json.h"

namespace velm {

int runCheckMode() {
    Snapshot snap = takeSnapshot();  // first, so that ReportedAt is the start of the check
    ClientInfo info = loadClientInfo();
    std::string text = prettyJSON(snapshotJSON(snap, info));
    text += '\n';
    // A caller reads the verdict from the exit status; a report that never reached
    // standard output (a full disk, a closed descriptor) must not pass for an answer.
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
        return CHECK_OUTPUT_FAILED;
    return snap.overall == Overall::bad ? 1 : 0;
}

}  // namespace velm
