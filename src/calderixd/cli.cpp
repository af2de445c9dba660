/*
 * Turns the daemon's command line into an Args value, or into a finished message with its stream
 * and exit status. One option table drives parsing, storage and help, so the three cannot disagree
 * on an option's name or place. The parser walks the words once from left to right, and the first
 * error or help request ends it. Once `init` is seen, the set of accepted options narrows and
 * failures show that subcommand's usage.
 */
#include "calderixd/cli.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <variant>

#include "platform/text.hpp"

namespace calderix::daemon {

namespace {

using PathMember = std::optional<std::filesystem::path> Args::*;
using TextMember = std::optional<std::string> Args::*;

struct OptionSpec {
  std::string_view name;
  std::string_view value_name;
  // May be empty: the help then shows the label alone, without padding after it.
  std::string_view help;
  // Accepted after `init` as well as before it.
  bool global;
  // The alternative held also picks the value's check: paths must not be empty, text must be valid
  // UTF-8.
  std::variant<PathMember, TextMember> member;
};

// Help lists the options in this order. The size must match the rows: a larger one would compile
// and leave blank entries with null member pointers.
constexpr std::array<OptionSpec, 9> options{{
    {"state-dir", "STATE_DIR", "", true, &Args::state_dir},
    {"runtime-dir", "RUNTIME_DIR", "", true, &Args::runtime_dir},
    {"incus-socket", "INCUS_SOCKET", "", true, &Args::incus_socket},
    {"incus-project", "INCUS_PROJECT", "", false, &Args::incus_project},
    {"storage-pool", "STORAGE_POOL", "", false, &Args::storage_pool},
    {"network", "NETWORK", "", false, &Args::network},
    {"incus-cpu-pool", "INCUS_CPU_POOL", "Comma/range host CPU set for pinning guest vCPUs on heterogeneous hosts", true,
     &Args::incus_cpu_pool},
    {"storage-path", "STORAGE_PATH", "Existing, empty directory for the owned Incus directory pool", false,
     &Args::storage_path},
    {"image", "IMAGE", "Full pinned SHA-256 image fingerprint; mutable aliases are refused", true, &Args::image},
}};

constexpr std::string_view description = "Calderix local node daemon (prepared Linux/Incus host)";
constexpr std::string_view init_description =
    "Initialize private node resources on an installed Linux/Incus/KVM host; safe to resume";
constexpr std::string_view help_description = "Print this message or the help of the given subcommand(s)";
constexpr std::string_view top_usage = "Usage: calderixd [OPTIONS] [COMMAND]";
constexpr std::string_view init_usage = "Usage: calderixd init [OPTIONS]";

std::string option_label(const OptionSpec& option) {
  return "--" + std::string(option.name) + " <" + std::string(option.value_name) + ">";
}

// The options section: each label padded to a common column for the help
// texts.
std::string options_section(bool init) {
  struct Row {
    std::string label;
    std::string_view help;
  };
  std::vector<Row> rows;
  for (const auto& option : options) {
    if (init && !option.global) continue;
    // The four spaces take the place of "-h, ", so that all long names line up.
    rows.push_back({"    " + option_label(option), option.help});
  }
  rows.push_back({"-h, --help", "Print help"});
  std::size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.label.size());
  std::string out = "Options:\n";
  for (const auto& row : rows) {
    out += "  " + row.label;
    if (!row.help.empty()) {
      // With the longest label at 37 characters, "-h, --help" (10) gets 37 - 10 + 2 = 29 spaces,
      // so its text starts in the same column.
      out.append(width - row.label.size() + 2, ' ');
      out += row.help;
    }
    out += '\n';
  }
  return out;
}

std::string help_text(bool init) {
  std::string out;
  if (init) {
    out += std::string(init_description) + "\n\n" + std::string(init_usage) + "\n\n";
  } else {
    out += std::string(description) + "\n\n" + std::string(top_usage) + "\n\n";
    out += "Commands:\n";
    out += "  init  " + std::string(init_description) + "\n";
    out += "  help  " + std::string(help_description) + "\n\n";
  }
  out += options_section(init);
  return out;
}

// Help leaves the parser through the error side of its result too, but with status 0 and on
// stdout.
CommandLineExit help(bool init) { return {CommandLineExit::Stream::Stdout, 0, help_text(init)}; }

CommandLineExit failure(std::string message, bool init) {
  std::string text = "error: " + message + "\n\n" + std::string(init ? init_usage : top_usage) +
                     "\n\nFor more information, try '--help'.\n";
  return {CommandLineExit::Stream::Stderr, 2, std::move(text)};
}

// Matches whole names only; an abbreviation gives nullptr, like an unknown name. The pointer
// refers to the static table and stays valid.
const OptionSpec* find_option(std::string_view name) {
  for (const auto& option : options) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

// A following word that looks like an option is not taken as a value; a
// value of that shape is written joined, as --opt=value.
bool looks_like_option(std::string_view word) { return word.size() > 1 && word.front() == '-'; }

}  // namespace

// Starts at index 1, as the first word is the program's name.
std::expected<Args, CommandLineExit> parse_args(const std::vector<std::string>& argv) {
  Args args;
  bool in_init = false;
  bool options_ended = false;

  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string_view word = argv[i];

    // No positional arguments exist, so `--` is accepted only as the last word.
    if (options_ended) return std::unexpected(failure("unexpected argument '" + argv[i] + "' found", in_init));

    if (word == "--") {
      options_ended = true;
      continue;
    }
    if (word == "-h" || word == "--help") return std::unexpected(help(in_init));

    if (word.starts_with("--")) {
      const auto equals = word.find('=');
      // In `--image=a=b` the first '=' is at 7, so the name is the 5 characters after the dashes
      // and the value is `a=b`.
      const std::string_view name = word.substr(2, equals == std::string_view::npos ? word.npos : equals - 2);
      // Plain `--help` was answered above, so an '=' is present here and `equals` is a real
      // position.
      if (name == "help") {
        return std::unexpected(failure("unexpected value '" + std::string(word.substr(equals + 1)) +
                                           "' for '--help' found; no more were expected",
                                       in_init));
      }
      const OptionSpec* option = find_option(name);
      // Position decides: `--network x init` is accepted, while `init --network x` is refused like
      // an unknown option.
      if (option == nullptr || (in_init && !option->global)) {
        return std::unexpected(failure("unexpected argument '--" + std::string(name) + "' found", in_init));
      }

      std::string value;
      if (equals != std::string_view::npos) {
        value = std::string(word.substr(equals + 1));
      } else if (i + 1 < argv.size() && !looks_like_option(argv[i + 1])) {
        // Advancing `i` consumes the value, so the loop does not read it again as a subcommand.
        value = argv[++i];
      } else {
        return std::unexpected(
            failure("a value is required for '" + option_label(*option) + "' but none was supplied", in_init));
      }

      // Both sides of `init` fill the same Args, so `--image a init --image b` counts as a
      // repetition.
      const bool already = std::visit([&](auto member) { return (args.*member).has_value(); }, option->member);
      if (already) {
        return std::unexpected(
            failure("the argument '" + option_label(*option) + "' cannot be used multiple times", in_init));
      }
      if (const auto* path = std::get_if<PathMember>(&option->member)) {
        // Reached by `--state-dir=` or by an empty following word; a text option accepts an empty
        // value.
        if (value.empty()) {
          return std::unexpected(
              failure("a value is required for '" + option_label(*option) + "' but none was supplied", in_init));
        }
        args.*(*path) = std::filesystem::path(std::move(value));
      } else {
        if (!platform::text::is_valid_utf8(value)) {
          return std::unexpected(
              failure("invalid UTF-8 was detected in the value of '" + option_label(*option) + "'", in_init));
        }
        args.*std::get<TextMember>(option->member) = std::move(value);
      }
      continue;
    }

    // A lone "-" passes this test and is refused below as a word.
    if (word.starts_with("-") && word.size() > 1) {
      return std::unexpected(failure("unexpected argument '" + argv[i] + "' found", in_init));
    }

    // A word that is not an option: a subcommand at the top level, nothing
    // inside `init`.
    if (in_init) return std::unexpected(failure("unexpected argument '" + argv[i] + "' found", true));
    if (word == "init") {
      in_init = true;
      args.init = true;
      continue;
    }
    if (word == "help") {
      if (i + 1 == argv.size()) return std::unexpected(help(false));
      if (argv[i + 1] == "init" && i + 2 == argv.size()) return std::unexpected(help(true));
      // The returns above leave at least one word too many: `help init x` names `x`, `help x`
      // names `x`, and `argv[i + 2]` exists whenever it is read.
      const std::string& extra = argv[i + 1] == "init" ? argv[i + 2] : argv[i + 1];
      return std::unexpected(failure("unrecognized subcommand '" + extra + "'", false));
    }
    return std::unexpected(failure("unrecognized subcommand '" + argv[i] + "'", false));
  }
  // No option is required here; whoever uses the result must handle the ones not given.
  return args;
}

}  // namespace calderix::daemon
