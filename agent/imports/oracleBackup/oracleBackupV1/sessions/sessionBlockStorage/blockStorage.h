// Job sessions from block storage backups: volume, boot volume and volume group backups.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/imports/oracleBackup/ociapi/types.h"
#include "agent/imports/oracleBackup/oracleBackupV1/sessions/common.h"

namespace oracleBackupV1::sessionBlockStorage {

enum class Kind { Volume, BootVolume, VolumeGroup };

// The OCID of the backup's volume, boot volume or volume group.
const std::string& AssetId(Kind kind, const ociapi::BlockBackup& backup);

// Whether the backup is taken: it has an OCID and an asset OCID, its state is "AVAILABLE" or
// "FAULTY" and it was created within the window. An unreadable creation time is an error.
utils::Result<bool> Selected(Kind kind, const ociapi::BlockBackup& backup,
                             const sessions::Window& window);

// The session of a taken backup whose asset is displayed as `assetName`.
utils::Result<sessions::SessionRow> Session(Kind kind, const ociapi::BlockBackup& backup,
                                            std::string_view assetName,
                                            const std::vector<utils::Policy>& policies);

}  // namespace oracleBackupV1::sessionBlockStorage
