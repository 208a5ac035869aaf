// The run's redactor: the one filter that every text leaving the process passes through
// (standard output and error, the daily log files, the hub's log report, and whatever an error
// carries to them). A product may echo what it was sent, so any answer body can hold our own
// credentials; the redactor replaces each secret it knows with "[redacted]".
//
// It knows what the run tells it:
//  - the connection's credential settings (the run adds the values of the keys that the
//    importer's executor names, see imports::ToolExecutor::CredentialKeys);
//  - every token or session id an importer obtains (the kit's token source and the importers'
//    own clients add what they receive);
//  - user and password pairs sent as Basic credentials (AddBasicSecret).
// Each secret is searched in the forms it travels in: as is, JSON-escaped, form-encoded
// (blank as "+" or "%20"), and Base64. Values shorter than kMinSecretBytes are not searched:
// replacing every "ab" of a text would make it unreadable and protect nothing.
//
//   utils::AddSecret(answer->access_token);
//   utils::MakeLog(text, utils::LogLevel::Error);   // MakeLog redacts; so do AddLog, the run's
//                                                    // printed lines and the hub report
//
// Safe to use from the importers' parallel tasks. The run forgets a connection's secrets when
// that connection's run ends (ForgetSecrets).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace utils {

inline constexpr size_t kMinSecretBytes = 4;
inline constexpr std::string_view kRedacted = "[redacted]";

// Adds a secret of the running connection, in all its forms. Shorter than kMinSecretBytes:
// ignored.
void AddSecret(std::string_view secret);

// Adds the password, and the Base64 of "user:password" (the value of a Basic header), as
// secrets.
void AddBasicSecret(std::string_view user, std::string_view password);

// `text` with every known secret replaced by "[redacted]". Longer forms are replaced first, so
// a secret that holds another is replaced whole.
std::string Redact(std::string_view text);

// Forgets every secret added so far.
void ForgetSecrets();

// Adds the secrets while it lives and forgets all of them when it ends: the scope of one
// connection's run.
class SecretScope {
 public:
  SecretScope() { ForgetSecrets(); }
  ~SecretScope() { ForgetSecrets(); }
  SecretScope(const SecretScope&) = delete;
  SecretScope& operator=(const SecretScope&) = delete;
};

}  // namespace utils
