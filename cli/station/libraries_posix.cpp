/*
 * Gives the station its two library tables through one template, which turns a failed load into a
 * null pointer and a text in Error.
 */
#include "station/libraries.h"

namespace kxcard {

namespace {

template <typename Table>
const Table *Loaded(std::string &Error) {
  LibraryFailure Failure;
  const Table *Library = LoadedLibrary<Table>(Failure);
  if (!Library) Error = Failure.Text();
  return Library;
}

}  // namespace

const MosquittoLibrary *Mosquitto(std::string &Error) { return Loaded<MosquittoLibrary>(Error); }
const SqliteLibrary *Sqlite(std::string &Error) { return Loaded<SqliteLibrary>(Error); }

}  // namespace kxcard
