// What the store's two file-system layers for SQLite (store/store_vfs.hpp,
// store/read_only_vfs.hpp) share: the platform's default layer beneath
// them, and the calls they pass to it unchanged.
#pragma once

#include <sqlite3.h>

namespace calderix::store::sqlite {

// The platform's default layer, as it was when a layer of the store was
// first registered.
sqlite3_vfs* default_vfs();

// The calls by which a layer stands between SQLite and the files.
struct LayerCalls {
  decltype(sqlite3_vfs::xOpen) open;
  decltype(sqlite3_vfs::xDelete) remove;
  decltype(sqlite3_vfs::xAccess) access;
};

// A layer named `name`, with files of `file_bytes` bytes, that makes
// `calls` and passes every other call to default_vfs() unchanged: to be
// kept for the life of the process and registered.
sqlite3_vfs layer_over_default(const char* name, int file_bytes, LayerCalls calls);

}  // namespace calderix::store::sqlite
