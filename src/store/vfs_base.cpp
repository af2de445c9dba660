/*
 * Builds a SQLite layer that takes open, delete and access from its caller and forwards its other
 * calls to the platform's default layer. The forwarders ignore the layer they are called on and
 * reach the default one through default_vfs(), so the built layer carries no state for them.
 */
#include "store/vfs_base.hpp"

namespace calderix::store::sqlite {

namespace {

// The default layer goes in as the first argument because its methods may read their own data from
// it.
int full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
  return default_vfs()->xFullPathname(default_vfs(), name, size, out);
}
void* dl_open(sqlite3_vfs*, const char* name) { return default_vfs()->xDlOpen(default_vfs(), name); }
void dl_error(sqlite3_vfs*, int size, char* message) { default_vfs()->xDlError(default_vfs(), size, message); }
void (*dl_symbol(sqlite3_vfs*, void* handle, const char* name))(void) {
  return default_vfs()->xDlSym(default_vfs(), handle, name);
}
void dl_close(sqlite3_vfs*, void* handle) { default_vfs()->xDlClose(default_vfs(), handle); }
int randomness(sqlite3_vfs*, int size, char* out) { return default_vfs()->xRandomness(default_vfs(), size, out); }
int sleep_for(sqlite3_vfs*, int microseconds) { return default_vfs()->xSleep(default_vfs(), microseconds); }
int current_time(sqlite3_vfs*, double* now) { return default_vfs()->xCurrentTime(default_vfs(), now); }
int last_error(sqlite3_vfs*, int size, char* message) {
  return default_vfs()->xGetLastError(default_vfs(), size, message);
}
int current_time_ms(sqlite3_vfs*, sqlite3_int64* now) { return default_vfs()->xCurrentTimeInt64(default_vfs(), now); }

}  // namespace

sqlite3_vfs* default_vfs() {
  // Looked up once, so a layer made the default later does not change where calls go.
  static sqlite3_vfs* const found = sqlite3_vfs_find(nullptr);
  return found;
}

sqlite3_vfs layer_over_default(const char* name, int file_bytes, LayerCalls calls) {
  sqlite3_vfs vfs{};
  // Version 2 adds xCurrentTimeInt64. The system-call members of version 3 stay null, and SQLite
  // does not use them at this version.
  vfs.iVersion = 2;
  vfs.szOsFile = file_bytes;
  vfs.mxPathname = default_vfs()->mxPathname;
  // Only the pointer is kept, so the name must outlive the layer.
  vfs.zName = name;
  vfs.xOpen = calls.open;
  vfs.xDelete = calls.remove;
  vfs.xAccess = calls.access;
  vfs.xFullPathname = full_pathname;
  vfs.xDlOpen = dl_open;
  vfs.xDlError = dl_error;
  vfs.xDlSym = dl_symbol;
  vfs.xDlClose = dl_close;
  vfs.xRandomness = randomness;
  vfs.xSleep = sleep_for;
  vfs.xCurrentTime = current_time;
  vfs.xGetLastError = last_error;
  vfs.xCurrentTimeInt64 = current_time_ms;
  return vfs;
}

}  // namespace calderix::store::sqlite
