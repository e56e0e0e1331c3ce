// The page kxcard serves at /, for a kiosk screen first: a tile per reader fills the screen, and
// its card's identifier is as large as the tile allows (a 7-byte UID on one line), from a 7"
// 800x480 panel to 1920x1080. Its address takes ?labels=READER:LABEL (repeatable; the label is
// what follows the last colon, so reader names with commas and colons survive), ?names=0 (no
// reader names) and ?log=0 (no log). The log never shows card identifiers, so it does not show
// earlier users'. A lost connection blanks every identifier at once and, when it lasts beyond a
// short grace, says so over the whole screen. Self-contained (no outside assets) and built from
// text nodes only, so no reader name, label or event can inject markup.
namespace kxcard {

extern const char kServePage[] = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>kxcard</title>
<style>
* { box-sizing: border-box; }
html, body { height: 100%; margin: 0; }
body { display: flex; flex-direction: column; gap: 1vmin; padding: 1vmin; overflow: hidden;
       font-family: system-ui, sans-serif; background: #e9ecef; color: #111; }
header { display: flex; justify-content: flex-end; font-size: max(11px, 2.4vmin); }
#state { padding: 0.1em 0.8em; border-radius: 1em; background: #ccc; }
#state.live { background: #cfe9d4; color: #145a24; }
#state.lost { background: #b00020; color: #fff; font-weight: bold; }
#readers { flex: 1; min-height: 0; display: grid; gap: 1vmin; grid-auto-rows: 1fr;
           grid-template-columns: repeat(var(--columns, 1), 1fr); }
/* Sizes below follow the tile (container units), so the type fills whatever the tile gets. */
.tile { container-type: size; min-width: 0; min-height: 0; overflow: hidden; display: flex; flex-direction: column;
        justify-content: center; padding: 0 2vmin; background: #fff; border: 0.6vmin solid #c4c8cc; border-radius: 1.5vmin; }
.tile.present { border-color: #1e8e3e; background: #eefaf0; }
.tile.error { border-color: #c77700; background: #fff6e5; }
.tile.fresh { animation: tap 1.5s ease-out; }
@keyframes tap { from { background: #b7efc5; } }
.reader { font-size: min(6cqw, 14cqh); color: #444; white-space: nowrap; overflow: hidden; text-overflow: ellipsis; }
.reader:empty { display: none; }
.uid { white-space: nowrap; line-height: 1.15; margin: 0.05em 0; font-size: min(9cqw, 22cqh); color: #777; }
/* --chars: the UID's length (at least 11); a monospace character is about 0.6 em wide. */
.tile.present .uid { font: bold min(calc(100cqw / (var(--chars, 20) * 0.63)), 44cqh)/1.15 "DejaVu Sans Mono", ui-monospace, monospace;
                     color: #000; }
.tile.error .uid { color: #8a4b00; font-weight: bold; }
.tap { font-size: min(4.5cqw, 11cqh); color: #555; min-height: 1.2em; white-space: nowrap; overflow: hidden;
       text-overflow: ellipsis; }
#none { flex: 1; display: flex; align-items: center; justify-content: center; font-size: 6vmin; color: #666; }
#readers[hidden], #none[hidden], #log[hidden], #log:empty, #lost[hidden] { display: none; }
/* Four whole lines, the newest on top; no padding below, where a fifth would show cut. */
#log { flex: 0 0 auto; height: calc(4 * 1.25em + 0.3em); overflow: hidden; font: max(11px, 2.1vh)/1.25 ui-monospace, monospace;
       white-space: pre; background: #fff; border-radius: 1vmin; padding: 0.3em 0.6em 0; color: #333; }
#lost { position: fixed; inset: 0; z-index: 1; display: flex; flex-direction: column; align-items: center;
        justify-content: center; gap: 2vmin; padding: 5vmin; text-align: center; background: #7a0016; color: #fff; }
#lost strong { font-size: 9vmin; }
#lost span { font-size: 4.5vmin; }
</style>
</head>
<body>
<header><div id="state">connecting...</div></header>
<main id="readers"></main>
<div id="none" hidden>no reader attached</div>
<div id="log"></div>
<div id="lost" hidden><strong>No connection to kxcard</strong>
<span>Card identifiers are not shown until it is back. Reconnecting...</span></div>
<script>
"use strict";
const state = document.getElementById("state");
const readers = document.getElementById("readers");
const none = document.getElementById("none");
const log = document.getElementById("log");
const lost = document.getElementById("lost");
const tiles = new Map();  // reader name -> its tile's elements
let known = false;  // whether a state came: before it, no reader is no news
const kMaxLines = 50;
const kLostGraceMs = 2000;

// ?labels=READER:LABEL, repeatable; ?names=0; ?log=0.
const query = new URLSearchParams(location.search);
const labels = new Map();
for (const pair of query.getAll("labels")) {
  const colon = pair.lastIndexOf(":");
  if (colon > 0) labels.set(pair.slice(0, colon), pair.slice(colon + 1));
}
const showNames = query.get("names") !== "0";
log.hidden = query.get("log") === "0";

// Four bytes or more in hex, as card identifiers and ATRs are written: never on a shared screen.
function withoutCardIds(text) {
  return text.replace(/\b[0-9A-F]{2}(?: [0-9A-F]{2}){3,}\b/gi, "[hidden]");
}

function addLine(text) {
  log.prepend(document.createTextNode(withoutCardIds(text) + "\n"));
  while (log.childNodes.length > kMaxLines) log.lastChild.remove();
}

function div(className, parent) {
  const element = document.createElement("div");
  element.className = className;
  parent.append(element);
  return element;
}

// The grid's columns that give the largest UID type for this many tiles on this screen.
function layout() {
  const count = Math.max(tiles.size, 1);
  let best = 1, bestSize = 0;
  for (let columns = 1; columns <= count; ++columns) {
    const width = readers.clientWidth / columns, height = readers.clientHeight / Math.ceil(count / columns);
    const size = Math.min(width / 13, height * 0.44);
    if (size > bestSize) { best = columns; bestSize = size; }
  }
  readers.style.setProperty("--columns", best);
  none.hidden = tiles.size > 0 || !known;
  readers.hidden = tiles.size === 0;
}
addEventListener("resize", layout);

function tileOf(reader) {
  let tile = tiles.get(reader);
  if (!tile) {
    const root = div("tile", readers);
    root.dataset.reader = reader;
    const name = [labels.get(reader), showNames ? reader : undefined].filter((t) => t).join(" \u00b7 ");
    div("reader", root).textContent = name;
    tile = { root: root, uid: div("uid", root), tap: div("tap", root) };
    tiles.set(reader, tile);
    show(tile, "none");
    layout();
  }
  return tile;
}

function dropTile(reader) {
  const tile = tiles.get(reader);
  if (tile) tile.root.remove();
  tiles.delete(reader);
  layout();
}

// What a tile shows: "none" (no card), "card" (its UID), "error" (a card without UID, and
// why) or "unknown" (the connection is lost: nothing is known).
function show(tile, kind, text, detail) {
  tile.root.classList.toggle("present", kind === "card");
  tile.root.classList.toggle("error", kind === "error");
  tile.uid.textContent = kind === "none" ? "no card" : kind === "unknown" ? "\u2014" : text;
  tile.root.style.setProperty("--chars", Math.max(tile.uid.textContent.length, 11));
  if (kind !== "card") tile.tap.textContent = detail || "";
}

// A card_error event, or the "error" of a reader in the state.
function whyNoUid(error) {
  const again = error.retrying ? ", reading it again" : "";
  if (error.reason === "no_uid") return "it answered " + error.sw + " without a UID" + again;
  if (error.reason === "read_failed") return "reading it failed (" + error.result + ")" + again;
  return "its UID could not be read" + again;
}

// A card object: its time is kxcard's local time, 2026-12-22T15:01:13.123+01:00.
function showCard(card, fresh) {
  const tile = tileOf(card.reader);
  if (!card.present) {
    show(tile, "none");
  } else if (card.card_id === "") {
    show(tile, "error", "card without UID", card.error ? whyNoUid(card.error) : "");
  } else {
    show(tile, "card", card.card_id);
    tile.tap.textContent = "last tap " + card.time.slice(11, 19);
    if (fresh) {
      tile.root.classList.remove("fresh");
      void tile.root.offsetWidth;  // restarts the animation
      tile.root.classList.add("fresh");
    }
  }
}

function showError(event) {
  show(tileOf(event.reader), "error", "card without UID", whyNoUid(event));
}

let lostTimer = null;

function connected() {
  clearTimeout(lostTimer);
  lostTimer = null;
  lost.hidden = true;
  state.textContent = "connected";
  state.className = "live";
}

// What the tiles showed may no longer be true: blank it now, say so in full after the grace.
function disconnected() {
  for (const tile of tiles.values()) show(tile, "unknown");
  state.textContent = "connection lost, reconnecting...";
  state.className = "lost";
  if (lostTimer === null) lostTimer = setTimeout(() => { lost.hidden = false; }, kLostGraceMs);
}

function connect() {
  const events = new EventSource("/events");
  // First on every connection: every reader with its card; a reader not in it has gone.
  events.addEventListener("state", (e) => {
    const entries = JSON.parse(e.data).readers;
    const names = new Set(entries.map((entry) => entry.reader));
    for (const reader of [...tiles.keys()]) if (!names.has(reader)) dropTile(reader);
    for (const entry of entries) showCard(entry, false);
    known = true;
    layout();
    connected();
  });
  events.addEventListener("reader", (e) => {
    const entry = JSON.parse(e.data);
    if (entry.attached) tileOf(entry.reader); else dropTile(entry.reader);
  });
  events.addEventListener("card", (e) => showCard(JSON.parse(e.data), true));
  events.addEventListener("card_error", (e) => showError(JSON.parse(e.data)));
  events.addEventListener("log", (e) => {
    const entry = JSON.parse(e.data);
    addLine(entry.time.slice(11, 19) + " " + entry.message);
  });
  events.onerror = () => {
    disconnected();
    // The browser retries by itself unless the server refused; then start again here.
    if (events.readyState === EventSource.CLOSED) {
      events.close();
      setTimeout(connect, 3000);
    }
  };
}
layout();
connect();
</script>
</body>
</html>
)html";

}  // namespace kxcard
