"""python -m kx_smartcard: kxcard in Python. Prints every log line and card identifier of the
library, one line each with the local time, in kxcard's layouts (plain and --json), with its
options and exit codes."""

from __future__ import annotations

import argparse
import math
import os
import re
import signal
import sys
from datetime import datetime
from typing import List, Optional, Tuple

from . import __version__
from ._errors import SmartcardError
from ._events import CardErrorEvent, CardEvent, Event, LogEvent
from ._smartcard import CONTEXT_FAILED, Smartcard, no_resource_manager_text, waiting_for_service_text

PROGRAM = "python -m kx_smartcard"
NAME = "kx_smartcard"

EXIT_OK = 0
EXIT_NOTHING = 1  # nothing came in time, or the run could not go on
EXIT_USAGE = 2
EXIT_NO_RESOURCE_MANAGER = 3

MAX_TIMEOUT_S = 1_000_000

DESCRIPTION = """\
Prints every reader and card event of the KX_Smartcard library and the identifier (UID)
of every card placed on any PC/SC reader, one line each with the local time, until
interrupted (Ctrl+C, SIGINT, SIGTERM). Like kxcard, in Python."""

EPILOG = """\
--json lines, as kxcard's:
  {"type":"log","time":...,"sender":"TSmartcard","message":...} for a log line,
  {"type":"card","time":...,"reader":"Reader 0","present":true,"card_id":"04 A1 6A 81",
  "atr":"3B 8F 80 01 ..."} for a card identified on a reader ("present":false,"card_id":""
  when it was taken away), {"type":"card_error","time":...,"reader":...,"atr":...,
  "reason":"no_uid"|"read_failed"|"unknown","sw":"6A 81"|"result":"0x80100069",
  "retrying":true|false} for a card that lies there without a UID

Exit status: 0 done: interrupted, --once got an identifier, or --timeout ended after
  output; 1 nothing came: --timeout ended without it, --once was interrupted before an
  identifier, the output failed or the library could not be loaded; 2 bad arguments; 3 no
  PC/SC resource manager is installed (the library logged "SCardEstablishContext failed." and
  could not load it). Installed but not running, its service is waited for (said once on
  stderr)."""


def timestamp(moment: datetime) -> str:
    """kxcard's: ISO 8601 with milliseconds and the offset, 2026-12-22T15:01:13.123+01:00."""
    offset = moment.utcoffset()
    minutes = 0 if offset is None else int(offset.total_seconds()) // 60
    sign = "-" if minutes < 0 else "+"
    minutes = abs(minutes)
    return f"{moment:%Y-%m-%dT%H:%M:%S}.{moment.microsecond // 1000:03d}{sign}{minutes // 60:02d}:{minutes % 60:02d}"


def _utf16_units(char: str) -> List[int]:
    code = ord(char)
    if code < 0x10000:
        return [code]
    code -= 0x10000
    return [0xD800 + (code >> 10), 0xDC00 + (code & 0x3FF)]


_JSON_ESCAPES = {'"': '\\"', "\\": "\\\\", "\b": "\\b", "\f": "\\f", "\n": "\\n", "\r": "\\r", "\t": "\\t"}


def json_string(text: str) -> str:
    """kxcard's JSON string: ASCII only; what JSON requires escaped is, every other character
    outside printable ASCII is a \\u escape (beyond the BMP a surrogate pair)."""
    out = ['"']
    for char in text:
        if char in _JSON_ESCAPES:
            out.append(_JSON_ESCAPES[char])
        elif " " <= char < "\x7f":
            out.append(char)
        else:
            out.extend(f"\\u{unit:04X}" for unit in _utf16_units(char))
    out.append('"')
    return "".join(out)


def plain_text(text: str) -> str:
    """kxcard's plain text: control characters become \\u escapes, so that one entry stays on
    one line and a reader name cannot steer the terminal."""
    return "".join(f"\\u{ord(c):04X}" if ord(c) < 0x20 or 0x7F <= ord(c) <= 0x9F else c for c in text)


def json_object(*members: Tuple[str, object]) -> str:
    """kxcard's JSON object of the members in order: texts as json_string, True and False."""
    def value(member: object) -> str:
        return ("true" if member else "false") if isinstance(member, bool) else json_string(str(member))
    return "{" + ",".join(f'"{key}":{value(member)}' for key, member in members) + "}"


def log_line(json: bool, event: LogEvent) -> str:
    if json:
        return json_object(("type", event.type), ("time", timestamp(event.time)), ("sender", event.sender),
                           ("message", event.message))
    return f"{timestamp(event.time)} {plain_text(event.sender)}: {plain_text(event.message)}"


def card_line(json: bool, event: CardEvent) -> str:
    if json:
        return json_object(("type", event.type), ("time", timestamp(event.time)), ("reader", event.reader),
                           ("present", event.present), ("card_id", event.card_id or ""), ("atr", event.atr))
    shown = plain_text(event.card_id) if event.present and event.card_id else "(none, card removed)"
    return f"{timestamp(event.time)} card id: {shown} on {plain_text(event.reader)}"


