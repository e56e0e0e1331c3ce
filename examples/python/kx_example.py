"""kx_example.py: a complete KX_Smartcard host in Python.

Prints every log line and card identifier and ends after COUNT identifiers (default 1); ends
at once with status 1 when no resource manager is installed (one that does not run yet is
waited for), and cleanly on Ctrl+C.

    pip install kx_smartcard-1.0.2-py3-none-any.whl   (with the library installed)
    python3 kx_example.py [COUNT]
"""

import sys

import kx_smartcard


def main() -> int:
    wanted = int(sys.argv[1]) if len(sys.argv) > 1 else 1
    seen = 0
    # Start on entering, Free on leaving, also on an exception or Ctrl+C. The object belongs to
    # this thread: its events come from the iterator, which runs the library's messages here.
    with kx_smartcard.Smartcard() as card:
        for event in card.events():
            if isinstance(event, kx_smartcard.LogEvent):
                print(f"{event.sender}: {event.message}", flush=True)
            elif event.card_id is None:
                print("card removed", flush=True)
            else:
                print(f"card: {event.card_id}", flush=True)
                seen += 1
                if seen == wanted:
                    return 0
    # The iteration ends by itself only when no resource manager is installed.
    return 1


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        sys.exit(130)
