// The selection list and the one-line text prompt.
//
// On a terminal the list shows at most `size` options at a time and scrolls, marks the
// current one with ">", moves with the arrow keys, takes the current one with Enter, and
// filters the options by what is typed (Backspace takes back; Ctrl-C interrupts). When its
// input is not a terminal, it prints the options, reads one line, and takes the option whose
// text that line names, so that a session can be scripted.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "platform/console/console.h"

namespace console {

inline constexpr const char* kDefaultSelectLabel = "Please select an option";

struct SelectOptions {
  std::string label = kDefaultSelectLabel;
  size_t size = 5;  // options visible at a time
};

// The text of the chosen option. Errors: InterruptError (Ctrl-C), EndOfInputError (input
// ended before a choice), or a plain error for a list without options.
utils::Result<std::string> Select(const std::vector<std::string>& items,
                                  const SelectOptions& options = {}, const Io& io = Current());

// Shows `label` followed by ": ", reads one line and gives it without its line end.
// EndOfInputError when the input ended before anything was typed.
utils::Result<std::string> Prompt(const std::string& label, const Io& io = Current());

// What the list shows: the options that match the filter, the current one, and the first
// one visible. Exposed for the list's tests.
class ListState {
 public:
  ListState(std::vector<std::string> items, size_t size);

  void Up();
  void Down();
  void Type(const std::string& text);
  void Backspace();

  const std::string& Filter() const { return filter_; }
  // Indexes into the items of the options that match the filter.
  const std::vector<size_t>& Matches() const { return matches_; }
  // The options shown now, in order, and which of them is current.
  std::vector<std::string> Visible() const;
  size_t CursorInView() const { return cursor_ - top_; }
  // The current option's text; nullptr when nothing matches.
  const std::string* Current() const;

 private:
  void Refilter();

  std::vector<std::string> items_;
  size_t size_;
  std::string filter_;
  std::vector<size_t> matches_;
  size_t cursor_ = 0;
  size_t top_ = 0;
};

}  // namespace console
