// The station's libraries, Debian's libmosquitto (with OpenSSL beneath it) and libsqlite3, loaded
// when the station starts and not before: kxcard without --mqtt never maps them, nor pays their
// memory. Each is a table (common/library.h) of the functions the station calls, named as in the
// library's header; its errors call it by its soname.
#pragma once

#include <mosquitto.h>
#include <sqlite3.h>

#include <string>

#include "common/library.h"

namespace kxcard {

#define KX_MOSQUITTO_FUNCTIONS(X)                                                                              \
  X(mosquitto_lib_init) X(mosquitto_lib_cleanup) X(mosquitto_new) X(mosquitto_destroy) X(mosquitto_int_option) \
  X(mosquitto_connect_callback_set) X(mosquitto_publish_callback_set) X(mosquitto_disconnect_callback_set)     \
  X(mosquitto_message_callback_set) X(mosquitto_log_callback_set) X(mosquitto_username_pw_set)                 \
  X(mosquitto_will_set) X(mosquitto_tls_set) X(mosquitto_connect_async) X(mosquitto_strerror)                  \
  X(mosquitto_connack_string) X(mosquitto_publish) X(mosquitto_subscribe) X(mosquitto_socket)                 \
  X(mosquitto_want_write) X(mosquitto_loop_read) X(mosquitto_loop_write) X(mosquitto_loop_misc)               \
  X(mosquitto_disconnect)

#define KX_SQLITE_FUNCTIONS(X)                                                                                 \
  X(sqlite3_open_v2) X(sqlite3_close_v2) X(sqlite3_extended_result_codes) X(sqlite3_busy_timeout)              \
  X(sqlite3_prepare_v2) X(sqlite3_finalize) X(sqlite3_bind_int64) X(sqlite3_bind_text) X(sqlite3_step)         \
  X(sqlite3_reset) X(sqlite3_column_text) X(sqlite3_column_bytes) X(sqlite3_column_int64) X(sqlite3_errmsg)   \
  X(sqlite3_errcode) X(sqlite3_exec) X(sqlite3_changes) X(sqlite3_db_release_memory) X(sqlite3_config)

struct MosquittoLibrary {
  static constexpr const char *Sonames[] = {"libmosquitto.so.1"}, *Name = Sonames[0], *Package = "libmosquitto1";
  KX_LIBRARY_FUNCTIONS(KX_MOSQUITTO_FUNCTIONS)
};
struct SqliteLibrary {
  static constexpr const char *Sonames[] = {"libsqlite3.so.0"}, *Name = Sonames[0], *Package = "libsqlite3-0";
  KX_LIBRARY_FUNCTIONS(KX_SQLITE_FUNCTIONS)
};

// The library, loaded at the first call (and kept); nothing, with the reason in Error, when it
// cannot be loaded or lacks a function.
const MosquittoLibrary *Mosquitto(std::string &Error);
const SqliteLibrary *Sqlite(std::string &Error);

}  // namespace kxcard
