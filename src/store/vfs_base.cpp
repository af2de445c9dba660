#include "store/vfs_base.hpp"

namespace calderix::store::sqlite {

namespace {

sqlite3_vfs* base() { return default_vfs(); }

int open_file(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  return base()->xOpen(base(), name, file, flags, out_flags);
}
int delete_file(sqlite3_vfs*, const char* name, int sync_directory) {
  return base()->xDelete(base(), name, sync_directory);
}
int access_file(sqlite3_vfs*, const char* name, int flags, int* result) {
  return base()->xAccess(base(), name, flags, result);
}
int full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
  return base()->xFullPathname(base(), name, size, out);
}
void* dl_open(sqlite3_vfs*, const char* name) { return base()->xDlOpen(base(), name); }
void dl_error(sqlite3_vfs*, int size, char* message) { base()->xDlError(base(), size, message); }
void (*dl_symbol(sqlite3_vfs*, void* handle, const char* name))(void) { return base()->xDlSym(base(), handle, name); }
void dl_close(sqlite3_vfs*, void* handle) { base()->xDlClose(base(), handle); }
int randomness(sqlite3_vfs*, int size, char* out) { return base()->xRandomness(base(), size, out); }
int sleep_for(sqlite3_vfs*, int microseconds) { return base()->xSleep(base(), microseconds); }
int current_time(sqlite3_vfs*, double* now) { return base()->xCurrentTime(base(), now); }
int last_error(sqlite3_vfs*, int size, char* message) { return base()->xGetLastError(base(), size, message); }
int current_time_ms(sqlite3_vfs*, sqlite3_int64* now) { return base()->xCurrentTimeInt64(base(), now); }

}  // namespace

sqlite3_vfs* default_vfs() {
  static sqlite3_vfs* const found = sqlite3_vfs_find(nullptr);
  return found;
}

sqlite3_vfs layer_over_default(const char* name, int file_bytes) {
  sqlite3_vfs vfs{};
  vfs.iVersion = 2;
  vfs.szOsFile = file_bytes;
  vfs.mxPathname = base()->mxPathname;
  vfs.zName = name;
  vfs.xOpen = open_file;
  vfs.xDelete = delete_file;
  vfs.xAccess = access_file;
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
