#include "check_mode.h"

#include <unistd.h>

#include "common/output.h"
#include "probe/assessment.h"
#include "reports/client_info.h"
#include "reports/report_json.h"

namespace velm {

int runCheckMode() {
    Snapshot snap = takeSnapshot();  // first, so that ReportedAt is the start of the check
    ClientInfo info = loadClientInfo();
    std::string text = prettyJSON(snapshotJSON(snap, info));
    text += '\n';
    // A caller reads the verdict from the exit status; a report that never reached
    // standard output (a full disk, a closed descriptor) must not pass for an answer.
    if (!writeAll(STDOUT_FILENO, text)) return exit_code::outputFailed;
    return snap.overall == Overall::bad ? exit_code::failure : exit_code::ok;
}

}  // namespace velm
