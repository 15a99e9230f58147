// The command-line flags. The input is the argument vector, arguments separated by NUL bytes.
#include <algorithm>

#include "agent/flags.h"
#include "fuzz/fuzz_support.h"

using namespace vela;
using namespace vela::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  size_t start = 0;
  while (start <= input.size() && args.size() < 64) {
    size_t nul = input.find('\0', start);
    if (nul == std::string_view::npos) nul = input.size();
    args.emplace_back(input.substr(start, nul - start));
    start = nul + 1;
  }

  Flags flags;
  FlagParse parse = parseFlags(args, flags);
  switch (parse.outcome) {
    case FlagParse::Outcome::Parsed: {
      // What is left is the tail of the arguments, after the flags and any "--".
      check(flags.rest.size() <= args.size(), "rest is no longer than the arguments");
      check(std::equal(flags.rest.begin(), flags.rest.end(), args.end() - flags.rest.size()),
            "rest is the tail of the arguments");
      check(parse.error.empty(), "a parse without error has no error text", parse.error);
      // A text flag holds its default or an argument's value, never something made up.
      auto fromArgs = [&](const std::string& value) {
        return std::any_of(args.begin(), args.end(), [&](const std::string& a) {
          return a == value || (a.size() > value.size() && a.ends_with("=" + value));
        });
      };
      check(flags.freq == "03m" || fromArgs(flags.freq), "freq comes from the arguments");
      for (const std::string* text : {&flags.psqlPath, &flags.email, &flags.region, &flags.source}) {
        check(text->empty() || fromArgs(*text), "text flag comes from the arguments", *text);
      }
      break;
    }
    case FlagParse::Outcome::Error:
      check(!parse.error.empty(), "an error names the problem");
      break;
    case FlagParse::Outcome::Help:
      break;
  }
  return 0;
}
