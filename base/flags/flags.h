// A small command-line option parser shared by the programs of this tree.
//
// Syntax:
//   -name / --name            a flag (bool option) is set; a text option takes the next argument
//   -name=value / --name=value  the value after the equals sign (flags: true/false, 1/0, t/f)
//   --                        ends the options (consumed)
// Parsing stops at the first argument that is not an option; the rest stays in Args().
// An option that was never defined is a parse error, except "-help"/"--help" (and "-h" when
// no option "h" is defined), which asks for the usage listing.
//
//   flags::FlagSet set("kestrum");
//   std::string mode;
//   set.StringVar(&mode, "mode", "none", "Operating mode");
//   bool debug = false;
//   set.BoolVar(&debug, "debug", false, "Debug mode");
//   if (auto exit_code = set.ParseOrExit(argc, argv, std::cerr)) return *exit_code;
#pragma once

#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace flags {

// The outcome of a parse.
struct ParseResult {
  enum class Kind {
    kOk,     // every option read; the remaining arguments are in Args()
    kHelp,   // "-help" (or an undefined "-h") was given
    kError,  // an undefined option, a missing value or a value that does not parse
  };
  Kind kind = Kind::kOk;
  std::string message;  // for kError: what was wrong, naming the option

  bool ok() const { return kind == Kind::kOk; }
};

class FlagSet {
 public:
  explicit FlagSet(std::string program_name);
  ~FlagSet();
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Defines a text option bound to `*target`, which is set to `default_value` now.
  void StringVar(std::string* target, std::string name, std::string default_value,
                 std::string usage);
  // Defines a flag bound to `*target`, which is set to `default_value` now.
  void BoolVar(bool* target, std::string name, bool default_value, std::string usage);

  // Parses `args` (without the program name). Options given more than once keep the last value.
  ParseResult Parse(const std::vector<std::string>& args);

  // Parses argv[1..argc) and handles the outcome the usual way: on a parse error the message
  // and the listing go to `err` and the exit status is 2; on a help request the listing goes to
  // `err` and the status is 0. Returns no value when the program should go on.
  std::optional<int> ParseOrExit(int argc, const char* const* argv, std::ostream& err);

  // The arguments left after the options.
  const std::vector<std::string>& Args() const { return args_; }
  // Whether the option was given on the command line.
  bool IsSet(const std::string& name) const;

  // The listing of all options, sorted by name: for each its name and kind, its usage text and
  // its default when that is not empty or off.
  std::string Defaults() const;
  // "Usage of <program>:" followed by the listing.
  std::string Usage() const;

 private:
  struct Option;
  Option* Find(const std::string& name);
  const Option* Find(const std::string& name) const;
  void Define(std::unique_ptr<Option> option);

  std::string program_name_;
  std::vector<std::unique_ptr<Option>> options_;
  std::vector<std::string> args_;
};

// Reads a flag value: 1, t, T, true, TRUE, True, 0, f, F, false, FALSE, False.
std::optional<bool> ParseBool(const std::string& text);

}  // namespace flags
