// The scenarios, each driving the library's exports as Java code would and
// recording every call into a section of its own.
#ifndef OSTREL_CONFORMANCE_SCENARIOS_H
#define OSTREL_CONFORMANCE_SCENARIOS_H

#include "library.h"
#include "record.h"

namespace conformance {

void RunScenarios(const Exports &exports, Record &record);

}  // namespace conformance

#endif
