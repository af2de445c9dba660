// The build context of a captured checkout: the recipe's context directory
// and Dockerfile resolved inside the checkout, and the whole checkout walked
// against the byte budget and the entry limit. Blocking; run it on the
// blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>

#include "core/deployment_config.hpp"
#include "docker/error.hpp"

namespace calderix::docker::context {

inline constexpr std::uint64_t entry_limit = 100000;

struct ContextPaths {
  std::filesystem::path context;     // canonical, a directory inside the checkout
  std::filesystem::path dockerfile;  // canonical, a regular file inside the checkout
};

// ContextBudget for every rule the checkout or the recipe breaks, a broken or
// looping symbolic link among them (a fault of the source, not of the host:
// trying again cannot help); Io when the checkout itself cannot be resolved
// or a directory or entry of it cannot be read.
std::expected<ContextPaths, DockerError> context_paths(const std::filesystem::path& checkout,
                                                       const core::BuildRecipe& recipe, std::uint64_t budget);

}  // namespace calderix::docker::context
