// The page a session trace opens in: one HTML file with its style and
// script, reading the records from trace.js beside it (a page opened from
// disk may load scripts, not fetch files). Everything a record carries came
// from applications or an agent, so it is only ever set as text, never as
// markup.

#include "front/trace/session_trace.h"

namespace tessel::front {

const char* const kTracePage = R"PAGE(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Session trace</title>
<style>
  :root { --line: #d0d4da; --muted: #5b6470; --bad: #b42318; --good: #217a3b; --pick: #e8f0fe; }
  * { box-sizing: border-box; }
  body { margin: 0; font: 14px/1.4 system-ui, sans-serif; color: #1d2228; display: grid;
         grid-template-columns: 280px 1fr; grid-template-rows: auto 1fr; height: 100vh; }
  header { grid-column: 1 / 3; display: flex; gap: 8px; align-items: center; padding: 8px 12px;
           border-bottom: 1px solid var(--line); background: #f6f7f9; }
  header h1 { font-size: 16px; margin: 0 12px 0 0; }
  header .where { color: var(--muted); margin-left: auto; }
  button { font: inherit; padding: 3px 10px; border: 1px solid var(--line); border-radius: 4px; background: #fff; }
  nav { overflow-y: auto; border-right: 1px solid var(--line); }
  nav .session { padding: 6px 10px; background: #f0f1f3; color: var(--muted); font-size: 12px; }
  nav .step { display: grid; grid-template-columns: 48px 1fr auto; gap: 6px; padding: 4px 10px; cursor: pointer;
              border-bottom: 1px solid #eef0f2; }
  nav .step.picked { background: var(--pick); }
  nav .step .n { color: var(--muted); }
  nav .step.failed .name { color: var(--bad); }
  nav .step .ms { color: var(--muted); font-size: 12px; }
  main { overflow-y: auto; padding: 12px 16px; }
  main h2 { margin: 0 0 4px; font-size: 18px; }
  .facts { color: var(--muted); margin-bottom: 8px; }
  .verdict.ok { color: var(--good); } .verdict.failed { color: var(--bad); }
  .captions { margin: 6px 0 10px; font-weight: 600; }
  .pictures { display: flex; flex-wrap: wrap; gap: 12px; margin-bottom: 12px; }
  figure { margin: 0; flex: 1 1 420px; max-width: 100%; }
  figure img { width: 100%; border: 1px solid var(--line); display: block; }
  figure figcaption { color: var(--muted); font-size: 12px; margin-bottom: 2px; }
  figure .absent { padding: 24px; border: 1px dashed var(--line); color: var(--muted); }
  pre { background: #f6f7f9; border: 1px solid var(--line); padding: 8px; overflow-x: auto; max-height: 40vh;
        white-space: pre-wrap; word-break: break-word; font-size: 12px; }
  .empty { padding: 24px; color: var(--muted); }
</style>
</head>
<body>
<header>
  <h1>Session trace</h1>
  <button id="first" title="First (Home)">First</button>
  <button id="previous" title="Previous (&#x2190; or k)">&#x25C0;</button>
  <button id="play" title="Play through the steps (space)">Play</button>
  <button id="next" title="Next (&#x2192; or j)">&#x25B6;</button>
  <button id="last" title="Last (End)">Last</button>
  <span class="where" id="where"></span>
</header>
<nav id="steps"></nav>
<main id="step"><div class="empty" id="empty">Reading the trace&#x2026;</div></main>
<script>
  var traceRecords = [];
  function traceRecord(record) { traceRecords.push(record); }
</script>
<script src="trace.js"></script>
<script>
(function () {
  "use strict";
  var calls = traceRecords.filter(function (r) { return r.type === "call"; })
                          .sort(function (a, b) { return a.step - b.step; });
  var sessions = {};
  traceRecords.forEach(function (r) { if (r.type === "session") sessions[r.session] = r; });
  var picked = -1, timer = null;
  var nav = document.getElementById("steps"), main = document.getElementById("step");

  function el(tag, className, text) {
    var e = document.createElement(tag);
    if (className) e.className = className;
    if (text !== undefined) e.textContent = text;
    return e;
  }
  function json(value) { return JSON.stringify(value, null, 2); }

  var rows = [];
  var lastSession = null;
  calls.forEach(function (call, i) {
    if (call.session !== lastSession) {
      lastSession = call.session;
      var s = sessions[call.session];
      nav.appendChild(el("div", "session", "Session " + call.session +
        (s ? " \u00b7 " + s.front + " \u00b7 " + s.at.replace("T", " ").replace(/\.\d+Z$/, " UTC") : "")));
    }
    var row = el("div", "step" + (call.ok ? "" : " failed"));
    row.appendChild(el("span", "n", String(call.step)));
    row.appendChild(el("span", "name", call.name + (call.action ? " \u25CE" : "")));
    row.appendChild(el("span", "ms", call.ms + " ms"));
    row.addEventListener("click", function () { show(i); });
    nav.appendChild(row);
    rows.push(row);
  });

  function picture(call, which, title) {
    var value = call.pictures && call.pictures[which];
    if (value === undefined) return null;
    var figure = el("figure");
    figure.appendChild(el("figcaption", "", title));
    if (typeof value === "string") {
      var img = el("img");
      img.alt = title + " of step " + call.step;
      img.addEventListener("error", function () {
        img.replaceWith(el("div", "absent", "This picture was dropped to keep the trace within its size limit."));
      });
      img.src = value;
      figure.appendChild(img);
    } else {
      figure.appendChild(el("div", "absent", "Not taken: " + (value && value.absent || "unknown")));
    }
    return figure;
  }

  function show(i) {
    if (!calls.length) return;
    i = Math.max(0, Math.min(calls.length - 1, i));
    if (picked >= 0) rows[picked].classList.remove("picked");
    picked = i;
    rows[i].classList.add("picked");
    rows[i].scrollIntoView({ block: "nearest" });
    var call = calls[i];
    main.textContent = "";
    main.appendChild(el("h2", "", "Step " + call.step + " \u00b7 " + call.name));
    var facts = el("div", "facts");
    facts.appendChild(el("span", "verdict " + (call.ok ? "ok" : "failed"), call.ok ? "answered" : "failed"));
    facts.appendChild(document.createTextNode(" in " + call.ms + " ms \u00b7 " + call.at + " \u00b7 " +
      (call.front === "mcp" ? "MCP" : "host protocol") + " \u00b7 session " + call.session));
    main.appendChild(facts);
    if (call.action) {
      var where = " at (" + Math.round(call.action.x) + ", " + Math.round(call.action.y) + ") points" +
                  (call.action.displayId !== undefined ? " on display " + call.action.displayId : "");
      main.appendChild(el("div", "captions", call.action.captions.join(" \u2192 ") + where));
    }
    var pictures = el("div", "pictures");
    [["before", "Before"], ["after", "After"], ["answer", "The picture it answered with"]].forEach(function (p) {
      var f = picture(call, p[0], p[1]);
      if (f) pictures.appendChild(f);
    });
    if (pictures.childNodes.length) main.appendChild(pictures);
    main.appendChild(el("h3", "", "Request"));
    main.appendChild(el("pre", "", json(call.request)));
    main.appendChild(el("h3", "", "Answer"));
    var answer = call.answer;
    if (answer && answer.truncated) {
      main.appendChild(el("div", "facts", "The answer was " + answer.bytes + " bytes; its beginning:"));
      main.appendChild(el("pre", "", answer.start));
    } else {
      main.appendChild(el("pre", "", typeof answer === "string" ? answer : json(answer)));
    }
    document.getElementById("where").textContent = "step " + (i + 1) + " of " + calls.length;
    document.body.dataset.step = String(call.step);
    if (location.hash !== "#" + call.step) history.replaceState(null, "", "#" + call.step);
  }

  function play() {
    var button = document.getElementById("play");
    if (timer) { clearInterval(timer); timer = null; button.textContent = "Play"; return; }
    button.textContent = "Pause";
    timer = setInterval(function () {
      if (picked >= calls.length - 1) { play(); return; }
      show(picked + 1);
    }, 1500);
  }

  document.getElementById("first").onclick = function () { show(0); };
  document.getElementById("previous").onclick = function () { show(picked - 1); };
  document.getElementById("next").onclick = function () { show(picked + 1); };
  document.getElementById("last").onclick = function () { show(calls.length - 1); };
  document.getElementById("play").onclick = play;
  document.addEventListener("keydown", function (e) {
    if (e.key === "ArrowRight" || e.key === "j") show(picked + 1);
    else if (e.key === "ArrowLeft" || e.key === "k") show(picked - 1);
    else if (e.key === "Home") show(0);
    else if (e.key === "End") show(calls.length - 1);
    else if (e.key === " ") { e.preventDefault(); play(); }
  });

  if (!calls.length) {
    document.getElementById("empty").textContent = traceRecords.length
      ? "The trace holds no calls yet." : "No records: trace.js is missing or empty.";
    document.body.dataset.step = "none";
    return;
  }
  function fromHash() {
    var wanted = Number(location.hash.slice(1)), at = 0;
    calls.forEach(function (c, i) { if (c.step === wanted) at = i; });
    return at;
  }
  window.addEventListener("hashchange", function () { show(fromHash()); });
  show(fromHash());
})();
</script>
</body>
</html>
)PAGE";

}  // namespace tessel::front
