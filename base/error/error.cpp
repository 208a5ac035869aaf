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

}  // namespace utils
