// kxcard's events in a Node program or an Electron main process, with nothing native: it starts
// `kxcard --serve 0` (kxcard.exe on Windows), reads the URL kxcard prints on stderr, follows its
// event stream and starts kxcard again whenever it ends. Node 18 or later (fetch).
//
//   const cards = startKxcard();
//   cards.on("card", (card) => console.log(card.reader, card.present ? card.card_id : "taken away"));
//   cards.on("lost", () => { /* blank every UID until the next "state" */ });
"use strict";
const { spawn } = require("node:child_process");
const { EventEmitter } = require("node:events");
const readline = require("node:readline");

const KXCARD = process.platform === "win32" ? "kxcard.exe" : "kxcard";
const RESTART_MS = 2000;

// Emits "state" ({readers: [...]}, first on every connection), "card", "card_error", "reader"
// and "log" with the objects of kxcard's events, "lost" when kxcard or its stream ended, and
// "started" with each kxcard process it starts. stop() ends kxcard for good.
function startKxcard({ command = KXCARD, args = [] } = {}) {
  const events = new EventEmitter();
  let child = null;
  let stopped = false;
  const run = () => {
    const started = spawn(command, ["--serve", "0", ...args], { stdio: ["ignore", "ignore", "pipe"] });
    child = started;
    child.on("error", () => {});  // not found, say: "exit" follows, and a new try
    process.nextTick(() => events.emit("started", started));  // the first once the caller listens
    readline.createInterface({ input: child.stderr }).on("line", (line) => {
      const served = /serving card identifiers at (\S+)/.exec(line);
      if (served) follow(new URL("events", served[1]), child, events);
    });
    child.on("exit", () => {
      events.emit("lost");
      if (!stopped) setTimeout(run, RESTART_MS);
    });
  };
  run();
  events.stop = () => {
    stopped = true;
    child.kill();
  };
  return events;
}

// Reads the Server-Sent Events of one kxcard until its stream ends, and again while it runs.
async function follow(url, child, events) {
  while (child.exitCode === null && child.signalCode === null) {
    try {
      const answer = await fetch(url);
      let text = "";
      for await (const chunk of answer.body.pipeThrough(new TextDecoderStream())) {
        text += chunk;
        for (let end = text.indexOf("\n\n"); end >= 0; end = text.indexOf("\n\n")) {
          const block = text.slice(0, end);
          text = text.slice(end + 2);
          const name = /^event: (.*)$/m.exec(block);
          const data = /^data: (.*)$/m.exec(block);
          if (name && data) events.emit(name[1], JSON.parse(data[1]));
        }
      }
    } catch {
      // kxcard went away; its exit says so
    }
    events.emit("lost");
    await new Promise((resolve) => setTimeout(resolve, RESTART_MS));
  }
}

module.exports = { startKxcard };

if (require.main === module) {
  const cards = startKxcard();
  for (const type of ["state", "card", "card_error", "reader", "lost"]) {
    cards.on(type, (event) => console.log(type, JSON.stringify(event ?? null)));
  }
  cards.on("started", (child) => console.log("started kxcard", child.pid));
}
