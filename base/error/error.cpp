#include "base/error/error.h"

namespace utils {
namespace {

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

std::string CutQuote(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  size_t end = limit;
  // Back off over continuation bytes to the start of the character that does not fit.
  size_t lead = end;
  while (lead > 0 && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80 && end - lead < 3) {
    --lead;
  }
  if ((static_cast<unsigned char>(text[lead]) & 0xC0) != 0x80) end = lead;
  std::string out(text.substr(0, end));
  out += "... (" + std::to_string(text.size()) + " bytes)";
  return out;
}

}  // namespace utils
