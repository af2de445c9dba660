// The command-line parser: the record it builds, help, and the malformed
// command lines that end the process with status 2.
#include "calderixd/cli.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/expected.hpp"

namespace calderix::daemon {
namespace {

using testing::error_of;

// Puts the program name in front, so each case lists only the words a user types after it. `words`
// is taken by value, so the insertion changes a copy and the case's own list stays as written for
// the failure messages.
std::expected<Args, CommandLineExit> parse(std::vector<std::string> words) {
  words.insert(words.begin(), "calderixd");
  return parse_args(words);
}

// Brackets keep word boundaries visible in a failure message: the words `--incus-project` and an
// empty text print as `[--incus-project][]`, which a plain join with spaces would hide. No words
// at all give an empty string.
std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += "[" + w + "]";
  return out;
}

// Each case compares the whole record, so an option that lands in the wrong field, or disturbs one
// it does not own, fails as surely as one that is lost. `bare` carries the defaults that every
// other expected record starts from.
TEST(CommandLine, BuildsTheRecord) {
  Args bare;
  Args with_init;
  with_init.init = true;
  // The nine options get nine different values, so two options with their fields swapped cannot
  // pass. The same record is expected from the spelling with separate words and from the one with
  // `=`.
  Args all;
  all.state_dir = "/s";
  all.runtime_dir = "/r";
  all.incus_socket = "/i.sock";
  all.incus_project = "p";
  all.storage_pool = "pool";
  all.network = "net";
  all.incus_cpu_pool = "0-3";
  all.storage_path = "/store";
  all.image = "abc";
  Args empty_text;
  empty_text.incus_project = "";
  Args dash_value;
  dash_value.network = "-";
  Args joined_value;
  joined_value.image = "a=b";
  Args raw_path;
  // The byte 0xFF occurs in no valid UTF-8 text. A path option must carry it through unchanged,
  // whereas the next test expects the same byte in `--image` to be refused.
  raw_path.state_dir = std::filesystem::path(std::string("/st\xff"));
  // One expected record for two word orders: one with `init` between the options, the other with
  // `init` after all of them.
  Args init_with_options;
  init_with_options.init = true;
  init_with_options.network = "n";
  init_with_options.storage_path = "/sp";
  init_with_options.state_dir = "/s";
  init_with_options.image = "img";
  init_with_options.incus_cpu_pool = "1";

  struct Case {
    std::vector<std::string> words;
    Args expected;
  };
  const std::vector<Case> cases = {
      {{}, bare},
      {{"init"}, with_init},
      {{"--state-dir", "/s", "--runtime-dir", "/r", "--incus-socket", "/i.sock", "--incus-project", "p",
        "--storage-pool", "pool", "--network", "net", "--incus-cpu-pool", "0-3", "--storage-path", "/store", "--image",
        "abc"},
       all},
      {{"--state-dir=/s", "--runtime-dir=/r", "--incus-socket=/i.sock", "--incus-project=p", "--storage-pool=pool",
        "--network=net", "--incus-cpu-pool=0-3", "--storage-path=/store", "--image=abc"},
       all},
      // An empty text is the consumer's business; a lone "-" is a value.
      {{"--incus-project", ""}, empty_text},
      {{"--incus-project="}, empty_text},
      {{"--network", "-"}, dash_value},
      // Only the first "=" separates the value.
      {{"--image=a=b"}, joined_value},
      // Paths are bytes, not text.
      {{"--state-dir", std::string("/st\xff")}, raw_path},
      // Global options stand before or after `init` with the same result;
      // top-level-only ones parse before it.
      {{"--network", "n", "--storage-path", "/sp", "init", "--state-dir", "/s", "--image", "img", "--incus-cpu-pool",
        "1"},
       init_with_options},
      {{"--state-dir", "/s", "--image", "img", "--incus-cpu-pool", "1", "--network", "n", "--storage-path", "/sp",
        "init"},
       init_with_options},
      {{"--"}, bare},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.words);
    // The streamed message is evaluated only when the assertion fails, which is just when `parsed`
    // holds an error to read. The assertion also leaves the test at once, so the dereference below
    // is never reached without a value.
    ASSERT_TRUE(parsed.has_value()) << joined(c.words) << "\n" << parsed.error().text;
    EXPECT_EQ(*parsed, c.expected) << joined(c.words);
  }
}

