// The scenarios of pipe.Overlapped: events, completion ports, and overlapped
// pipe I/O, each recorded into a section of its own as scenarios.h's are.
#ifndef OSTREL_CONFORMANCE_OVERLAPPED_SCENARIOS_H
#define OSTREL_CONFORMANCE_OVERLAPPED_SCENARIOS_H

#include "library.h"
#include "record.h"

namespace conformance {

void RunOverlappedScenarios(const Exports &pipe, const OverlappedExports &overlapped,
                            Record &record);

}  // namespace conformance

#endif
