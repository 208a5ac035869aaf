#include "base/error/error.h"

#include <algorithm>
#include <atomic>

namespace utils {
namespace {

std::atomic<const QuoteFilter*> quote_filter{nullptr};

class PlainError final : public ErrorBase {
 public:
  PlainError(std::string text, Error cause) : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string Text() const override { return text_; }
  const Error* Unwrap() const override { return cause_ ? &cause_ : nullptr; }

 private:
  std::string text_;
  Error cause_;
};

}  // namespace

Error::Error(std::string text) : impl_(std::make_shared<PlainError>(std::move(text), Error())) {}

Error::Error(std::string text, Error cause)
    : impl_(std::make_shared<PlainError>(std::move(text), std::move(cause))) {}

std::string Error::Text() const { return impl_ ? impl_->Text() : std::string(); }

Error Error::Cause() const {
  if (!impl_) return Error();
  const Error* c = impl_->Unwrap();
  return c ? *c : Error();
}

Error Wrapf(std::string_view prefix, const Error& cause, std::string_view suffix) {
  std::string text(prefix);
  text += cause.Text();
  text += suffix;
  return Error(std::move(text), cause);
}

void SetQuoteFilter(const QuoteFilter* filter) {
  quote_filter.store(filter, std::memory_order_release);
}

std::string CutQuote(std::string_view text, size_t limit) {
  const bool cut = text.size() > limit;
  size_t end = text.size();
  if (cut) {
    end = limit;
    // Back off over continuation bytes to the start of the character that does not fit.
    size_t lead = end;
    while (lead > 0 && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80 && end - lead < 3) {
      --lead;
    }
    if ((static_cast<unsigned char>(text[lead]) & 0xC0) != 0x80) end = lead;
  }
  std::vector<TextSpan> hidden;
  const QuoteFilter* filter = quote_filter.load(std::memory_order_acquire);
  if (filter != nullptr) hidden = filter->Find(text, end);
  std::string out;
  out.reserve(end + 32);
  size_t from = 0;  // the text before it is in `out`
  bool marked = false;
  for (const TextSpan& span : hidden) {
    if (span.begin >= end) break;
    if (marked && span.begin <= from) {  // joins the part just hidden
      from = std::max(from, span.end);
      continue;
    }
    out.append(text.substr(from, span.begin - from));
    out += filter->Mark();
    from = span.end;
    marked = true;
  }
  if (from < end) out.append(text.substr(from, end - from));
  if (cut) out += "... (" + std::to_string(text.size()) + " bytes)";
  return out;
}

}  // namespace utils
