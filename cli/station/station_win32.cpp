/*
 * Stands in for the station on Windows, where starting it fails with an error.
 */
#include "station/station.h"

namespace kxcard {

std::unique_ptr<Station> Station::Start(const MqttOptions &, const char *, std::string &Error) {
  Error = "--mqtt is not available on Windows; run the station on Linux";
  return nullptr;
}

}  // namespace kxcard