def card_error_line(json: bool, event: CardErrorEvent) -> str:
    if json:
        detail = [("sw", event.sw)] if event.reason == "no_uid" else \
            [("result", event.result)] if event.reason == "read_failed" else []
        return json_object(("type", event.type), ("time", timestamp(event.time)), ("reader", event.reader),
                           ("atr", event.atr), ("reason", event.reason), *detail, ("retrying", event.retrying))
    why = (f"it answered {event.sw} without a UID" if event.reason == "no_uid" else
           f"reading it failed ({event.result})" if event.reason == "read_failed" else "it could not be read")
    again = ", reading it again" if event.retrying else ""
    return f"{timestamp(event.time)} card without UID on {plain_text(event.reader)}: {why}{again}"


def _seconds(text: str) -> float:
    # kxcard's form: digits with an optional fraction, no sign and no exponent
    value = float(text) if re.fullmatch(r"[0-9]+\.?[0-9]*|\.[0-9]+", text) else math.nan
    if not (0 < value <= MAX_TIMEOUT_S):
        raise argparse.ArgumentTypeError(
            f"--timeout needs a number of seconds above 0 and at most {MAX_TIMEOUT_S}, not '{text}'")
    return value


def parser() -> argparse.ArgumentParser:
    result = argparse.ArgumentParser(prog=PROGRAM, description=DESCRIPTION, epilog=EPILOG,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    result.add_argument("--json", action="store_true", help="one JSON object per line (below)")
    result.add_argument("--once", action="store_true",
                        help="print only the first card identifier and exit: uid=$(python -m kx_smartcard --once)")
    result.add_argument("--timeout", type=_seconds, metavar="SECONDS",
                        help="end after SECONDS; exit 1 if nothing came by then (with --once: no card "
                             "identifier; without: no line at all)")
    result.add_argument("--version", action="version", version=f"{NAME} {__version__}")
    return result


class _Output:
    """Lines to standard output, each flushed at once; remembers whether any went out and
    whether writing failed (a closed pipe, say)."""

    def __init__(self) -> None:
        self.printed = False
        self.failed = False
        reconfigure = getattr(sys.stdout, "reconfigure", None)  # not on a replaced stdout
        if reconfigure is not None:
            reconfigure(encoding="utf-8")

    def print(self, line: str) -> bool:
        try:
            sys.stdout.write(line + "\n")
            sys.stdout.flush()
        except OSError:
            self.failed = True
            # The interpreter would flush to the closed pipe once more at exit and complain.
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
            return False
        self.printed = True
        return True


def _interrupt(signum: int, frame: object) -> None:
    raise KeyboardInterrupt


def run(once: bool, json: bool, timeout: Optional[float]) -> int:
    output = _Output()
    got_card_id = interrupted = told_card_without_uid = told_waiting = False
    card: Optional[Smartcard] = None
    try:
        with Smartcard() as card:
            event: Event
            for event in card.events(timeout):
                if isinstance(event, LogEvent):
                    if event.message == CONTEXT_FAILED and card.resource_manager_installed and not told_waiting:
                        # the library waits for the service, and so does the run; said once
                        told_waiting = True
                        print(f"{NAME}: {waiting_for_service_text()}", file=sys.stderr, flush=True)
                    if not once and not output.print(log_line(json, event)):
                        break
                elif isinstance(event, CardErrorEvent):
                    if not once:
                        if not output.print(card_error_line(json, event)):
                            break
                    elif not told_card_without_uid:
                        # --once keeps waiting for a UID, and says once why nothing comes while it does
                        told_card_without_uid = True
                        print(f"{NAME}: a card without UID lies on {plain_text(event.reader)}; waiting for a card "
                              "with one", file=sys.stderr, flush=True)
                elif once:
                    if event.card_id:
                        # --once prints the bare identifier, for uid=$(python -m kx_smartcard --once)
                        got_card_id = output.print(card_line(True, event) if json else plain_text(event.card_id))
                        break
                elif not output.print(card_line(json, event)):
                    break
    except KeyboardInterrupt:
        interrupted = True
    except SmartcardError as error:
        print(f"{NAME}: {error}", file=sys.stderr)
        return EXIT_NOTHING
    if card is not None and card.resource_manager_installed is False:
        print(f"{NAME}: {no_resource_manager_text()}", file=sys.stderr)
        return EXIT_NO_RESOURCE_MANAGER
    if output.failed:
        print(f"{NAME}: cannot write the output", file=sys.stderr)
        return EXIT_NOTHING
    if once:
        return EXIT_OK if got_card_id else EXIT_NOTHING
    return EXIT_NOTHING if not interrupted and not output.printed else EXIT_OK


def main(argv: Optional[List[str]] = None) -> int:
    options = parser().parse_args(argv)
    # Both end the run cleanly, also where the shell started it with SIGINT ignored.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGTERM, _interrupt)
    return run(options.once, options.json, options.timeout)


if __name__ == "__main__":
    sys.exit(main())
