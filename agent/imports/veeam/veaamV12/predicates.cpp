#include "agent/imports/veeam/veaamV12/predicates.h"

#include "agent/imports/veeam/veaamV12/enums/enums.h"
#include "agent/imports/veeam/veaamV12/helpers/helpers.h"
#include "agent/utils/records.h"

namespace veeamV12 {

using enums::JobTypeCode;

bool isTape(std::uint32_t jobType) { return isFileTape(jobType) || isTapeBackup(jobType); }

bool isFileTape(std::uint32_t jobType) { return jobType == JobTypeCode("FileTapeBackup"); }

bool isTapeBackup(std::uint32_t jobType) { return jobType == JobTypeCode("VmTapeBackup"); }

bool isWorker(std::uint32_t jobType) {
  return jobType == JobTypeCode("StorageCopyPolicy") ||
         jobType == JobTypeCode("SimpleBackupCopyPolicy") ||
         jobType == JobTypeCode("PluginBackupCopyPolicy");
}

bool isCopy(std::uint32_t jobType) { return helpers::GetJobType(jobType) == utils::JobTypeCopy; }

bool isNasBackup(std::uint32_t jobType) { return jobType == JobTypeCode("NasBackup"); }

bool isShareType(std::uint32_t objectType) {
  return objectType == 2 || objectType == 3 || objectType == 5 || objectType == 8;
}

bool isLocalhost(std::string_view name) { return name == "This server" || name == "localhost"; }

}  // namespace veeamV12
