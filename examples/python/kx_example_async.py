"""kx_example_async.py: KX_Smartcard in an asyncio program.

One task prints every card identifier while another goes on with its own work (here a
heartbeat every second); the program ends after COUNT identifiers (default 1) or SECONDS
seconds (default: no limit).

    python3 kx_example_async.py [COUNT [SECONDS]]
"""

import asyncio
import sys
from typing import Optional

import kx_smartcard


async def cards(wanted: int, seconds: Optional[float]) -> int:
    seen = 0
    # The running loop watches the library's descriptor: other tasks run while this one waits.
    async with kx_smartcard.Smartcard() as card:
        async for event in card.aevents(timeout=seconds):
            if isinstance(event, kx_smartcard.CardEvent) and event.card_id:
                print(f"card: {event.card_id}", flush=True)
                seen += 1
                if seen == wanted:
                    break
    return seen


async def heartbeat() -> None:
    while True:
        await asyncio.sleep(1)
        print("still here", flush=True)


async def main(wanted: int, seconds: Optional[float]) -> int:
    beating = asyncio.create_task(heartbeat())
    try:
        return 0 if await cards(wanted, seconds) == wanted else 1
    finally:
        beating.cancel()


if __name__ == "__main__":
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 1
    limit = float(sys.argv[2]) if len(sys.argv) > 2 else None
    sys.exit(asyncio.run(main(count, limit)))
