// The agent's shared core in one include: records and vocabulary, run log, located errors,
// conversions, files, time, clock and task group.
#pragma once

#include "agent/utils/clock.h"
#include "agent/utils/convert.h"
#include "agent/utils/error.h"
#include "agent/utils/files.h"
#include "agent/utils/location_error.h"
#include "agent/utils/logs.h"
#include "agent/utils/records.h"
#include "agent/utils/task_group.h"
#include "agent/utils/timefmt.h"
