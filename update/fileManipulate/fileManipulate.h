// Installing a published program over the installed one.
#pragma once

#include <functional>
#include <string>

#include "base/error/error.h"
#include "platform/names/names.h"
#include "update/transfer/transfer.h"

namespace fileManipulate {

// What a download must prove before it replaces anything.
struct Expected {
  std::string publicKeyPem;  // the Ed25519 key that signs published programs
  std::string version;       // the version the download was asked for
  const names::Platform* platform = &names::Current();
};

// Replaces `to` by `from` in one step; 0 or -1 with errno, as rename(2).
using RenameFn = std::function<int(const char* from, const char* to)>;

// Fetches `URL` and installs its body as `fileName` in `folder` (the working folder when
// empty):
//   1. the body is written whole into a new file created exclusively beside the target
//      (".<fileName>.download-XXXXXX", readable by its owner only), then flushed to disk;
//   2. "<URL>.sig" is fetched and must hold a signed manifest (see update/signature) that
//      verifies with the public key and names the expected version, the platform, `fileName`
//      and the SHA-256 of the file as written;
//   3. the file is made executable (0755 under the umask, never writable by others) and
//      renamed over the target.
// Every error removes the temporary file and leaves the target as it was.
utils::Status downloadFile(transfer::Fetcher& fetcher, const std::string& URL,
                           const std::string& fileName, const std::string& folder,
                           const Expected& expected, const RenameFn& rename = {});

// The platform's folder in a manifest: the download folder without its slashes ("Linux/X64").
std::string ManifestPlatform(const names::Platform& platform);

}  // namespace fileManipulate
