// The debugger-log and trace sinks, fed by DbgPrint and the trace calls.
#pragma once

#include <string>

#include "platform/nt_types.h"

namespace sinks_internal {

void AppendDebugLine(std::string line);
void AppendTrace(ULONG level, const char* function, std::string text);

}  // namespace sinks_internal
