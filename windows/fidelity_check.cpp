// Compiled against the Windows headers only: every value the driver relies on is the platform's
// (fidelity_expected.h, generated from the Linux build's values), and every framework function the
// driver calls is in KMDF 1.11's table (framework_calls.h, generated from the driver's code).
#include <stddef.h>

#include "control/track_requests.h"
#include "kit.h"

#include "fidelity_expected.h"

#define DRUVEL_KMDF_1_11_FUNCTION_COUNT 432
#include "framework_calls.h"
