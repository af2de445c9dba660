// The texts of source-capture errors: what an operator reads in the build's
// failure, and the cause chain behind a failed cleanup.
#include <gtest/gtest.h>

#include <system_error>

#include "git/git.hpp"

namespace calderix::git {
namespace {

// Both texts are compared whole, so any change of wording shows up here. The optional exit code
// prints in two forms: 128 as Some(128), and std::nullopt, where there is no exit status, as None.
TEST(GitErrorText, EachVariantHasItsMessageAndDebugForm) {
  // The io and cleanup cases share this boxed error. Its text, "File exists", appears only in
  // their debug form; message() leaves it out, so an operator sees it only by following the cause.
  // The cleanup case also nests: its message ends with the original error's message, and its debug
  // form holds the original's debug form.
  const auto os = platform::box_os_error(std::make_error_code(std::errc::file_exists));
  const struct {
    GitError error;
    const char* message;
    const char* debug;
  } cases[] = {
      {GitError::invalid_input("repository location is blank"), "invalid Git input: repository location is blank",
       "InvalidInput(\"repository location is blank\")"},
      {GitError::io("reserve clone destination", os), "Git reserve clone destination I/O failure",
       "Io { operation: \"reserve clone destination\", source: \"File exists\" }"},
      {GitError::failed("clone", 128),
       "Git clone failed (exit status Some(128)); check repository access or reference",
       "Failed { operation: \"clone\", code: Some(128) }"},
      {GitError::failed("checkout", std::nullopt),
       "Git checkout failed (exit status None); check repository access or reference",
       "Failed { operation: \"checkout\", code: None }"},
      {GitError::timeout("clone"), "Git clone exceeded its execution deadline", "Timeout { operation: \"clone\" }"},
      {GitError::output_limit("resolve revision"), "Git resolve revision returned too much output",
       "OutputLimit { operation: \"resolve revision\" }"},
      {GitError::invalid_output("read revision"), "Git read revision returned invalid output",
       "InvalidOutput { operation: \"read revision\" }"},
      {GitError::cleanup(GitError::timeout("checkout"), os),
       "clone failed and partial destination cleanup also failed: Git checkout exceeded its execution deadline",
       "Cleanup { original: Timeout { operation: \"checkout\" }, source: \"File exists\" }"},
  };
  for (const auto& c : cases) {
    // The rows have no name, so the expected message identifies the failing one.
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

}  // namespace
}  // namespace calderix::git
