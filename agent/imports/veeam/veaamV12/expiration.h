// How long the product keeps what a job session wrote, derived from the retention settings in
// the options XML of the session's job and, for tape jobs, of the media pool written to.
//
// Elements are named by paths: //A/B is the first B child of an A element anywhere in the
// document, in document order. An element's text is its character data up to its first child
// element (comments are skipped); an integer is that text as a signed decimal, no blanks.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/utils/timefmt.h"

namespace veeamV12 {

// The end of a retention, when one was found; otherwise `time` is the creation time.
struct Expiration {
  utils::Time time;
  bool found = false;
};

// The expiration by a media pool's id (getMediaPoolExpirationDate of the client).
using MediaPoolExpiration = std::function<utils::Result<Expiration>(const std::string& poolId,
                                                                    const utils::Time& creation)>;

// The expiration of a session created at `creation` (a UTC reading) by its job's options:
// the tape media pool of the session's kind (full or incremental) when the options name one,
// else the short-term retention (days or months), else the retention type's days to keep or
// cycles (a day per cycle). Additions are calendar additions: January 31 plus one month is
// March 3 (March 2 in a leap year). Options that are not XML fail with the parser's
// description; an integer that does not read fails, except RetainDaysToKeep and RetainCycles,
// which then give no retention. Options without an element give no retention.
utils::Result<Expiration> calculateExpirationTime(std::string_view options,
                                                  const utils::Time& creation, bool isFull,
                                                  const MediaPoolExpiration& mediaPool);

// The expiration by a media pool's options: an OverwriteRetention of "Period" with an
// OverwritePeriod of Days, Weeks or Months and its Value; anything else gives no retention.
utils::Result<Expiration> mediaPoolExpirationByOptions(std::string_view poolOptions,
                                                       const utils::Time& creation);

}  // namespace veeamV12
