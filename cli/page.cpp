// The page kxcard serves at /: the last card's identifier, large, and the log below it, live.
// Self-contained (no outside assets) and built from text nodes only, so no event can inject markup.
namespace kxcard {

extern const char kServePage[] = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>kxcard</title>
<style>
body { font-family: system-ui, sans-serif; margin: 2em; }
#uid { font: bold 3em monospace; min-height: 1.2em; }
#state { color: #555; }
#state.lost { color: #b00; font-weight: bold; }
#log { font: 0.9em monospace; white-space: pre-wrap; }
</style>
</head>
<body>
<div id="state">connecting...</div>
<div id="uid"></div>
<div id="log"></div>
<script>
"use strict";
const uid = document.getElementById("uid");
const state = document.getElementById("state");
const log = document.getElementById("log");
const kMaxLines = 200;

function addLine(text) {
  log.prepend(document.createTextNode(text + "\n"));
  while (log.childNodes.length > kMaxLines) log.lastChild.remove();
}

function connect() {
  const events = new EventSource("/events");
  events.onopen = () => { state.textContent = "connected"; state.className = ""; };
  events.addEventListener("card", (e) => {
    const id = JSON.parse(e.data).card_id;
    uid.textContent = id === "" ? "(card removed)" : id;
  });
  events.addEventListener("log", (e) => {
    const entry = JSON.parse(e.data);
    addLine(entry.time + " " + entry.message);
  });
  events.onerror = () => {
    state.textContent = "connection lost, reconnecting...";
    state.className = "lost";
    // The browser retries by itself unless the server refused; then start again here.
    if (events.readyState === EventSource.CLOSED) setTimeout(connect, 3000);
  };
}
connect();
</script>
</body>
</html>
)html";

}  // namespace kxcard
