#!/usr/bin/python3
"""A pyscard CardMonitor observer that reads every inserted card's UID with FF CA 00 00 00, as
a host of that library would: the comparison baseline of bench/run.sh. One flushed line each:

  ready                      the observer is installed
  inserted READER: UID       the answer's data bytes in hex ("inserted READER: none (...)" if no read)
  removed READER
"""
import threading

from smartcard.CardMonitoring import CardMonitor, CardObserver
from smartcard.util import toHexString

GET_UID = [0xFF, 0xCA, 0x00, 0x00, 0x00]


def read_uid(card):
    connection = card.createConnection()
    connection.connect()
    try:
        data, _sw1, _sw2 = connection.transmit(GET_UID)
        return toHexString(data)
    finally:
        connection.disconnect()


class UidPrinter(CardObserver):
    def update(self, observable, actions):
        added, removed = actions
        for card in added:
            try:
                uid = read_uid(card)
            except Exception as error:  # the card went or would not answer: say so, go on
                uid = f"none ({error})"
            print(f"inserted {card.reader}: {uid}", flush=True)
        for card in removed:
            print(f"removed {card.reader}", flush=True)


def main():
    CardMonitor().addObserver(UidPrinter())
    print("ready", flush=True)
    threading.Event().wait()  # until a signal ends the process


if __name__ == "__main__":
    main()
