// The command line of indexsmith: one argument, three flags and the parser's own help flags.
#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "cmd/indexsmith/smith/smith.h"
#include "platform/strfmt/strfmt.h"

namespace smith {
namespace {

constexpr std::string_view kUsage =
    "Usage:\n"
    "    indexsmith [flags] <dir>\n"
    "\n"
    "Arguments:\n"
    "    dir    Directory containing log files to process\n"
    "\n"
    "Flags:\n"
    "    -f, --fast                 Skip some checks for faster processing\n"
    "    -s, --slots uint64         logSlots to use instead of counting\n"
    "    -k, --kind TableKind       Kind of table to write (HashTbl or MemTbl)\n"
    "    -h, --help                 prints help for the command\n"
    "        --summary              prints a summary of what commands are available\n"
    "        --advanced             when used with -h, prints advanced flags help\n";

constexpr std::string_view kSummary =
    "Usage:\n"
    "    indexsmith [flags] <dir>\n";

// What Parse finds besides the settings it writes straight into cmdRoot. Errors are collected
// rather than returned at the first one, so that Main can print them together.
struct Parsed {
  bool help = false;
  bool summary = false;
  bool advanced = false;
  std::vector<std::string> errors;
};

// Only these exact spellings count; "yes", "tRUE" and the empty value of "--fast=" are errors.
errs::Result<bool> ParseBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  return errs::Unexpected(errs::Newf("invalid boolean {}", strfmt::Quote(v)));
}

// Flags and arguments may come in any order, and a repeated flag overwrites the earlier value. A
// bad value leaves its setting unchanged, and parsing goes on to find further errors.
Parsed Parse(cmdRoot& cmd, const std::vector<std::string_view>& args) {
  Parsed p;
  std::vector<std::string_view> positional;
  bool only_args = false;
  for (size_t i = 0; i < args.size(); i++) {
    std::string_view a = args[i];
    // A lone "-" is too short to be a flag and counts as an argument, as does everything after
    // "--".
    if (only_args || a.size() < 2 || a[0] != '-') {
      positional.push_back(a);
      continue;
    }
    if (a == "--") {
      only_args = true;
      continue;
    }
    // Splits off the dashes, then an attached value: "--slots=20" and "-s=20" both give the value
    // "20". "-s20" has no "=", so its name is "s20", which matches no flag.
    std::string_view name = a.substr(a[1] == '-' ? 2 : 1);
    std::optional<std::string_view> value;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    bool is_short = a[1] != '-';
    // One dash matches short names only and two dashes long ones only, so "-fast" and "--f" are
    // both unknown.
    auto is = [&](std::string_view lng, std::string_view shrt) {
      return is_short ? (!shrt.empty() && name == shrt) : name == lng;
    };
    // A boolean never consumes the next word: "--fast false" turns fast on and leaves "false" as
    // an argument, while "--fast=false" turns it off.
    auto boolean = [&](bool& target) {
      if (!value) {
        target = true;
        return;
      }
      auto b = ParseBool(*value);
      if (!b) {
        p.errors.push_back(fmt::format("flag error: {}: {}", a.substr(0, a.find('=')), b.error()));
      } else {
        target = *b;
      }
    };
    // Advancing i here keeps the loop from reading the value again as an argument. The next word
    // is taken even if it starts with a dash, so "-s -f" tries "-f" as the number.
    auto take = [&]() -> std::optional<std::string_view> {
      if (value) return value;
      if (i + 1 < args.size()) return args[++i];
      p.errors.push_back(fmt::format("flag error: {}: missing value", a));
      return std::nullopt;
    };
    if (is("fast", "f")) {
      boolean(cmd.fast);
    } else if (is("help", "h")) {
      boolean(p.help);
    } else if (is("summary", "")) {
      boolean(p.summary);
    } else if (is("advanced", "")) {
      boolean(p.advanced);
    } else if (is("slots", "s")) {
      auto v = take();
      if (!v) continue;
      uint64_t n = 0;
      auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n, 10);
      // from_chars stops quietly at the first non-digit, so "12x" would pass as 12 without the
      // check on end. A number beyond 64 bits is caught by ec.
      if (v->empty() || ec != std::errc() || end != v->data() + v->size()) {
        p.errors.push_back(fmt::format("flag error: {}: invalid value {}: want an unsigned decimal number",
                                       a.substr(0, a.find('=')), strfmt::Quote(*v)));
      } else {
        cmd.slots = n;
      }
    } else if (is("kind", "k")) {
      auto v = take();
      if (!v) continue;
      if (auto e = cmd.kind.Set(*v)) {
        p.errors.push_back(fmt::format("flag error: {}: {}", a.substr(0, a.find('=')), e));
      }
    } else {
      p.errors.push_back(fmt::format("flag error: unknown flag {}", strfmt::Quote(a.substr(0, a.find('=')))));
    }
  }
  // This is recorded even for a bare "-h"; Main looks at help and summary before the errors, so
  // such a run still succeeds.
  if (positional.empty()) {
    p.errors.push_back("argument error: dir: required argument missing");
  } else {
    cmd.dir = std::string(positional[0]);
    for (size_t i = 1; i < positional.size(); i++) {
      p.errors.push_back(fmt::format("argument error: unexpected argument {}", strfmt::Quote(positional[i])));
    }
  }
  return p;
}

}  // namespace

int Main(int argc, char** argv, std::FILE* out, std::FILE* err) {
  cmdRoot cmd;
  cmd.out = out;
  cmd.err = err;
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; i++) args.emplace_back(argv[i]);
  Parsed p = Parse(cmd, args);
  if (p.help) {
    fmt::print(out, "{}", kUsage);
    return 0;
  }
  if (p.summary) {
    fmt::print(out, "{}", kSummary);
    return 0;
  }
  if (!p.errors.empty()) {
    fmt::print(out, "Errors:\n");
    for (const auto& e : p.errors) fmt::print(out, "    {}\n", e);
    fmt::print(out, "\n{}", kUsage);
    return 1;
  }
  if (errs::Error e = cmd.Execute(context::Background())) {
    // Pushes out the buffered progress lines first, so that they come before the error when both
    // streams go to the same place.
    std::fflush(out);
    fmt::print(err, "{}\n", e.Detailed());
    return 1;
  }
  return 0;
}

}  // namespace smith