// Each row pairs a command line with a fragment of its error and with the usage line that must
// follow. The usage depends on how far parsing got: before `init` is taken as the command it is
// the top-level one, afterwards that of `init`. So a `--state-dir` repeated across `init` is
// reported with the usage of `init`, but `help init extra` with the top-level one.
TEST(CommandLine, RefusesMalformedCommandLinesWithUsageOnStandardError) {
  struct Case {
    std::vector<std::string> words;
    // Only a part of the error text, looked up with `find`, so wording around it may change
    // without touching the table.
    std::string message;
    std::string usage;
  };
  const std::string top = "Usage: calderixd [OPTIONS] [COMMAND]";
  const std::string init = "Usage: calderixd init [OPTIONS]";
  const std::vector<Case> cases = {
      {{"--bogus"}, "unexpected argument '--bogus'", top},
      {{"--version"}, "unexpected argument '--version'", top},
      {{"-V"}, "unexpected argument '-V'", top},
      {{"-s", "/x"}, "unexpected argument '-s'", top},
      {{"serve"}, "unrecognized subcommand 'serve'", top},
      {{"help", "serve"}, "unrecognized subcommand 'serve'", top},
      {{"help", "init", "extra"}, "unrecognized subcommand 'extra'", top},
      {{"--state-dir"}, "a value is required for '--state-dir <STATE_DIR>'", top},
      {{"--state-dir", "--runtime-dir", "/r"}, "a value is required for '--state-dir <STATE_DIR>'", top},
      {{"--image"}, "a value is required for '--image <IMAGE>'", top},
      {{"--state-dir", ""}, "a value is required for '--state-dir <STATE_DIR>'", top},
      {{"--storage-path="}, "a value is required for '--storage-path <STORAGE_PATH>'", top},
      {{"--image", std::string("ab\xff")}, "invalid UTF-8", top},
      {{"--incus-project=\xc3"}, "invalid UTF-8", top},
      {{"--image", "a", "--image", "b"}, "cannot be used multiple times", top},
      {{"--state-dir", "/a", "init", "--state-dir", "/b"}, "cannot be used multiple times", init},
      {{"--help=yes"}, "unexpected value 'yes' for '--help'", top},
      {{"--", "init"}, "unexpected argument 'init'", top},
      // Top-level-only options after `init`.
      {{"init", "--network", "n"}, "unexpected argument '--network'", init},
      {{"init", "--incus-project=p"}, "unexpected argument '--incus-project'", init},
      {{"init", "--storage-pool", "s"}, "unexpected argument '--storage-pool'", init},
      {{"init", "--storage-path", "/p"}, "unexpected argument '--storage-path'", init},
      {{"init", "init"}, "unexpected argument 'init'", init},
      {{"init", "help"}, "unexpected argument 'help'", init},
      {{"init", "--image"}, "a value is required for '--image <IMAGE>'", init},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.words);
    // Reading `error()` from a `std::expected` that holds a value is undefined, so a command line
    // accepted by mistake has to end the test here.
    ASSERT_FALSE(parsed.has_value()) << joined(c.words);
    const CommandLineExit& exit = parsed.error();
    EXPECT_EQ(exit.status, 2) << joined(c.words);
    EXPECT_EQ(exit.stream, CommandLineExit::Stream::Stderr) << joined(c.words);
    EXPECT_TRUE(exit.text.starts_with("error: ")) << exit.text;
    EXPECT_NE(exit.text.find(c.message), std::string::npos) << joined(c.words) << "\n" << exit.text;
    // The newlines on both sides demand the usage as a complete line of its own, after the error
    // line. A usage text with something appended to it would not match.
    EXPECT_NE(exit.text.find("\n" + c.usage + "\n"), std::string::npos) << joined(c.words) << "\n" << exit.text;
  }
}

