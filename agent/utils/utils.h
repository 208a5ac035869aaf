// The agent's shared core in one include: records and vocabulary, run log, located errors,
// conversions, files, time, clock and task group.
#pragma once

#include "base/utils/clock.h"
#include "agent/utils/convert.h"
#include "base/error/error.h"
#include "base/utils/files.h"
#include "agent/utils/location_error.h"
#include "agent/utils/logs.h"
#include "agent/utils/records.h"
#include "base/utils/task_group.h"
#include "base/utils/timefmt.h"
