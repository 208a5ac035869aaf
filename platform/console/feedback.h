// What the run log needs of a running spinner: the agent's message log feeds whichever
// spinner the menu started last, without knowing the console kit.
#pragma once

#include <string>

namespace console {

class Feedback {
 public:
  virtual ~Feedback() = default;
  // The spinner's running text.
  virtual void SetText(const std::string& text) = 0;
  // Shows `text` as the spinner's failure line and stops it.
  virtual void Fail(const std::string& text) = 0;
};

}  // namespace console
