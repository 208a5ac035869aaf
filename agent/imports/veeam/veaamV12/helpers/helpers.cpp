#include "agent/imports/veeam/veaamV12/helpers/helpers.h"

#include <array>
#include <utility>

#include "agent/imports/veeam/veaamV12/enums/enums.h"
#include "agent/utils/logs.h"
#include "agent/utils/records.h"

namespace veeamV12::helpers {
namespace {

struct TypeName {
  std::uint32_t code;
  std::string_view name;
};

// The job types that stand for backups, copies, replications, verifications and archives.
constexpr std::array<TypeName, 58> kJobTypes = {{
    {enums::JobTypeCode("Backup"), utils::JobTypeBackup},
    {enums::JobTypeCode("Replica"), utils::JobTypeReplication},
    {enums::JobTypeCode("Copy"), utils::JobTypeCopy},
    {enums::JobTypeCode("FileTapeBackup"), utils::JobTypeBackup},
    {enums::JobTypeCode("TapeValidate"), utils::JobTypeVerify},
    {enums::JobTypeCode("VmTapeBackup"), utils::JobTypeBackup},
    {enums::JobTypeCode("RemoteReplica"), utils::JobTypeReplication},
    {enums::JobTypeCode("BackupSync"), utils::JobTypeCopy},
    {enums::JobTypeCode("SqlLogBackup"), utils::JobTypeBackup},
    {enums::JobTypeCode("OracleLogBackup"), utils::JobTypeBackup},
    {enums::JobTypeCode("StorageCopyPolicy"), utils::JobTypeCopy},
    {enums::JobTypeCode("StorageCopyWorker"), utils::JobTypeCopy},
    {enums::JobTypeCode("StorageCopyParentWorker"), utils::JobTypeCopy},
    {enums::JobTypeCode("SimpleBackupCopyWorker"), utils::JobTypeCopy},
    {enums::JobTypeCode("SimpleBackupCopyPolicy"), utils::JobTypeCopy},
    {enums::JobTypeCode("SimpleSqlBackupCopyWorker"), utils::JobTypeCopy},
    {enums::JobTypeCode("SimpleOracleBackupCopyWorker"), utils::JobTypeCopy},
    {enums::JobTypeCode("SimpleBackupCopyParentWorker"), utils::JobTypeCopy},
    {enums::JobTypeCode("SimplePostgresBackupCopyWorker"), utils::JobTypeCopy},
    {enums::JobTypeCode("RepoCopyPolicy"), utils::JobTypeCopy},
    {enums::JobTypeCode("PostgreSqlLogBackup"), utils::JobTypeBackup},
    {enums::JobTypeCode("StorageCopyLogWorker"), utils::JobTypeCopy},
    {enums::JobTypeCode("EntraIdItemBackup"), utils::JobTypeBackup},
    {enums::JobTypeCode("ConfBackup"), utils::JobTypeBackup},
    {enums::JobTypeCode("CdpReplica"), utils::JobTypeReplication},
    {enums::JobTypeCode("TapeCopy"), utils::JobTypeCopy},
    {enums::JobTypeCode("EndpointBackup"), utils::JobTypeBackup},
    {enums::JobTypeCode("EndpointSqlLogBackup"), utils::JobTypeBackup},
    {enums::JobTypeCode("EndpointOracleLogBackup"), utils::JobTypeBackup},
    {enums::JobTypeCode("EndpointPostgreSqlLogBackup"), utils::JobTypeBackup},
    {enums::JobTypeCode("OracleRMANBackup"), utils::JobTypeBackup},
    {enums::JobTypeCode("SapHanaBackintBackup"), utils::JobTypeBackup},
    {enums::JobTypeCode("OracleRMANBackupCopyWorker"), utils::JobTypeCopy},
    {enums::JobTypeCode("SapHanaBackintBackupCopyWorker"), utils::JobTypeCopy},
    {enums::JobTypeCode("PluginBackupCopyPolicy"), utils::JobTypeCopy},
    {enums::JobTypeCode("SapOracleBackintBackup"), utils::JobTypeBackup},
    {enums::JobTypeCode("SapOracleBackintBackupCopyWorker"), utils::JobTypeCopy},
    {enums::JobTypeCode("MSSQLPluginBackup"), utils::JobTypeBackup},
    {enums::JobTypeCode("MSSQLPluginBackupCopyWorker"), utils::JobTypeCopy},
    {enums::JobTypeCode("DB2PluginBackup"), utils::JobTypeBackup},
    {enums::JobTypeCode("DB2PluginBackupCopyWorker"), utils::JobTypeCopy},
    {enums::JobTypeCode("CloudBackup"), utils::JobTypeBackup},
    {enums::JobTypeCode("EpAgentManagement"), utils::JobTypeBackup},
    {enums::JobTypeCode("EpAgentPolicy"), utils::JobTypeBackup},
    {enums::JobTypeCode("EpAgentBackup"), utils::JobTypeBackup},
    {enums::JobTypeCode("EpPluginPolicy"), utils::JobTypeBackup},
    {enums::JobTypeCode("EpPluginPolicyLog"), utils::JobTypeBackup},
    {enums::JobTypeCode("NasBackup"), utils::JobTypeBackup},
    {enums::JobTypeCode("NasBackupCopy"), utils::JobTypeCopy},
    {enums::JobTypeCode("PlatformSnapshotJob"), utils::JobTypeBackup},
    {enums::JobTypeCode("PlatformBackupJob"), utils::JobTypeBackup},
    {enums::JobTypeCode("PlatformSnapshotCopyJob"), utils::JobTypeCopy},
    {enums::JobTypeCode("PlatformServiceJob"), utils::JobTypeBackup},
    {enums::JobTypeCode("PlatformBackupArchieveJob"), utils::JobTypeArchive},
    {enums::JobTypeCode("ArchiveCopy"), utils::JobTypeCopy},
    {enums::JobTypeCode("PerVmParentBackup"), utils::JobTypeBackup},
    {enums::JobTypeCode("PerVmMoveBackup"), utils::JobTypeReplication},
    {enums::JobTypeCode("PerVmCopyBackup"), utils::JobTypeCopy},
}};

}  // namespace

std::string GetJobType(std::uint32_t jobType) {
  for (const auto& t : kJobTypes) {
    if (t.code == jobType) return std::string(t.name);
  }
  std::string code = std::to_string(jobType);
  utils::AddLog("Job type not defined: " + code, utils::LogLevel::Warning);
  return code;
}

std::string GetJobLevel(std::string_view level) {
  if (level == utils::JobLevelFull) return std::string(utils::JobLevelFull);
  if (level == utils::JobLevelIncremental) return std::string(utils::JobLevelIncremental);
  utils::AddLog("Job level not defined: " + utils::CutQuote(level), utils::LogLevel::Warning);
  return std::string(utils::JobLevelNotDefined);
}

}  // namespace veeamV12::helpers
