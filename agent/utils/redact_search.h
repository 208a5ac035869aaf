// The redactor's search: one pass over a text that finds every form of every secret, however
// its characters are escaped, in time linear in the text.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "agent/utils/redact_forms.h"
#include "base/error/error.h"

namespace utils::redaction {

// The parts of `text` that say a secret of `dict`, merged (sorted, neither overlapping nor
// touching); among them every part that starts before `before`. Uses the calling thread's
// working memory.
std::vector<TextSpan> SearchText(const Dictionary& dict, std::string_view text, size_t before);

// The steps that the last search on this thread took.
size_t LastSteps();

}  // namespace utils::redaction
