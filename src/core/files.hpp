// Small blocking file-system steps shared by the private files of the state
// directory: flushing a directory entry to disk and random temporary names.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <system_error>

namespace calderix::core::files {

// Opens the directory read-only, flushes it to disk (fsync) and closes it, so
// that entries created or renamed in it are durable.
std::error_code sync_directory(const std::filesystem::path& dir);

// Opens the file read-only and flushes its data and metadata to disk.
std::error_code sync_file(const std::filesystem::path& file);

// `length` characters drawn at random from A-Z, a-z and 0-9.
std::string random_alphanumeric(std::size_t length);

}  // namespace calderix::core::files
