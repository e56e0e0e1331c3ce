// The page kxcard serves at /: a tile per reader with its card's identifier, large, and the time
// of its last tap; the log below; the connection's state on top. Sized for a small kiosk screen
// (800x480) as well as a desktop. Self-contained (no outside assets) and built from text nodes
// only, so no reader name or event can inject markup.
namespace kxcard {

extern const char kServePage[] = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>kxcard</title>
<style>
* { box-sizing: border-box; }
body { font-family: system-ui, sans-serif; margin: 0; padding: 12px; background: #f2f2f2; color: #111; }
header { display: flex; justify-content: space-between; align-items: center; margin-bottom: 10px; }
h1 { font-size: 20px; margin: 0; }
#state { font-size: 16px; padding: 4px 12px; border-radius: 14px; background: #ddd; }
#state.live { background: #cfe9d4; color: #145a24; }
#state.lost { background: #b00020; color: #fff; font-weight: bold; }
#readers { display: grid; grid-template-columns: repeat(auto-fit, minmax(320px, 1fr)); gap: 10px; }
.tile { background: #fff; border: 3px solid #ccc; border-radius: 10px; padding: 10px 14px; min-height: 140px; }
.tile.present { border-color: #1e8e3e; background: #eefaf0; }
.tile.fresh { animation: tap 1.5s ease-out; }
@keyframes tap { from { background: #b7efc5; } }
body.stale .tile { opacity: 0.45; }
.reader { font-size: 15px; color: #444; overflow: hidden; text-overflow: ellipsis; white-space: nowrap; }
.uid { font: bold 40px/1.15 ui-monospace, monospace; margin: 10px 0 6px; overflow-wrap: anywhere; }
.tile:not(.present) .uid { color: #888; font-weight: normal; font-family: system-ui, sans-serif; }
.tap { font-size: 15px; color: #555; min-height: 1.2em; }
#none { font-size: 20px; color: #666; padding: 20px 4px; }
#log:empty { display: none; }
#log { font: 13px monospace; white-space: pre-wrap; margin-top: 12px; max-height: 30vh; overflow-y: auto;
       background: #fff; border-radius: 8px; padding: 8px; }
</style>
</head>
<body>
<header><h1>Card readers</h1><div id="state">connecting...</div></header>
<div id="readers"></div>
<div id="none" hidden>no reader attached</div>
<div id="log"></div>
<script>
"use strict";
const state = document.getElementById("state");
const readers = document.getElementById("readers");
const none = document.getElementById("none");
const log = document.getElementById("log");
const tiles = new Map();  // reader name -> its tile's elements
const kMaxLines = 200;

function addLine(text) {
  log.prepend(document.createTextNode(text + "\n"));
  while (log.childNodes.length > kMaxLines) log.lastChild.remove();
}

function div(className, parent) {
  const element = document.createElement("div");
  element.className = className;
  parent.append(element);
  return element;
}

function tileOf(reader) {
  let tile = tiles.get(reader);
  if (!tile) {
    const root = div("tile", readers);
    root.dataset.reader = reader;
    div("reader", root).textContent = reader;
    tile = { root: root, uid: div("uid", root), tap: div("tap", root) };
    tile.uid.textContent = "no card";
    tiles.set(reader, tile);
  }
  none.hidden = true;
  return tile;
}

function dropTile(reader) {
  const tile = tiles.get(reader);
  if (tile) tile.root.remove();
  tiles.delete(reader);
  none.hidden = tiles.size > 0;
}

// A card object: its time is kxcard's local time, 2026-12-22T15:01:13.123+01:00.
function showCard(card, fresh) {
  const tile = tileOf(card.reader);
  tile.root.classList.toggle("present", card.present);
  tile.uid.textContent = !card.present ? "no card" : card.card_id !== "" ? card.card_id : "card without UID";
  if (card.present && card.card_id !== "") {
    tile.tap.textContent = "last tap " + card.time.slice(11, 19);
    if (fresh) {
      tile.root.classList.remove("fresh");
      void tile.root.offsetWidth;  // restarts the animation
      tile.root.classList.add("fresh");
    }
  }
}

function connect() {
  const events = new EventSource("/events");
  events.onopen = () => {
    state.textContent = "connected";
    state.className = "live";
    document.body.classList.remove("stale");
  };
  // First on every connection: every reader with its card; a reader not in it has gone.
  events.addEventListener("state", (e) => {
    const entries = JSON.parse(e.data).readers;
    const names = new Set(entries.map((entry) => entry.reader));
    for (const reader of [...tiles.keys()]) if (!names.has(reader)) dropTile(reader);
    for (const entry of entries) showCard(entry, false);
    none.hidden = tiles.size > 0;
  });
  events.addEventListener("reader", (e) => {
    const entry = JSON.parse(e.data);
    if (entry.attached) tileOf(entry.reader); else dropTile(entry.reader);
  });
  events.addEventListener("card", (e) => showCard(JSON.parse(e.data), true));
  // A card that lies there without a UID, as the state shows it: present, no identifier.
  events.addEventListener("card_error", (e) => {
    const entry = JSON.parse(e.data);
    showCard({ reader: entry.reader, time: entry.time, present: true, card_id: "" }, false);
  });
  events.addEventListener("log", (e) => {
    const entry = JSON.parse(e.data);
    addLine(entry.time + " " + entry.message);
  });
  events.onerror = () => {
    state.textContent = "connection lost, reconnecting...";
    state.className = "lost";
    document.body.classList.add("stale");
    // The browser retries by itself unless the server refused; then start again here.
    if (events.readyState === EventSource.CLOSED) {
      events.close();
      setTimeout(connect, 3000);
    }
  };
}
connect();
</script>
</body>
</html>
)html";

}  // namespace kxcard
