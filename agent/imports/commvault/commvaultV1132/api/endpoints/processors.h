// The mapping of Commvault's job records onto the agent's records: pure functions of the
// decoded answers (the warnings they record go to the run's message list).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/imports/commvault/commvaultV1132/api/endpoints/types.h"
#include "agent/utils/records.h"

namespace commvaultV1132::api::endpoints {

// The job's `Type`: the operation type table, "backup" for a "jobType" holding "Backup", else
// empty (skip the job) after the warning "Job type not defined: %s. Operation type: %d".
// A live update job is skipped without a warning.
std::string resolveJobType(const JobSummary& job);

// The job's `Level`; "not_defined" after the warning "Job level not defined: %s. Backup level
// id: %d" for a level outside the table.
std::string resolveJobLevel(const JobSummary& job);

// The policy name of a job from its details: the task's name, the plan's name, "Interactive "
// and the subclient's name; else empty after the warning "Empty policy name.\n Job Details
// Response: %s" with the details as JSON.
std::string resolvePolicyName(const JobDetailResponse& details);
// The plan's name up to " : scheduled for deletion" (all of it when the marker is absent).
std::string resolvePolicyNameFromPlan(const JobDetailResponse& details);

// The retention that a "retainedUntil" other than 0 gives: the permanent value for a negative
// one, the value itself otherwise.
int64_t RetentionOf(int64_t retainedUntil);
// The retention from the job's own details (no child decided it).
int64_t resolveRetentionFromJob(const JobSummary& job, const JobDetailResponse& details);

// `Assets`: the JSON text of the asset list, or empty text for a virtual machine job whose
// details list no machine.
std::string resolveAssets(const JobSummary& job, const JobDetailResponse& details);

// Whether the job's logs come from its events ("status" other than "Completed").
bool NeedsEvents(const JobSummary& job);
// `Logs` from the job's events (its first MAX_LOGS), or the entry made from the job's pending
// reason when there is none; empty text when that has no message either, and for a completed
// job. Messages of MAX_LOG_MESSAGE_LENGTH bytes or more are cut.
std::string LogsOf(const JobSummary& job, const JobDetailResponse& details,
                   std::vector<JobEvent> events);

// The restore record of a job.
utils::RestoreEvidence RestoreOf(const JobSummary& job);

// The job session of a job once its parts are known.
utils::JobSession SessionOf(const JobSummary& job, std::string type, std::string level,
                            std::string policyName, int64_t expiration, std::string assets,
                            std::string logs);

}  // namespace commvaultV1132::api::endpoints
