// Signed manifests of published programs.
//
// Next to each program the download area publishes "<program>.sig", a text file of five lines:
//
//   version=<the version text, exactly as in version.txt>
//   platform=<the platform folder without its slashes, "Linux/X64">
//   program=<the program's file name, "kestrum">
//   sha256=<the program file's SHA-256, 64 lower-case hex digits>
//   signature=<standard Base64 (with padding) of the 64-byte Ed25519 signature>
//
// each ending in "\n". The signature covers the bytes of the first four lines, their line ends
// included. A program is accepted only when the signature verifies with the public key built
// into the updater and the four fields equal what the updater asked for and received.
#pragma once

#include <string>
#include <string_view>

#include "base/error/error.h"

namespace signature {

// Longest .sig file accepted; a real one is a few hundred bytes.
inline constexpr std::size_t kMaxSignatureFile = 4096;

struct Manifest {
  std::string version;
  std::string platform;
  std::string program;
  std::string sha256;  // lower-case hex

  bool operator==(const Manifest&) const = default;
};

// The signed part: the four "key=value\n" lines.
std::string ManifestText(const Manifest& manifest);

// The whole .sig file for `manifest`, signed with the Ed25519 private key in `privateKeyPem`.
utils::Result<std::string> Sign(const Manifest& manifest, std::string_view privateKeyPem);

// Checks the .sig file's signature with the Ed25519 public key in `publicKeyPem` and returns
// the manifest it signs. Errors name what was wrong: no key, a key that is not Ed25519, a
// malformed file, a signature that does not verify.
utils::Result<Manifest> Verify(std::string_view sigFile, std::string_view publicKeyPem);

// Verify, then compare the signed manifest with `expected`, field by field.
utils::Status Check(std::string_view sigFile, std::string_view publicKeyPem,
                    const Manifest& expected);

// The SHA-256 of a file's content as lower-case hex.
utils::Result<std::string> FileSha256(const std::string& path);

}  // namespace signature
