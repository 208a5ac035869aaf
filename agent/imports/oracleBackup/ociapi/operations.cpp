#include "agent/imports/oracleBackup/ociapi/operations.h"

#include "base/httpclient/encoding.h"

namespace ociapi {
namespace {

template <class T>
struct Items {
  std::vector<T> items;
  static constexpr auto JsonFields() { return std::make_tuple(json::Field("items", &Items::items)); }
};

utils::Error Unreadable(std::string_view op, const utils::Error& err) {
  return utils::Wrapf(std::string(op) + ": answer could not be read: ", err);
}

// A list answered as a bare JSON array (identity, block storage, database, MySQL).
template <class T>
utils::Result<Page<T>> ListArray(const Client& c, std::string_view op, std::string_view path,
                                 const httpclient::Values& query) {
  auto a = c.Get(op, path, query);
  if (!a) return utils::Fail(a.error());
  Page<T> p;
  if (auto s = json::UnmarshalInto(a->body, p.items); !s) return utils::Fail(Unreadable(op, s.error()));
  p.next = a->next_page;
  return p;
}

// A list answered as {"items": [...]} (recovery, PostgreSQL, OpenSearch).
template <class T>
utils::Result<Page<T>> ListItems(const Client& c, std::string_view op, std::string_view path,
                                 const httpclient::Values& query) {
  auto a = c.Get(op, path, query);
  if (!a) return utils::Fail(a.error());
  Items<T> items;
  if (auto s = json::UnmarshalInto(a->body, items); !s) return utils::Fail(Unreadable(op, s.error()));
  return Page<T>{std::move(items.items), a->next_page};
}

template <class T>
utils::Result<T> GetOne(const Client& c, std::string_view op, std::string_view collection,
                        const std::string& id) {
  auto a = c.Get(op, std::string(collection) + "/" + httpclient::EscapePathSegment(id), {});
  if (!a) return utils::Fail(a.error());
  T v;
  if (auto s = json::UnmarshalInto(a->body, v); !s) return utils::Fail(Unreadable(op, s.error()));
  return v;
}

httpclient::Values Paged(const std::string& compartmentId, const std::string& page, bool limit) {
  httpclient::Values q{{"compartmentId", {compartmentId}}};
  if (limit) q["limit"] = {"500"};
  if (!page.empty()) q["page"] = {page};
  return q;
}

}  // namespace

utils::Result<Compartment> GetCompartment(const Client& c, const std::string& id) {
  return GetOne<Compartment>(c, "GetCompartment", "/compartments", id);
}
utils::Result<Page<Compartment>> ListCompartments(const Client& c, const std::string& compartmentId,
                                                  const std::string& page) {
  auto q = Paged(compartmentId, page, false);
  q["compartmentIdInSubtree"] = {"true"};
  q["lifecycleState"] = {"ACTIVE"};
  return ListArray<Compartment>(c, "ListCompartments", "/compartments", q);
}
utils::Result<Page<Named>> ListOracleDefinedVolumeBackupPolicies(const Client& c) {
  return ListArray<Named>(c, "ListVolumeBackupPolicies", "/volumeBackupPolicies", {});
}
utils::Result<Page<Named>> ListVolumeBackupPolicies(const Client& c, const std::string& cid,
                                                    const std::string& page) {
  return ListArray<Named>(c, "ListVolumeBackupPolicies", "/volumeBackupPolicies", Paged(cid, page, true));
}
utils::Result<Page<Named>> ListVolumes(const Client& c, const std::string& cid, const std::string& page) {
  return ListArray<Named>(c, "ListVolumes", "/volumes", Paged(cid, page, true));
}
utils::Result<Page<Named>> ListBootVolumes(const Client& c, const std::string& cid,
                                           const std::string& page) {
  return ListArray<Named>(c, "ListBootVolumes", "/bootVolumes", Paged(cid, page, true));
}
utils::Result<Page<Named>> ListVolumeGroups(const Client& c, const std::string& cid,
                                            const std::string& page) {
  return ListArray<Named>(c, "ListVolumeGroups", "/volumeGroups", Paged(cid, page, true));
}
utils::Result<Page<BlockBackup>> ListVolumeBackups(const Client& c, const std::string& cid,
                                                   const std::string& page) {
  return ListArray<BlockBackup>(c, "ListVolumeBackups", "/volumeBackups", Paged(cid, page, true));
}
utils::Result<Page<BlockBackup>> ListBootVolumeBackups(const Client& c, const std::string& cid,
                                                       const std::string& page) {
  return ListArray<BlockBackup>(c, "ListBootVolumeBackups", "/bootVolumeBackups",
                                Paged(cid, page, true));
}
utils::Result<Page<BlockBackup>> ListVolumeGroupBackups(const Client& c, const std::string& cid,
                                                        const std::string& page) {
  return ListArray<BlockBackup>(c, "ListVolumeGroupBackups", "/volumeGroupBackups",
                                Paged(cid, page, true));
}
utils::Result<Page<VolumeBackupPolicyAssignment>> GetVolumeBackupPolicyAssetAssignment(
    const Client& c, const std::string& assetId, const std::string& page) {
  httpclient::Values q{{"assetId", {assetId}}};
  if (!page.empty()) q["page"] = {page};
  return ListArray<VolumeBackupPolicyAssignment>(c, "GetVolumeBackupPolicyAssetAssignment",
                                                 "/volumeBackupPolicyAssignments", q);
}
utils::Result<Named> GetVolume(const Client& c, const std::string& id) {
  return GetOne<Named>(c, "GetVolume", "/volumes", id);
}
utils::Result<Named> GetBootVolume(const Client& c, const std::string& id) {
  return GetOne<Named>(c, "GetBootVolume", "/bootVolumes", id);
}
utils::Result<Named> GetVolumeGroup(const Client& c, const std::string& id) {
  return GetOne<Named>(c, "GetVolumeGroup", "/volumeGroups", id);
}
utils::Result<Page<DatabaseBackupSummary>> ListDatabaseBackups(const Client& c, const std::string& cid,
                                                               const std::string& page) {
  return ListArray<DatabaseBackupSummary>(c, "ListBackups", "/backups", Paged(cid, page, true));
}
utils::Result<Database> GetDatabase(const Client& c, const std::string& id) {
  return GetOne<Database>(c, "GetDatabase", "/databases", id);
}
utils::Result<Page<ProtectionPolicySummary>> ListProtectionPolicies(const Client& c,
                                                                    const std::string& cid,
                                                                    const std::string& page) {
  return ListItems<ProtectionPolicySummary>(c, "ListProtectionPolicies", "/protectionPolicies",
                                            Paged(cid, page, false));
}
utils::Result<Page<ProtectedDatabaseSummary>> ListProtectedDatabases(const Client& c,
                                                                     const std::string& cid,
                                                                     const std::string& policyId,
                                                                     const std::string& page) {
  auto q = Paged(cid, page, false);
  q["protectionPolicyId"] = {policyId};
  return ListItems<ProtectedDatabaseSummary>(c, "ListProtectedDatabases", "/protectedDatabases", q);
}
utils::Result<Page<MySqlBackupSummary>> ListMySqlBackups(const Client& c, const std::string& cid,
                                                         const std::string& page) {
  return ListArray<MySqlBackupSummary>(c, "ListBackups", "/backups", Paged(cid, page, true));
}
utils::Result<Named> GetMySqlDbSystem(const Client& c, const std::string& id) {
  return GetOne<Named>(c, "GetDbSystem", "/dbSystems", id);
}
utils::Result<Page<PsqlBackupSummary>> ListPsqlBackups(const Client& c, const std::string& cid,
                                                       const std::string& page) {
  return ListItems<PsqlBackupSummary>(c, "ListBackups", "/backups", Paged(cid, page, true));
}
utils::Result<Named> GetPsqlDbSystem(const Client& c, const std::string& id) {
  return GetOne<Named>(c, "GetDbSystem", "/dbSystems", id);
}
utils::Result<Page<OpensearchClusterBackupSummary>> ListOpensearchClusterBackups(
    const Client& c, const std::string& cid, const std::string& page) {
  return ListItems<OpensearchClusterBackupSummary>(c, "ListOpensearchClusterBackups",
                                                   "/opensearchClusterBackups",
                                                   Paged(cid, page, true));
}

}  // namespace ociapi
