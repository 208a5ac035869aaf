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
// Each secret is searched in the forms it travels in: as is; with any character written as a
// JSON escape (once, twice or three times escaped: "\/", "\u003c" or "\u003C", "\\u00e9",
// UTF-16 pairs), a percent escape (either hex case, also of characters that need none, or
// encoded twice), "+" for a blank, or an XML character reference ("&amp;", "&lt;", "&#60;",
// "&#x3c;"), mixed character by character; and its Base64 and Base64url, whole or inside a
// longer encoded text at any alignment (there, the characters made of the secret's bits alone).
// Values shorter than kMinSecretBytes are not searched: replacing every "ab" of a text would make
// it unreadable and protect nothing.
//
// A text cut by whoever wrote it (a driver that cuts a long message, a product that cuts its echo
// of a request) may end with the beginning of a secret, or begin with its end, in any of those
// forms: that part is hidden too, when it says kMinSecretBytes bytes or more (an escape cut in
// two, part of one character, stays). So the very ends of a text are hidden where they equal
// such a part, and nowhere else; a caller redacts an outside text on its own, where its ends are
// the text's (CutQuote does), not only once it sits inside a longer line.
//
// Every form of every secret is found first, and the parts found are merged: overlapping or
// touching parts (of one secret or of several) become one "[redacted]". A secret's forms are
// prepared when it is added; a search reads the text once, whatever the number of secrets, and
// its cost grows with the text, whatever the secrets' length, repetition or overlap (and, where
// forms start, with the logarithm of the secrets' total size: see redact.cpp). Adding a secret
// costs about its own size (amortised, times that logarithm); adding a known one, a lookup.
//
// The redactor is also utils::CutQuote's filter (it installs itself when it is first used): a
// quote of an outside text is redacted before it is cut, so a cut never keeps a secret's first
// bytes, and the size that the quote names is that of the text as it came.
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

#include "base/error/error.h"

namespace utils {

inline constexpr size_t kMinSecretBytes = 4;
inline constexpr std::string_view kRedacted = "[redacted]";

// The longest value that a product may hand out (a token, a session id) for the run to register
// as a secret. A longer one is refused: the connection's run ends with an error naming the
// bound, and nothing of it is registered.
inline constexpr size_t kMaxHandedOutBytes = size_t{64} << 10;

// Adds a secret of the running connection, in all its forms. Shorter than kMinSecretBytes:
// ignored.
void AddSecret(std::string_view secret);

// Adds a value that a product handed out (a token, a session id) as a secret of the running
// connection; above kMaxHandedOutBytes: "value handed out by the product is larger than the
// bound of 65536 bytes (<size> bytes)", and nothing is added.
Status AddHandedOutSecret(std::string_view value);

// Adds the password, and the Base64 of "user:password" (the value of a Basic header), as
// secrets.
void AddBasicSecret(std::string_view user, std::string_view password);

// `text` with every part that says a known secret replaced by "[redacted]"; a secret that holds
// another, and secrets that overlap, are replaced whole.
std::string Redact(std::string_view text);

// Forgets every secret added so far.
void ForgetSecrets();

// The steps that the last search on this thread took (an entry taking a reading, a link
// followed): a text of n bytes costs a few steps a byte, whatever the secrets; past 64 steps a
// byte a search hides the rest of the text instead of going on.
size_t LastSearchSteps();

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
