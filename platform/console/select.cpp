#include "platform/console/select.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <istream>
#include <ostream>

#include "platform/console/terminal.h"
#include "base/strings/strings.h"

namespace console {
namespace {

// Cuts `text` to at most `columns` code points.
std::string Fit(const std::string& text, size_t columns) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (n == columns) return text.substr(0, i);
      ++n;
    }
  }
  return text;
}

enum class KeyKind { kUp, kDown, kEnter, kBackspace, kInterrupt, kEnd, kText, kOther };
struct Key {
  KeyKind kind = KeyKind::kOther;
  std::string text;
};

// Reads one byte; false at end of input or on a read failure.
bool ReadByte(int fd, unsigned char& out) {
  for (;;) {
    ssize_t n = ::read(fd, &out, 1);
    if (n == 1) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

// True when another byte arrives within `ms`.
bool MoreWithin(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
}

Key ReadKey(int fd) {
  unsigned char c = 0;
  if (!ReadByte(fd, c)) return {KeyKind::kEnd, ""};
  switch (c) {
    case '\r':
    case '\n':
      return {KeyKind::kEnter, ""};
    case 3:
      return {KeyKind::kInterrupt, ""};
    case 4:
      return {KeyKind::kEnd, ""};
    case 0x7f:
    case 0x08:
      return {KeyKind::kBackspace, ""};
    case 0x10:  // Ctrl-P
      return {KeyKind::kUp, ""};
    case 0x0e:  // Ctrl-N
      return {KeyKind::kDown, ""};
    default:
      break;
  }
  if (c == 0x1b) {
    // A lone Escape is ignored; a sequence is read up to its final byte.
    if (!MoreWithin(fd, 50)) return {KeyKind::kOther, ""};
    unsigned char intro = 0;
    if (!ReadByte(fd, intro)) return {KeyKind::kEnd, ""};
    if (intro != '[' && intro != 'O') return {KeyKind::kOther, ""};
    unsigned char fin = 0;
    do {
      if (!ReadByte(fd, fin)) return {KeyKind::kEnd, ""};
    } while (fin < 0x40 || fin > 0x7e);
    if (fin == 'A') return {KeyKind::kUp, ""};
    if (fin == 'B') return {KeyKind::kDown, ""};
    return {KeyKind::kOther, ""};
  }
  if (c < 0x20) return {KeyKind::kOther, ""};
  std::string text(1, static_cast<char>(c));
  // The rest of a UTF-8 character.
  int more = (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 0;
  for (int i = 0; i < more; ++i) {
    unsigned char b = 0;
    if (!ReadByte(fd, b)) break;
    text.push_back(static_cast<char>(b));
  }
  return {KeyKind::kText, text};
}

// Draws the list on a terminal, each time over what it drew before.
class Drawer {
 public:
  Drawer(const Io& io, const std::string& label) : io_(io), label_(label) {}

  void Draw(const ListState& state) {
    std::ostream& out = *io_.out;
    Erase();
    size_t width = static_cast<size_t>(std::max(Width(io_), 10)) - 1;
    out << "\x1b[1m?\x1b[0m " << Fit(label_ + ": " + state.Filter(), width - 2);
    lines_ = 1;
    auto visible = state.Visible();
    if (visible.empty()) {
      out << "\r\n  " << Fit("No results", width - 2);
      ++lines_;
    }
    for (size_t i = 0; i < visible.size(); ++i) {
      bool current = i == state.CursorInView();
      out << "\r\n";
      if (current) {
        out << "\x1b[36m> " << Fit(visible[i], width - 2) << "\x1b[0m";
      } else {
        out << "  " << Fit(visible[i], width - 2);
      }
      ++lines_;
    }
    out << std::flush;
  }

  // Takes the list off the screen; the cursor ends where the label was.
  void Erase() {
    if (lines_ == 0) return;
    std::ostream& out = *io_.out;
    out << "\r";
    if (lines_ > 1) out << "\x1b[" << (lines_ - 1) << "A";
    out << "\x1b[J";
    lines_ = 0;
  }

 private:
  const Io& io_;
  std::string label_;
  size_t lines_ = 0;
};

utils::Result<std::string> SelectOnTerminal(const std::vector<std::string>& items,
                                            const SelectOptions& options, const Io& io) {
  ListState state(items, options.size);
  Drawer drawer(io, options.label);
  RawMode raw(io.key_fd);
  drawer.Draw(state);
  for (;;) {
    Key key = ReadKey(io.key_fd);
    switch (key.kind) {
      case KeyKind::kUp:
        state.Up();
        break;
      case KeyKind::kDown:
        state.Down();
        break;
      case KeyKind::kBackspace:
        state.Backspace();
        break;
      case KeyKind::kText:
        state.Type(key.text);
        break;
      case KeyKind::kEnter:
        if (const std::string* chosen = state.Current()) {
          std::string result = *chosen;
          drawer.Erase();
          *io.out << options.label << ": " << result << "\r\n" << std::flush;
          return result;
        }
        break;
      case KeyKind::kInterrupt:
        drawer.Erase();
        *io.out << "^C\r\n" << std::flush;
        return utils::Fail(utils::Error(std::make_shared<InterruptError>()));
      case KeyKind::kEnd:
        drawer.Erase();
        *io.out << "\r\n" << std::flush;
        return utils::Fail(utils::Error(std::make_shared<EndOfInputError>()));
      case KeyKind::kOther:
        continue;
    }
    drawer.Draw(state);
  }
}

utils::Result<std::string> SelectFromLines(const std::vector<std::string>& items,
                                           const SelectOptions& options, const Io& io) {
  std::ostream& out = *io.out;
  out << options.label << ":\n";
  for (const auto& item : items) out << "  " << item << "\n";
  for (;;) {
    out << "> " << std::flush;
    std::string line;
    if (!std::getline(*io.in, line)) {
      out << "\n" << std::flush;
      return utils::Fail(utils::Error(std::make_shared<EndOfInputError>()));
    }
    out << "\n";  // the answer was not echoed
    std::string wanted = std::string(utils::TrimAsciiSpace(line));
    for (const auto& item : items) {
      if (item == wanted) return item;
    }
    const std::string* found = nullptr;
    size_t count = 0;
    for (const auto& item : items) {
      if (utils::EqualFoldAscii(utils::TrimAsciiSpace(item), wanted)) {
        found = &item;
        ++count;
      }
    }
    if (count == 1) return *found;
    out << "No option is named \"" << wanted << "\"; type one of the options above.\n";
  }
}

}  // namespace

ListState::ListState(std::vector<std::string> items, size_t size)
    : items_(std::move(items)), size_(size == 0 ? 1 : size) {
  Refilter();
}

void ListState::Refilter() {
  matches_.clear();
  std::string f = utils::AsciiLowerCopy(filter_);
  for (size_t i = 0; i < items_.size(); ++i) {
    if (f.empty() || utils::AsciiLowerCopy(items_[i]).find(f) != std::string::npos) matches_.push_back(i);
  }
  cursor_ = 0;
  top_ = 0;
}

void ListState::Up() {
  if (cursor_ == 0) return;
  --cursor_;
  if (cursor_ < top_) top_ = cursor_;
}

void ListState::Down() {
  if (cursor_ + 1 >= matches_.size()) return;
  ++cursor_;
  if (cursor_ >= top_ + size_) top_ = cursor_ + 1 - size_;
}

void ListState::Type(const std::string& text) {
  filter_ += text;
  Refilter();
}

void ListState::Backspace() {
  if (filter_.empty()) return;
  size_t i = filter_.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(filter_[i]) & 0xC0) == 0x80) --i;
  filter_.erase(i);
  Refilter();
}

std::vector<std::string> ListState::Visible() const {
  std::vector<std::string> out;
  for (size_t i = top_; i < matches_.size() && i < top_ + size_; ++i) {
    out.push_back(items_[matches_[i]]);
  }
  return out;
}

const std::string* ListState::Current() const {
  if (matches_.empty()) return nullptr;
  return &items_[matches_[cursor_]];
}

utils::Result<std::string> Select(const std::vector<std::string>& items,
                                  const SelectOptions& options, const Io& io) {
  if (items.empty()) return utils::Fail("a selection list needs at least one option");
  if (io.key_fd >= 0) return SelectOnTerminal(items, options, io);
  return SelectFromLines(items, options, io);
}

utils::Result<std::string> Prompt(const std::string& label, const Io& io) {
  *io.out << label << ": " << std::flush;
  std::string line;
  if (!std::getline(*io.in, line)) {
    if (line.empty()) {
      *io.out << "\n" << std::flush;
      return utils::Fail(utils::Error(std::make_shared<EndOfInputError>()));
    }
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // Typed input that is not a terminal was not echoed: end the prompt's line.
  if (io.key_fd < 0) *io.out << "\n" << std::flush;
  return line;
}

}  // namespace console
