/*
 * Builds the errors of the Git commands and renders them as a sentence, as a structured dump or as
 * an underlying cause. Each factory fixes the kind and fills only the fields that belong to it;
 * message() and debug() then switch on that kind. A cleanup error wraps the error that came before
 * it, so both renderings descend into the original.
 */
#include <memory>
#include <string>

#include "git/git.hpp"

namespace calderix::git {

namespace {

// An exit status of 128 gives "Some(128)"; a command without one gives "None".
std::string optional_code(const std::optional<std::int32_t>& code) {
  return code ? "Some(" + std::to_string(*code) + ")" : std::string("None");
}

std::string quote_text(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // Only quotes and backslashes are escaped, so a"b becomes "a\"b"; a line break goes through as
    // it is.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

GitError GitError::invalid_input(std::string_view detail) { return GitError(Kind::InvalidInput, detail); }

GitError GitError::io(std::string_view operation, platform::BoxedError source) {
  GitError e(Kind::Io, operation);
  e.source_ = std::move(source);
  return e;
}

// The text in `said` appears neither in message() nor in debug(); a caller gets it only through
// cause().
GitError GitError::failed(std::string_view operation, std::optional<std::int32_t> code, std::string said) {
  GitError e(Kind::Failed, operation);
  e.code_ = code;
  e.said_ = std::move(said);
  return e;
}

GitError GitError::timeout(std::string_view operation) { return GitError(Kind::Timeout, operation); }
GitError GitError::output_limit(std::string_view operation) { return GitError(Kind::OutputLimit, operation); }
GitError GitError::invalid_output(std::string_view operation) { return GitError(Kind::InvalidOutput, operation); }

GitError GitError::cleanup(GitError original, platform::BoxedError source) {
  GitError e(Kind::Cleanup, {});
  // Held by pointer because a GitError cannot contain another by value; copies of the cleanup
  // error share the same constant original.
  e.original_ = std::make_shared<const GitError>(std::move(original));
  e.source_ = std::move(source);
  return e;
}

std::string GitError::message() const {
  const std::string label(label_);
  switch (kind_) {
    case Kind::InvalidInput: return "invalid Git input: " + label;
    case Kind::Io: return "Git " + label + " I/O failure";
    case Kind::Failed:
      return "Git " + label + " failed (exit status " + optional_code(code_) +
             "); check repository access or reference";
    case Kind::Timeout: return "Git " + label + " exceeded its execution deadline";
    case Kind::OutputLimit: return "Git " + label + " returned too much output";
    case Kind::InvalidOutput: return "Git " + label + " returned invalid output";
    case Kind::Cleanup:
      // After a timed-out clone the sentence ends in "Git clone exceeded its execution deadline",
      // the original's own message.
      return "clone failed and partial destination cleanup also failed: " + (original_ ? original_->message() : "");
  }
  // Reached only if the kind is none of the enumerators above, since each case returns.
  return {};
}

platform::BoxedError GitError::cause() const {
  // A failed command has no source error, so its own output stands in as the cause. When it said
  // nothing, the empty source is returned.
  if (kind_ == Kind::Failed && !said_.empty()) return platform::box_message(said_);
  return source_;
}

std::string GitError::debug() const {
  // A missing source prints as None without quotes, which keeps it apart from a source whose
  // message is the word "None".
  const std::string source = source_ ? quote_text(source_->message()) : "None";
  switch (kind_) {
    case Kind::InvalidInput: return "InvalidInput(" + quote_text(label_) + ")";
    case Kind::Io: return "Io { operation: " + quote_text(label_) + ", source: " + source + " }";
    case Kind::Failed: return "Failed { operation: " + quote_text(label_) + ", code: " + optional_code(code_) + " }";
    case Kind::Timeout: return "Timeout { operation: " + quote_text(label_) + " }";
    case Kind::OutputLimit: return "OutputLimit { operation: " + quote_text(label_) + " }";
    case Kind::InvalidOutput: return "InvalidOutput { operation: " + quote_text(label_) + " }";
    case Kind::Cleanup:
      return "Cleanup { original: " + (original_ ? original_->debug() : std::string("None")) + ", source: " + source +
             " }";
  }
  return {};
}

}  // namespace calderix::git
