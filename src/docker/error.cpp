/*
 * Turns a DockerError into text: message() picks a sentence by kind and adds the label only where
 * that kind's sentence has room for it, and debug() wraps the result in quotes.
 */
#include "docker/error.hpp"

namespace calderix::docker {

std::string DockerError::message() const {
  std::string label(label_);
  switch (kind_) {
    case Kind::InvalidConfig: return "invalid Docker builder configuration: " + label;
    case Kind::Conflict: return "owned Docker resource/request conflicts: " + label;
    case Kind::Docker: return "Docker operation " + label + " failed";
    case Kind::Io: return "builder file operation failed";
    case Kind::Git: return "source checkout failed";
    case Kind::Process:
      // An exit code of 3 reads "(exit Some(3))"; a process that gave no code reads "(exit None)".
      return "builder " + label + " process failed (exit " +
             (exit_code_ ? "Some(" + std::to_string(*exit_code_) + ")" : std::string("None")) + ")";
    case Kind::Timeout: return "builder " + label + " exceeded its deadline";
    case Kind::InvalidOutput: return "invalid bounded response during " + label;
    case Kind::ContextBudget: return "build context exceeds its budget or escapes the captured checkout";
    case Kind::Busy: return "builder is already busy";
    case Kind::ArtifactMissing: return "previously published build artifact is missing";
  }
  // Reached only if kind_ holds a value outside the enumerators.
  return {};
}

std::string DockerError::debug() const {
  std::string out = "DockerError { message: \"";
  for (char c : message()) {
    // Escapes quotes and backslashes alone, so a quote in a label cannot end the quoted text
    // early.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += "\", .. }";
  return out;
}

}  // namespace calderix::docker
