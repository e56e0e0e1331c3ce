// kxcard's MQTT station: every card event goes to the broker at least once and in order, stored
// on disk (Spool) from before it is sent until the broker acknowledged it, across outages of the
// broker and restarts of kxcard. Two threads of the station's own do the work: one stores each
// event before anything else is done with it and hands it on, the other does the network, so a
// name lookup, a connection attempt or a stalled broker never delays a store. The host thread
// only hands texts over and never waits on either. Neither calls the library.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/json.h"
#include "station/mqtt_options.h"

namespace kxcard {

class Station {
 public:
  // Opens the spool and starts connecting; nothing, with the reason in Error, when the spool cannot
  // be used or the password file not read (kxcard then ends with exit status 2), or where the
  // platform has no station.
  static std::unique_ptr<Station> Start(const MqttOptions &Opts, const char *Version, std::string &Error);
  virtual ~Station() = default;

  // Host thread. A card or card error event's object, as kxcard --json prints it; the station
  // adds its own members.
  virtual void PublishCard(const JsonObject &Card) = 0;
  // Host thread. The JSON of every reader with its card, whenever it changed.
  virtual void PublishReaders(std::string_view ReadersJson) = 0;
  // Host thread. A reader was found: with --ha-discovery, its own tag scanner.
  virtual void ReaderFound(std::u16string_view Reader) = 0;
};

}  // namespace kxcard