// Help also comes back through the error side of the result, since no record is built. Status 0
// and standard output are what set it apart from a refused command line.
TEST(CommandLine, AnswersHelpOnStandardOutput) {
  struct Case {
    std::vector<std::string> words;
    // Whether the help of `init` is expected instead of the top-level help. `help init`, `init
    // --help` and `init -h` must agree on it.
    bool init_help;
  };
  const std::vector<Case> cases = {
      {{"--help"}, false},
      {{"-h"}, false},
      {{"help"}, false},
      {{"--state-dir", "/s", "--help"}, false},
      // Help is answered where it is met, before a later mistake.
      {{"--help", "--bogus"}, false},
      {{"help", "init"}, true},
      {{"init", "--help"}, true},
      {{"init", "-h"}, true},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.words);
    ASSERT_FALSE(parsed.has_value()) << joined(c.words);
    const CommandLineExit& exit = parsed.error();
    EXPECT_EQ(exit.status, 0) << joined(c.words);
    EXPECT_EQ(exit.stream, CommandLineExit::Stream::Stdout) << joined(c.words);
    // The usage line of `init` appears in its own help only, so finding it tells which of the two
    // texts was printed.
    const bool init_usage = exit.text.find("Usage: calderixd init [OPTIONS]\n") != std::string::npos;
    EXPECT_EQ(init_usage, c.init_help) << joined(c.words) << "\n" << exit.text;
  }
}

// The opening line is pinned at the start of the text. The other entries are searched for one by
// one, so their order and the layout between them are free to change.
TEST(CommandLine, HelpListsTheCommandAndItsOptions) {
  const std::string top = error_of(parse({"--help"})).text;
  EXPECT_TRUE(top.starts_with("Calderix local node daemon (prepared Linux/Incus host)\n")) << top;
  for (const char* expected :
       {"Usage: calderixd [OPTIONS] [COMMAND]", "--state-dir <STATE_DIR>", "--runtime-dir <RUNTIME_DIR>",
        "--incus-socket <INCUS_SOCKET>", "--incus-project <INCUS_PROJECT>", "--storage-pool <STORAGE_POOL>",
        "--network <NETWORK>", "--incus-cpu-pool <INCUS_CPU_POOL>", "--storage-path <STORAGE_PATH>", "--image <IMAGE>",
        "init  Initialize private node resources on an installed Linux/Incus/KVM host; safe to resume",
        "Comma/range host CPU set for pinning guest vCPUs on heterogeneous hosts",
        "Existing, empty directory for the owned Incus directory pool",
        "Full pinned SHA-256 image fingerprint; mutable aliases are refused", "-h, --help"}) {
    EXPECT_NE(top.find(expected), std::string::npos) << expected << "\n" << top;
  }
  // The option must not be advertised, in keeping with the refusal of `--version` as an unexpected
  // argument above.
  EXPECT_EQ(top.find("--version"), std::string::npos);

  // The help of `init` lists the options it accepts, and only those.
  const std::string init = error_of(parse({"help", "init"})).text;
  // Together with the refused list below, this covers all nine options that take a value. A new
  // option belongs in one of the two lists, depending on whether it parses after `init`.
  for (const char* accepted : {"--state-dir", "--runtime-dir", "--incus-socket", "--incus-cpu-pool", "--image"}) {
    EXPECT_NE(init.find(accepted), std::string::npos) << accepted << "\n" << init;
  }
  // The same four options that the malformed cases refuse after `init`. Since this is a plain text
  // search, the help of `init` may not mention them even in a description.
  for (const char* refused : {"--incus-project", "--storage-pool", "--network", "--storage-path"}) {
    EXPECT_EQ(init.find(refused), std::string::npos) << refused << "\n" << init;
  }
}

}  // namespace
}  // namespace calderix::daemon
