// The OCI records the importer reads, with the fields it reads (keys as the services send them).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json/json.h"

namespace ociapi {

#define OCI_F(T, key, member) json::Field(key, &T::member)

struct Compartment {
  std::string Id;
  std::string CompartmentId;
  std::string Name;
  std::string LifecycleState;
  static constexpr auto JsonFields() {
    return std::make_tuple(OCI_F(Compartment, "id", Id), OCI_F(Compartment, "compartmentId", CompartmentId),
                           OCI_F(Compartment, "name", Name),
                           OCI_F(Compartment, "lifecycleState", LifecycleState));
  }
};

// A named resource: volume backup policy, volume, boot volume, volume group, DB system.
struct Named {
  std::string Id;
  std::string DisplayName;
  static constexpr auto JsonFields() {
    return std::make_tuple(OCI_F(Named, "id", Id), OCI_F(Named, "displayName", DisplayName));
  }
};

struct VolumeBackupPolicyAssignment {
  std::string Id;
  std::string AssetId;
  std::string PolicyId;
  static constexpr auto JsonFields() {
    return std::make_tuple(OCI_F(VolumeBackupPolicyAssignment, "id", Id),
                           OCI_F(VolumeBackupPolicyAssignment, "assetId", AssetId),
                           OCI_F(VolumeBackupPolicyAssignment, "policyId", PolicyId));
  }
};

struct ProtectionPolicySummary {
  std::string Id;
  std::string DisplayName;
  static constexpr auto JsonFields() {
    return std::make_tuple(OCI_F(ProtectionPolicySummary, "id", Id),
                           OCI_F(ProtectionPolicySummary, "displayName", DisplayName));
  }
};

struct ProtectedDatabaseSummary {
  std::string Id;
  std::string DatabaseId;
  static constexpr auto JsonFields() {
    return std::make_tuple(OCI_F(ProtectedDatabaseSummary, "id", Id),
                           OCI_F(ProtectedDatabaseSummary, "databaseId", DatabaseId));
  }
};

// Volume, boot volume and volume group backups: the asset's OCID is in one of three keys.
struct BlockBackup {
  std::string Id;
  std::string LifecycleState;
  std::string TimeCreated;
  std::string VolumeId;
  std::string BootVolumeId;
  std::string VolumeGroupId;
  std::optional<int64_t> SizeInGBs;
  std::optional<std::string> ExpirationTime;
  std::string Type;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        OCI_F(BlockBackup, "id", Id), OCI_F(BlockBackup, "lifecycleState", LifecycleState),
        OCI_F(BlockBackup, "timeCreated", TimeCreated), OCI_F(BlockBackup, "volumeId", VolumeId),
        OCI_F(BlockBackup, "bootVolumeId", BootVolumeId),
        OCI_F(BlockBackup, "volumeGroupId", VolumeGroupId),
        OCI_F(BlockBackup, "sizeInGBs", SizeInGBs),
        OCI_F(BlockBackup, "expirationTime", ExpirationTime), OCI_F(BlockBackup, "type", Type));
  }
};

struct DatabaseBackupSummary {
  std::string Id;
  std::string DatabaseId;
  std::string Type;
  std::string TimeStarted;
  std::string TimeEnded;
  std::string LifecycleState;
  std::optional<double> DatabaseSizeInGBs;
  static constexpr auto JsonFields() {
    return std::make_tuple(OCI_F(DatabaseBackupSummary, "id", Id),
                           OCI_F(DatabaseBackupSummary, "databaseId", DatabaseId),
                           OCI_F(DatabaseBackupSummary, "type", Type),
                           OCI_F(DatabaseBackupSummary, "timeStarted", TimeStarted),
                           OCI_F(DatabaseBackupSummary, "timeEnded", TimeEnded),
                           OCI_F(DatabaseBackupSummary, "lifecycleState", LifecycleState),
                           OCI_F(DatabaseBackupSummary, "databaseSizeInGBs", DatabaseSizeInGBs));
  }
};

struct DbBackupConfig {
  std::optional<int64_t> RecoveryWindowInDays;
  static constexpr auto JsonFields() {
    return std::make_tuple(OCI_F(DbBackupConfig, "recoveryWindowInDays", RecoveryWindowInDays));
  }
};

struct Database {
  std::string Id;
  std::string DbName;
  std::string TimeCreated;
  std::optional<DbBackupConfig> DbBackupConfig_;
  static constexpr auto JsonFields() {
    return std::make_tuple(OCI_F(Database, "id", Id), OCI_F(Database, "dbName", DbName),
                           OCI_F(Database, "timeCreated", TimeCreated),
                           OCI_F(Database, "dbBackupConfig", DbBackupConfig_));
  }
};

struct MySqlBackupSummary {
  std::string Id;
  std::string TimeCreated;
  std::string LifecycleState;
  std::string BackupType;
  std::string DbSystemId;
  std::optional<int64_t> BackupSizeInGBs;
  std::optional<int64_t> RetentionInDays;
  static constexpr auto JsonFields() {
    return std::make_tuple(OCI_F(MySqlBackupSummary, "id", Id),
                           OCI_F(MySqlBackupSummary, "timeCreated", TimeCreated),
                           OCI_F(MySqlBackupSummary, "lifecycleState", LifecycleState),
                           OCI_F(MySqlBackupSummary, "backupType", BackupType),
                           OCI_F(MySqlBackupSummary, "dbSystemId", DbSystemId),
                           OCI_F(MySqlBackupSummary, "backupSizeInGBs", BackupSizeInGBs),
                           OCI_F(MySqlBackupSummary, "retentionInDays", RetentionInDays));
  }
};

struct PsqlBackupSummary {
  std::string Id;
  std::string TimeCreated;
  std::string LifecycleState;
  std::string DbSystemId;
  std::optional<int64_t> BackupSize;
  std::optional<int64_t> RetentionPeriod;
  static constexpr auto JsonFields() {
    return std::make_tuple(OCI_F(PsqlBackupSummary, "id", Id),
                           OCI_F(PsqlBackupSummary, "timeCreated", TimeCreated),
                           OCI_F(PsqlBackupSummary, "lifecycleState", LifecycleState),
                           OCI_F(PsqlBackupSummary, "dbSystemId", DbSystemId),
                           OCI_F(PsqlBackupSummary, "backupSize", BackupSize),
                           OCI_F(PsqlBackupSummary, "retentionPeriod", RetentionPeriod));
  }
};

struct OpensearchClusterBackupSummary {
  std::string Id;
  std::string TimeCreated;
  std::string LifecycleState;
  std::string SourceClusterDisplayName;
  std::optional<double> BackupSize;
  std::optional<std::string> TimeExpired;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        OCI_F(OpensearchClusterBackupSummary, "id", Id),
        OCI_F(OpensearchClusterBackupSummary, "timeCreated", TimeCreated),
        OCI_F(OpensearchClusterBackupSummary, "lifecycleState", LifecycleState),
        OCI_F(OpensearchClusterBackupSummary, "sourceClusterDisplayName", SourceClusterDisplayName),
        OCI_F(OpensearchClusterBackupSummary, "backupSize", BackupSize),
        OCI_F(OpensearchClusterBackupSummary, "timeExpired", TimeExpired));
  }
};

#undef OCI_F

}  // namespace ociapi
