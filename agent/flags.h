// Command-line flags, parsed the way operators of this kind of tool expect: one or two leading
// dashes, "-name value" or "-name=value", booleans as "-name" or "-name=true|false", and
// parsing stops at the first argument that is not a flag or at "--".
//
// Parsing never exits the process: it returns what happened, and the run cycle decides what to
// print and which status to end with.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace vela {

struct Flags {
  std::string freq = "03m";
  bool localOnly = false;
  bool internal = false;
  std::string psqlPath;
  bool verbose = false;
  bool help = false;
  std::string email;
  std::string region;
  bool update = false;
  std::string source;
  bool reregister = false;
  bool audit = false;
  bool version = false;

  std::vector<std::string> rest;  // arguments left after the flags
};

struct FlagParse {
  enum class Outcome { Parsed, Help, Error };
  Outcome outcome = Outcome::Parsed;
  std::string error;  // one line naming the problem, for Outcome::Error
};

// Parses `args` (without the program name) into `flags`, whose fields hold the defaults.
FlagParse parseFlags(const std::vector<std::string>& args, Flags& flags);

}  // namespace vela
