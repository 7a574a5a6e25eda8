// The status check: can the technician reach this computer right now?
#pragma once

#include <string>
#include <vector>

#include "probe/records.h"
#include "probe/tailscale_answer.h"

namespace velm {

// Where the `tailscale` program may be installed, in the order tried. Set once
// by main before any check runs; tests point it at their own doubles.
extern std::vector<std::string> TAILSCALE_CANDIDATES;

// The platform's list of candidate paths.
std::vector<std::string> defaultTailscaleCandidates();

// Fills in the verdict, the customer's texts and the facts of `snap` from a
// usable answer of `tailscale`; the rest of `snap` is left as it is.
void classifyAnswer(Snapshot& snap, TailscaleAnswer answer);

// Runs one complete check. Safe to call from several threads at once.
Snapshot takeSnapshot();

}  // namespace velm
