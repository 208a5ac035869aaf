// Small questions about job types, object types and host names that the policy and session
// steps share.
#pragma once

#include <cstdint>
#include <string_view>

namespace veeamV12 {

// A file or a virtual machine backup to tape.
bool isTape(std::uint32_t jobType);
// A file backup to tape.
bool isFileTape(std::uint32_t jobType);
// A virtual machine backup to tape.
bool isTapeBackup(std::uint32_t jobType);
// A policy whose sessions are run by worker jobs (the copy policies).
bool isWorker(std::uint32_t jobType);
// A job type that maps to "copy" (warns about a code it does not know, as GetJobType does).
bool isCopy(std::uint32_t jobType);
// A file share (NAS) backup.
bool isNasBackup(std::uint32_t jobType);
// An object type that stands for a file share.
bool isShareType(std::uint32_t objectType);
// The product's name of its own machine: exactly "This server" or "localhost".
bool isLocalhost(std::string_view name);

}  // namespace veeamV12
