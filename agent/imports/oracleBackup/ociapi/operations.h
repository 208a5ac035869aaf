// One function per OCI operation the importer uses. List operations return one page and the
// next page token (empty after the last page); `page` empty asks for the first page.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agent/imports/oracleBackup/ociapi/ociapi.h"
#include "agent/imports/oracleBackup/ociapi/types.h"

namespace ociapi {

template <class T>
struct Page {
  std::vector<T> items;
  std::string next;  // empty: last page
};

// Identity.
utils::Result<Compartment> GetCompartment(const Client& c, const std::string& id);
utils::Result<Page<Compartment>> ListCompartments(const Client& c, const std::string& compartmentId,
                                                  const std::string& page);
// Block storage.
utils::Result<Page<Named>> ListOracleDefinedVolumeBackupPolicies(const Client& c);
utils::Result<Page<Named>> ListVolumeBackupPolicies(const Client& c, const std::string& compartmentId,
                                                    const std::string& page);
utils::Result<Page<Named>> ListVolumes(const Client& c, const std::string& compartmentId,
                                       const std::string& page);
utils::Result<Page<Named>> ListBootVolumes(const Client& c, const std::string& compartmentId,
                                           const std::string& page);
utils::Result<Page<Named>> ListVolumeGroups(const Client& c, const std::string& compartmentId,
                                            const std::string& page);
utils::Result<Page<BlockBackup>> ListVolumeBackups(const Client& c, const std::string& compartmentId,
                                                   const std::string& page);
utils::Result<Page<BlockBackup>> ListBootVolumeBackups(const Client& c,
                                                       const std::string& compartmentId,
                                                       const std::string& page);
utils::Result<Page<BlockBackup>> ListVolumeGroupBackups(const Client& c,
                                                        const std::string& compartmentId,
                                                        const std::string& page);
utils::Result<Page<VolumeBackupPolicyAssignment>> GetVolumeBackupPolicyAssetAssignment(
    const Client& c, const std::string& assetId, const std::string& page);
utils::Result<Named> GetVolume(const Client& c, const std::string& id);
utils::Result<Named> GetBootVolume(const Client& c, const std::string& id);
utils::Result<Named> GetVolumeGroup(const Client& c, const std::string& id);
// Database and database recovery.
utils::Result<Page<DatabaseBackupSummary>> ListDatabaseBackups(const Client& c,
                                                               const std::string& compartmentId,
                                                               const std::string& page);
utils::Result<Database> GetDatabase(const Client& c, const std::string& id);
utils::Result<Page<ProtectionPolicySummary>> ListProtectionPolicies(
    const Client& c, const std::string& compartmentId, const std::string& page);
utils::Result<Page<ProtectedDatabaseSummary>> ListProtectedDatabases(
    const Client& c, const std::string& compartmentId, const std::string& policyId,
    const std::string& page);
// MySQL HeatWave, PostgreSQL, OpenSearch.
utils::Result<Page<MySqlBackupSummary>> ListMySqlBackups(const Client& c,
                                                         const std::string& compartmentId,
                                                         const std::string& page);
utils::Result<Named> GetMySqlDbSystem(const Client& c, const std::string& id);
utils::Result<Page<PsqlBackupSummary>> ListPsqlBackups(const Client& c,
                                                       const std::string& compartmentId,
                                                       const std::string& page);
utils::Result<Named> GetPsqlDbSystem(const Client& c, const std::string& id);
utils::Result<Page<OpensearchClusterBackupSummary>> ListOpensearchClusterBackups(
    const Client& c, const std::string& compartmentId, const std::string& page);

}  // namespace ociapi
