#!/bin/sh
# The Node recipe (examples/node/kxcard_events.js) with kxcard on the fake resource manager, whose
# world holds a card: it starts kxcard, follows its stream to the card's UID, and when kxcard is
# ended it says so and starts it again, whose state has the card again.
# Usage: node_example.sh KXCARD FAKE_DIR
set -eu
command -v node >/dev/null || { echo "no node: skipped"; exit 77; }
export LD_LIBRARY_PATH=$2
export KX_FAKE_WORLD='reader Reader 0; card Reader 0: 3B 8F 80 01; answer Reader 0: FF CA 00 00 00 -> 04 A1 6A 81 90 00'
exec node -e '
const { startKxcard } = require(process.argv[1]);
const cards = startKxcard({ command: process.argv[2] });
const started = [];
let phase = 0;  // 0: the first UID, 1: kxcard ended, 2: the UID from the next kxcard
const done = (ok) => {
  cards.stop();
  console.log(ok ? "the Node recipe: the UID, a lost kxcard started again, the UID again"
                 : `FAIL: phase ${phase}, ${started.length} kxcard(s) started`);
  process.exit(ok ? 0 : 1);
};
const timer = setTimeout(() => done(false), 60000);
const holdsCard = (readers) => readers.some((r) => r.present && r.card_id === "04 A1 6A 81");
const uid = () => {
  if (phase === 0) {
    phase = 1;
    started[0].kill();  // kxcard ends: the recipe says so and starts another
  } else if (phase === 2 && started.length > 1) {
    clearTimeout(timer);
    done(true);
  }
};
cards.on("started", (child) => started.push(child));
cards.on("lost", () => { if (phase === 1) phase = 2; });
cards.on("state", (state) => { if (holdsCard(state.readers)) uid(); });
cards.on("card", (card) => { if (holdsCard([card])) uid(); });
' "$(cd "$(dirname "$0")/../.." && pwd)/examples/node/kxcard_events.js" "$1"
