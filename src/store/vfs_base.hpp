// What the store's two file-system layers for SQLite (store/store_vfs.hpp,
// store/read_only_vfs.hpp) share: the platform's default layer beneath
// them, and the calls they pass to it unchanged.
#pragma once

#include <sqlite3.h>

namespace calderix::store::sqlite {

// The platform's default layer, as it was when a layer of the store was
// first registered.
sqlite3_vfs* default_vfs();

// A layer named `name` whose calls all go to default_vfs() unchanged, with
// files of `file_bytes` bytes: the caller replaces the calls it handles
// itself, then registers it.
sqlite3_vfs layer_over_default(const char* name, int file_bytes);

}  // namespace calderix::store::sqlite
