#include "agent/importers.h"

#include <string>

#include "agent/imports/acronis/acronisV1/acronis.h"
#include "agent/imports/arcServeUDP/arcServeUDPV9/arcserve.h"
#include "agent/imports/avamar/avamarV19/avamar.h"
#include "agent/imports/awsBackup/awsBackupV1/aws_backup.h"
#include "agent/imports/azureBackup/azureBackupV1/azure_backup.h"
#include "agent/imports/backupExec/backupExecV24/backup_exec.h"
#include "agent/imports/clumio/clumioV1/clumio.h"
#include "agent/imports/commvault/commvaultV1132/commvault.h"
#include "agent/imports/IBMStorageProtect/IBMStorageProtectV8122/storage_protect.h"
#include "agent/imports/dataProtector/dataProtectorV10/data_protector.h"
#include "agent/imports/dellnetworker/dellnetworkerV3/dellnetworker.h"
#include "agent/imports/druva/druvaV1/druva.h"
#include "agent/imports/netBackup/netBackupV104/netbackup.h"
#include "agent/imports/oracleBackup/oracleBackupV1/oracle_backup.h"
#include "agent/imports/registry.h"
#include "agent/imports/sqlNativeBackup/sqlNativeBackupV1/sql_native_backup.h"
#include "agent/imports/veeam/veaamV12/veeam.h"
#include "agent/utils/logs.h"

namespace {

// Each importer adds one line here when it joins, for example:
//   Register("Veeam Backup", "12", std::make_shared<veeamV12::VeeamBackup>());
[[maybe_unused]] void Register(std::string_view tool, std::string_view version,
                               std::shared_ptr<const imports::ToolExecutor> executor) {
  if (auto s = imports::RegisterExecutor(tool, version, std::move(executor)); !s) {
    utils::FatalStop("failed to register importer: " + s.error().Text());
  }
}

}  // namespace

void RegisterImporters() {
  Register("Acronis Cyber Protect Cloud", "1", std::make_shared<acronisV1::Acronis>());
  Register("Arcserve UDP", "9", std::make_shared<arcServeUDPV9::ArcServeUDP>());
  Register("Avamar", "19", std::make_shared<avamarV19::Avamar>());
  Register("Aws Backup", "1", std::make_shared<awsBackupV1::AwsBackup>());
  Register("Azure Backup", "1", std::make_shared<azureBackupV1::AzureBackup>());
  Register("Backup Exec", "24", std::make_shared<backupExecV24::BackupExec>());
  Register("Clumio", "1", std::make_shared<clumioV1::Clumio>());
  Register("Commvault", "1132", std::make_shared<commvaultV1132::Commvault>());
  Register("Data Protector", "10", std::make_shared<dataProtectorV10::DataProtector>());
  Register("Dell NetWorker", "3", std::make_shared<dellnetworkerV3::DellNetworker>());
  Register("Druva", "1", std::make_shared<druvaV1::Druva>());
  Register("IBM Storage Protect", "8122", std::make_shared<IBMStorageProtectV8122::IBMStorageProtect>());
  Register("NetBackup", "104", std::make_shared<netBackupV104::NetBackup>());
  Register("Oracle Cloud Infrastructure", "1", std::make_shared<oracleBackupV1::OracleBackup>());
  Register("SQL Native Backup", "1", std::make_shared<sqlNativeBackupV1::SqlNativeBackup>());
  Register("Veeam Backup", "12", std::make_shared<veeamV12::VeeamBackup>());
}
