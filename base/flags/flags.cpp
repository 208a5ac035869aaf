#include "base/flags/flags.h"

#include <algorithm>
#include <ostream>
#include <utility>

namespace flags {

struct FlagSet::Option {
  std::string name;
  std::string usage;
  bool is_bool = false;
  std::string* text_target = nullptr;
  bool* bool_target = nullptr;
  std::string default_text;  // as listed; empty for an empty text or an unset flag
  bool set = false;
};

namespace {

std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

std::optional<bool> ParseBool(const std::string& text) {
  static const char* const kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  for (const char* t : kTrue) {
    if (text == t) return true;
  }
  for (const char* f : kFalse) {
    if (text == f) return false;
  }
  return std::nullopt;
}

FlagSet::FlagSet(std::string program_name) : program_name_(std::move(program_name)) {}

FlagSet::~FlagSet() = default;

void FlagSet::Define(std::unique_ptr<Option> option) {
  // A second definition of a name replaces the first.
  for (auto& existing : options_) {
    if (existing->name == option->name) {
      existing = std::move(option);
      return;
    }
  }
  options_.push_back(std::move(option));
}

void FlagSet::StringVar(std::string* target, std::string name, std::string default_value,
                        std::string usage) {
  auto option = std::make_unique<Option>();
  option->name = std::move(name);
  option->usage = std::move(usage);
  option->text_target = target;
  option->default_text = default_value;
  *target = std::move(default_value);
  Define(std::move(option));
}

void FlagSet::BoolVar(bool* target, std::string name, bool default_value, std::string usage) {
  auto option = std::make_unique<Option>();
  option->name = std::move(name);
  option->usage = std::move(usage);
  option->is_bool = true;
  option->bool_target = target;
  option->default_text = default_value ? "true" : "";
  *target = default_value;
  Define(std::move(option));
}

FlagSet::Option* FlagSet::Find(const std::string& name) {
  for (auto& o : options_) {
    if (o->name == name) return o.get();
  }
  return nullptr;
}

const FlagSet::Option* FlagSet::Find(const std::string& name) const {
  for (const auto& o : options_) {
    if (o->name == name) return o.get();
  }
  return nullptr;
}

bool FlagSet::IsSet(const std::string& name) const {
  const Option* o = Find(name);
  return o != nullptr && o->set;
}

ParseResult FlagSet::Parse(const std::vector<std::string>& args) {
  args_.clear();
  auto error = [](std::string message) {
    return ParseResult{ParseResult::Kind::kError, std::move(message)};
  };
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // not an option: parsing ends here
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string body = arg.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return error("bad flag syntax: " + arg);
    }
    std::string name = body;
    std::optional<std::string> value;
    if (size_t eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    Option* option = Find(name);
    if (option == nullptr) {
      if (name == "help" || name == "h") return ParseResult{ParseResult::Kind::kHelp, {}};
      return error("flag provided but not defined: -" + name);
    }
    if (option->is_bool) {
      bool flag = true;
      if (value) {
        auto parsed = ParseBool(*value);
        if (!parsed) {
          return error("invalid boolean value " + Quote(*value) + " for -" + name +
                       ": parse error");
        }
        flag = *parsed;
      }
      *option->bool_target = flag;
    } else {
      if (!value) {
        if (i + 1 >= args.size()) return error("flag needs an argument: -" + name);
        value = args[++i];
      }
      *option->text_target = *value;
    }
    option->set = true;
  }
  args_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

std::optional<int> FlagSet::ParseOrExit(int argc, const char* const* argv, std::ostream& err) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  ParseResult result = Parse(args);
  switch (result.kind) {
    case ParseResult::Kind::kOk:
      return std::nullopt;
    case ParseResult::Kind::kHelp:
      err << Usage() << std::flush;
      return 0;
    case ParseResult::Kind::kError:
      err << result.message << "\n" << Usage() << std::flush;
      return 2;
  }
  return 2;
}

std::string FlagSet::Defaults() const {
  std::vector<const Option*> sorted;
  for (const auto& o : options_) sorted.push_back(o.get());
  std::sort(sorted.begin(), sorted.end(),
            [](const Option* a, const Option* b) { return a->name < b->name; });
  std::string out;
  for (const Option* o : sorted) {
    out += "  -" + o->name + (o->is_bool ? " bool" : " string") + "\n    \t" + o->usage;
    if (!o->default_text.empty()) {
      out += " (default " + (o->is_bool ? o->default_text : Quote(o->default_text)) + ")";
    }
    out += "\n";
  }
  return out;
}

std::string FlagSet::Usage() const { return "Usage of " + program_name_ + ":\n" + Defaults(); }

}  // namespace flags
