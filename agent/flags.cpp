/*
 * Turns an argument list into writes on the fields of a Flags. A table built on each call binds
 * each name to its field; the loop splits an argument into a name and an optional value, looks the
 * name up and stores at once, so flags ahead of an error keep their effect. The remaining
 * arguments go to `rest`, which is filled on success alone.
 */
#include "agent/flags.h"

#include <functional>
#include <optional>

#include "base/text.h"

namespace vela {

namespace {

// A text flag has `setText` and a null `boolTarget`, a boolean the reverse; `isBool` says which
// one may be used.
struct FlagDef {
  bool isBool;
  std::function<void(const std::string&)> setText;
  bool* boolTarget;
};

std::optional<bool> parseBool(const std::string& v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  return std::nullopt;
}

}  // namespace

FlagParse parseFlags(const std::vector<std::string>& args, Flags& flags) {
  auto text = [](std::string& target) {
    return FlagDef{false, [&target](const std::string& v) { target = v; }, nullptr};
  };
  auto boolean = [](bool& target) { return FlagDef{true, nullptr, &target}; };
  const std::map<std::string, FlagDef> defs = {
      {"freq", text(flags.freq)},          {"local-only", boolean(flags.localOnly)},
      {"internal", boolean(flags.internal)}, {"psql-path", text(flags.psqlPath)},
      {"v", boolean(flags.verbose)},       {"help", boolean(flags.help)},
      {"email", text(flags.email)},        {"region", text(flags.region)},
      {"update", boolean(flags.update)},   {"source", text(flags.source)},
      {"reregister", boolean(flags.reregister)}, {"audit", boolean(flags.audit)},
      {"version", boolean(flags.version)},
  };

  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) {  // "--" ends the flags and is consumed
        ++i;
        break;
      }
      dashes = 2;
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return {FlagParse::Outcome::Error, "bad flag syntax: " + arg};
    }
    std::optional<std::string> value;
    // The first '=' splits, so "-source=a=b" stores "a=b", and "-email=" stores an empty text
    // instead of asking for an argument.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    auto def = defs.find(name);
    if (def == defs.end()) {
      // "-h" is not in the table and stops parsing here, while "-help" sets a field and later
      // arguments are still checked.
      if (name == "h" || name == "help") return {FlagParse::Outcome::Help, ""};
      return {FlagParse::Outcome::Error, "flag provided but not defined: -" + name};
    }
    if (def->second.isBool) {
      // A boolean does not take the next argument: "-v false" turns `verbose` on and leaves
      // "false" in `rest`.
      if (!value) {
        *def->second.boolTarget = true;
        continue;
      }
      auto b = parseBool(*value);
      if (!b) {
        return {FlagParse::Outcome::Error,
                "invalid boolean value " + quoted(*value) + " for -" + name + ": parse error"};
      }
      *def->second.boolTarget = *b;
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        return {FlagParse::Outcome::Error, "flag needs an argument: -" + name};
      }
      // The next argument is taken whatever it looks like: "-freq -v" stores "-v" as the
      // frequency.
      value = args[++i];
    }
    def->second.setText(*value);
  }
  flags.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

}  // namespace vela
