// The MCP server on scripted desktops, through the official SDK's client.
import { test } from "node:test";
import assert from "node:assert/strict";
import Ajv from "ajv";
import { connect, RawSession, sceneEnv, textOf, pngSize, findNode, decodeImage, meanDifference, isJpeg } from "./support.mjs";

const demo = sceneEnv("examples/scenes/demo.json");

test("initialize negotiates the protocol version and names the server", async (t) => {
  const raw = new RawSession(demo, t);
  const cases = [
    ["2025-06-18", "2025-06-18"],
    ["2025-11-25", "2025-11-25"],
    ["2024-11-05", "2025-11-25"], // too old: the server offers its own
  ];
  let id = 1;
  for (const [asked, answered] of cases) {
    raw.send({ jsonrpc: "2.0", id, method: "initialize",
               params: { protocolVersion: asked, capabilities: {}, clientInfo: { name: "t", version: "1" } } });
    const r = await raw.reply(id++);
    assert.equal(r.result.protocolVersion, answered, asked);
    assert.equal(r.result.serverInfo.name, "tessel-computer-use-helper");
    assert.match(r.result.serverInfo.version, /^\d+\.\d+\.\d+$/);
    assert.ok(r.result.capabilities.tools);
    assert.ok(r.result.capabilities.logging);
  }
  raw.send({ jsonrpc: "2.0", id: 10, method: "ping" });
  assert.deepEqual((await raw.reply(10)).result, {});
  assert.equal(await raw.close(), 0);
  // Nothing but protocol messages on standard output.
  for (const line of raw.stdoutLines) assert.equal(JSON.parse(line).jsonrpc, "2.0");
});

test("malformed messages and unknown methods get JSON-RPC errors", async (t) => {
  const raw = new RawSession(demo, t);
  const cases = [
    ["not json", null, -32700],
    ["[1, 2]", null, -32600],
    [JSON.stringify({ jsonrpc: "1.0", id: 3, method: "ping" }), 3, -32600],
    [JSON.stringify({ jsonrpc: "2.0", id: 4, method: 7 }), 4, -32600],
    [JSON.stringify({ jsonrpc: "2.0", id: 5, method: "resources/list" }), 5, -32601],
    [JSON.stringify({ jsonrpc: "2.0", id: 6, method: "tools/call", params: { name: "no_such_tool" } }), 6, -32602],
    [JSON.stringify({ jsonrpc: "2.0", id: 7, method: "tools/call", params: { name: "click", arguments: { x: "1", y: 2 } } }), 7, -32602],
    [JSON.stringify({ jsonrpc: "2.0", id: 8, method: "tools/call", params: { name: "type", arguments: {} } }), 8, -32602],
    [JSON.stringify({ jsonrpc: "2.0", id: 9, method: "logging/setLevel", params: { level: "loud" } }), 9, -32602],
  ];
  for (const [line, id, code] of cases) {
    raw.send(line);
    const r = await raw.next((m) => m.id === id && "error" in m);
    assert.equal(r.error.code, code, line);
  }
  // A bad argument is named.
  raw.send({ jsonrpc: "2.0", id: 20, method: "tools/call", params: { name: "snapshot", arguments: { pid: "x" } } });
  assert.match((await raw.reply(20)).error.message, /argument 'pid'/);
  assert.equal(await raw.close(), 0);
});

test("log lines reach the client at the level it set, and only then", async (t) => {
  const raw = new RawSession(demo, t);
  const click = (id) => raw.send({ jsonrpc: "2.0", id, method: "tools/call",
                                   params: { name: "click", arguments: { ref: "e1.3", element: "the Save button" } } });
  raw.send({ jsonrpc: "2.0", id: 1, method: "tools/call", params: { name: "snapshot", arguments: {} } });
  await raw.reply(1);
  click(2); // no level set yet: standard error only
  await raw.reply(2);
  raw.send({ jsonrpc: "2.0", id: 3, method: "logging/setLevel", params: { level: "warning" } });
  await raw.reply(3);
  click(4); // an info line, below the level
  await raw.reply(4);
  assert.equal(raw.queue.filter((m) => m.method === "notifications/message").length, 0);
  raw.send({ jsonrpc: "2.0", id: 5, method: "logging/setLevel", params: { level: "info" } });
  await raw.reply(5);
  click(6);
  const line = await raw.next((m) => m.method === "notifications/message" && m.params.data.includes("the Save button"));
  assert.equal(line.params.level, "info");
  assert.equal(line.params.logger, "tessel-computer-use");
  await raw.reply(6);
  assert.equal(await raw.close(), 0);
});

test("every tool's schemas are valid JSON Schema and results follow them", async (t) => {
  const client = await connect(demo, t);
  const { tools } = await client.listTools();
  const ajv = new Ajv({ strict: false });
  const names = tools.map((t) => t.name);
  for (const name of ["status", "list_apps", "snapshot", "screenshot", "click", "type", "key", "scroll", "drag",
                      "move_pointer", "pointer_position", "settle", "wait_for", "clipboard_read", "clipboard_write",
                      "open_app", "enable_accessibility"]) {
    assert.ok(names.includes(name), name);
  }
  const readOnly = new Set(["status", "list_apps", "snapshot", "screenshot", "pointer_position", "settle", "wait_for", "clipboard_read"]);
  const outputs = {};
  for (const t of tools) {
    assert.ok(t.title && t.description.length > 20, t.name);
    ajv.compile(t.inputSchema);
    outputs[t.name] = ajv.compile(t.outputSchema);
    assert.equal(t.annotations.readOnlyHint, readOnly.has(t.name), t.name);
  }
  // The SDK checks structuredContent against outputSchema as well; this is
  // a second look with the schema compiled here.
  for (const [name, args] of [["status", {}], ["list_apps", {}], ["snapshot", {}], ["screenshot", {}],
                              ["pointer_position", {}], ["clipboard_write", { text: "x" }], ["clipboard_read", {}],
                              ["settle", { maxWaitMs: 200 }]]) {
    const r = await client.callTool({ name, arguments: args });
    assert.ok(!r.isError, `${name}: ${textOf(r)}`);
    assert.ok(outputs[name](r.structuredContent), `${name}: ${JSON.stringify(outputs[name].errors)}`);
    // The desktop says which it is, its scene file named.
    if (name === "status") {
      assert.equal(r.structuredContent.desktop, "scene");
      assert.ok(textOf(r).startsWith("The scripted desktop from ") && textOf(r).includes("demo.json"), textOf(r));
    }
  }
  await client.close();
});

test("snapshot, click by ref, and a snapshot since shows exactly what changed", async (t) => {
  const client = await connect(demo, t);
  const first = await client.callTool({ name: "snapshot", arguments: {} });
  const outline = textOf(first);
  assert.match(outline, /^app "TextPad" \(pid 501\), generation \d+\n/);
  const bold = findNode(first.structuredContent.nodes, (n) => n.label === "Bold");
  assert.ok(outline.includes(`- checkBox "Bold" [ref=${bold.ref}]`), outline);
  assert.ok(!/\bgroup\b/.test(outline) && !/frame/.test(outline), "silent containers fold and frames stay out");

  const unchanged = await client.callTool({ name: "snapshot", arguments: { since: first.structuredContent.generation } });
  assert.equal(textOf(unchanged), `unchanged since generation ${first.structuredContent.generation}\n`);

  const click = await client.callTool({ name: "click", arguments: { ref: bold.ref, element: "Bold check box" } });
  assert.ok(!click.isError, textOf(click));
  // The click's own answer says what it did, in the same change form.
  assert.ok(textOf(click).split("\n").includes(`~ checkBox "Bold" [ref=${bold.ref}] checked`), textOf(click));
  assert.equal(click.structuredContent.effect.target.after.value, "1");
  assert.equal(click.structuredContent.effect.target.before.value, "0");
  assert.equal(click.structuredContent.effect.observed, true);
  const since = await client.callTool({ name: "snapshot", arguments: { since: first.structuredContent.generation } });
  const lines = textOf(since).trimEnd().split("\n");
  assert.match(lines[0], /changes since generation/);
  assert.deepEqual(lines.slice(1), [`~ checkBox "Bold" [ref=${bold.ref}] checked`]);

  const stale = await client.callTool({ name: "click", arguments: { ref: "e999.1" } });
  assert.equal(stale.isError, true);
  assert.match(textOf(stale), /^refStale: .*take a new snapshot/);
  await client.close();
});

test("a snapshot cut by its depth says where, and a snapshot from that ref reads below it", async (t) => {
  const client = await connect(demo, t);
  const shallow = await client.callTool({ name: "snapshot", arguments: { depth: 2 } });
  assert.ok(!shallow.isError, textOf(shallow));
  assert.equal(shallow.structuredContent.truncated, true);
  const toolbar = findNode(shallow.structuredContent.nodes, (n) => n.role === "toolbar");
  assert.equal(toolbar.truncated, true);
  assert.equal(toolbar.childrenNotRead, 3);
  assert.ok(!findNode(shallow.structuredContent.nodes, (n) => n.label === "Bold"), "below the depth");
  const lines = textOf(shallow).split("\n");
  const at = lines.indexOf(`  - toolbar [ref=${toolbar.ref}]`);
  assert.ok(at > 0, textOf(shallow));
  assert.equal(lines[at + 1], `    - … 3 children not read: snapshot with ref=${toolbar.ref} to read them`);
  assert.equal(lines.filter((l) => l.includes("not read")).length, 1, "nothing else was cut");

  const below = await client.callTool({ name: "snapshot", arguments: { ref: toolbar.ref } });
  assert.ok(!below.isError, textOf(below));
  assert.match(textOf(below), new RegExp(`^app "TextPad" \\(pid 501\\), generation \\d+, from ref=${toolbar.ref.replace(".", "\\.")}\n`));
  assert.equal(below.structuredContent.nodes[0].ref, toolbar.ref);
  const bold = findNode(below.structuredContent.nodes, (n) => n.label === "Bold");
  assert.ok(bold, textOf(below));
  assert.ok(!textOf(below).includes("not read"));
  // The ref read below is one to act on: the click reaches the scene.
  const click = await client.callTool({ name: "click", arguments: { ref: bold.ref } });
  assert.ok(!click.isError, textOf(click));
  const after = await client.callTool({ name: "snapshot", arguments: {} });
  assert.equal(findNode(after.structuredContent.nodes, (n) => n.label === "Bold").value, "1");

  const both = await client.callTool({ name: "snapshot", arguments: { ref: toolbar.ref, since: 1 } }).catch((e) => e);
  assert.ok(both instanceof Error || both.isError, "ref and since together are refused");
  await client.close();
});

test("a screenshot decodes to its stated size and a point in it lands where it shows", async (t) => {
  const client = await connect(demo, t);
  const shot = await client.callTool({ name: "screenshot", arguments: {} });
  const image = shot.content.find((c) => c.type === "image");
  assert.equal(image.mimeType, "image/png");
  const size = pngSize(image.data);
  assert.deepEqual(size, { width: shot.structuredContent.width, height: shot.structuredContent.height });
  assert.equal(Math.max(size.width, size.height), 1280);
  assert.ok(image.data.length < 1000000);

  // The Save button, found in a full snapshot (screen pixels), clicked at
  // the image pixel the screenshot shows it at.
  const full = await client.callTool({ name: "snapshot", arguments: { full: true } });
  const save = findNode(full.structuredContent.nodes, (n) => n.label === "Save");
  assert.match(textOf(full), /\[frame=/);
  const s = shot.structuredContent.scale, b = shot.structuredContent.display.bounds;
  const x = (save.frame.x + save.frame.width / 2 - b.x) * s, y = (save.frame.y + save.frame.height / 2 - b.y) * s;
  const click = await client.callTool({ name: "click", arguments: { x, y } });
  assert.ok(!click.isError, textOf(click));
  const found = await client.callTool({ name: "wait_for", arguments: { text: "Saved", timeoutMs: 5000 } });
  assert.ok(!found.isError, textOf(found));
  assert.match(textOf(found), /^- staticText "Saved" \[ref=/);
  await client.close();
});

test("a JPEG screenshot is the PNG's picture at the quality asked for; a bad format or quality is refused", async (t) => {
  const client = await connect(demo, t);
  const shoot = async (args) => {
    const shot = await client.callTool({ name: "screenshot", arguments: { maxLongEdge: 800, ...args } });
    assert.ok(!shot.isError, textOf(shot));
    return { shot, image: shot.content.find((c) => c.type === "image") };
  };
  const png = await shoot({});
  assert.equal(png.image.mimeType, "image/png");
  assert.equal(png.shot.structuredContent.format, "png");
  const pngPixels = decodeImage(png.image.data);
  let previous = null;
  for (const quality of [undefined, 20, 95]) {
    const { shot, image } = await shoot(quality === undefined ? { format: "jpeg" } : { format: "jpeg", quality });
    assert.equal(image.mimeType, "image/jpeg", String(quality));
    assert.ok(isJpeg(image.data), "the data is a JPEG file");
    assert.equal(shot.structuredContent.format, "jpeg");
    assert.equal(shot.structuredContent.scale, png.shot.structuredContent.scale);
    const pixels = decodeImage(image.data);
    assert.deepEqual({ width: pixels.width, height: pixels.height },
                     { width: shot.structuredContent.width, height: shot.structuredContent.height });
    assert.equal(Math.max(pixels.width, pixels.height), 800);
    const diff = meanDifference(pixels, pngPixels);
    assert.ok(diff < (quality === 20 ? 6 : 2.5), `quality ${quality}: mean difference ${diff} from the PNG`);
    if (previous) assert.ok(image.data.length > previous, `quality ${quality} is larger than the one before`);
    if (quality !== undefined) previous = image.data.length;
  }

  const raw = new RawSession(demo, t);
  const refused = [
    [{ format: "gif" }, /argument 'format': must be one of "png", "jpeg"/],
    [{ format: "jpeg", quality: 0 }, /argument 'quality': must be at least 1/],
    [{ format: "jpeg", quality: 101 }, /argument 'quality': must be at most 100/],
    [{ format: "jpeg", quality: 50.5 }, /argument 'quality'/],
    [{ quality: 50 }, /'quality' is for format "jpeg" only/],
  ];
  let id = 1;
  for (const [args, message] of refused) {
    raw.send({ jsonrpc: "2.0", id, method: "tools/call", params: { name: "screenshot", arguments: args } });
    const r = await raw.reply(id++);
    assert.equal(r.error?.code, -32602, JSON.stringify(args));
    assert.match(r.error.message, message);
  }
  assert.equal(await raw.close(), 0);
});

test("each action tool has its effect on the scene", async (t) => {
  const client = await connect(demo, t);
  const call = async (name, args) => {
    const r = await client.callTool({ name, arguments: args });
    assert.ok(!r.isError, `${name}: ${textOf(r)}`);
    return r;
  };
  const first = await call("snapshot", {});
  const gen = first.structuredContent.generation;
  const ref = (label) => findNode(first.structuredContent.nodes, (n) => n.label === label).ref;

  // Scrolling a slider steps it (three lines down: three decrements).
  await call("scroll", { ref: ref("Zoom"), dy: 3 });
  // A key with a text field's ref goes to that field.
  await call("key", { chord: "Return", ref: ref("Document body") });
  const since = textOf(await call("snapshot", { since: gen })).trimEnd().split("\n").slice(1).sort();
  assert.deepEqual(since, [`~ slider "Zoom" = 97 [ref=${ref("Zoom")}]`,
                           `~ textArea "Document body" = "\\n" [ref=${ref("Document body")}] focused`].sort());
  // key with the ref of something that is not text is refused, not guessed.
  const refused = await client.callTool({ name: "key", arguments: { chord: "Return", ref: ref("Save") } });
  assert.equal(refused.isError, true);

  // The pointer goes where the screenshot's pixels say.
  const shot = await call("screenshot", { maxLongEdge: 720 });
  await call("move_pointer", { x: 100, y: 50 });
  let where = await call("pointer_position", {});
  assert.ok(Math.abs(where.structuredContent.imageX - 100) < 1 && Math.abs(where.structuredContent.imageY - 50) < 1,
            JSON.stringify(where.structuredContent));
  assert.equal(where.structuredContent.x, shot.structuredContent.display.bounds.x + 100 / shot.structuredContent.scale);
  await call("drag", { from: { x: 10, y: 10 }, to: { x: 300, y: 200 } });
  where = await call("pointer_position", {});
  assert.ok(Math.abs(where.structuredContent.imageX - 300) < 1 && Math.abs(where.structuredContent.imageY - 200) < 1);

  // A long text by ref arrives whole and in order, piece after piece.
  const long = Array.from({ length: 120 }, (_, i) => `word${i}`).join(" ");
  await call("type", { ref: ref("Document body"), text: long });
  const body = findNode((await call("snapshot", {})).structuredContent.nodes, (n) => n.label === "Document body");
  assert.equal(body.value, "\n" + long);

  // The clipboard, both ways.
  assert.equal((await call("clipboard_read", {})).structuredContent.text, "copied earlier");
  await call("clipboard_write", { text: "from the agent ✓" });
  assert.equal((await call("clipboard_read", {})).structuredContent.text, "from the agent ✓");

  // Opening an installed application launches it.
  const opened = await call("open_app", { app: "Notes" });
  assert.equal(opened.structuredContent.app.pid, 700);
  assert.equal(opened.structuredContent.launched, true);
  const apps = (await call("list_apps", {})).structuredContent.apps;
  assert.ok(apps.some((a) => a.pid === 700));
  await client.close();
});

test("a point before any screenshot is refused with what to do", async (t) => {
  const client = await connect(demo, t);
  const r = await client.callTool({ name: "click", arguments: { x: 10, y: 10 } });
  assert.equal(r.isError, true);
  assert.match(textOf(r), /take a screenshot first, or use a ref/);
  await client.close();
});

test("wait_for sees a label appear after a press, and times out as a tool error", async (t) => {
  const client = await connect(demo, t);
  const missing = await client.callTool({ name: "wait_for", arguments: { text: "Saved", timeoutMs: 300 } });
  assert.equal(missing.isError, true);
  assert.match(textOf(missing), /^timeout: /);
  const snap = await client.callTool({ name: "snapshot", arguments: {} });
  const save = findNode(snap.structuredContent.nodes, (n) => n.label === "Save");
  // Tool calls run one at a time, as a model makes them: press, then wait.
  await client.callTool({ name: "click", arguments: { ref: save.ref } });
  const found = await client.callTool({ name: "wait_for", arguments: { text: "Saved", role: "staticText", timeoutMs: 10000 } });
  assert.ok(!found.isError, textOf(found));
  assert.equal(found.structuredContent.found, true);
  assert.equal(found.structuredContent.node.label, "Saved");
  await client.close();
});

test("a long type reports progress and is cancelled by notifications/cancelled", async (t) => {
  // The terminal's screen takes no inserted text: it is typed key by key,
  // slowly enough to cancel midway.
  const raw = new RawSession(sceneEnv("tests/scenes/terminal.json"), t);
  raw.send({ jsonrpc: "2.0", id: 1, method: "initialize",
             params: { protocolVersion: "2025-11-25", capabilities: {}, clientInfo: { name: "t", version: "1" } } });
  await raw.reply(1);
  raw.send({ jsonrpc: "2.0", method: "notifications/initialized" });
  raw.send({ jsonrpc: "2.0", id: 2, method: "tools/call",
             params: { name: "type", arguments: { text: "x".repeat(20000) }, _meta: { progressToken: "p1" } } });
  const progress = await raw.next((m) => m.method === "notifications/progress");
  assert.equal(progress.params.progressToken, "p1");
  assert.ok(progress.params.progress > 0);
  raw.send({ jsonrpc: "2.0", method: "notifications/cancelled", params: { requestId: 2, reason: "test" } });
  const answer = await raw.reply(2);
  assert.equal(answer.result.isError, true);
  assert.match(answer.result.content[0].text, /^cancelled: /);
  // The server goes on.
  raw.send({ jsonrpc: "2.0", id: 3, method: "tools/call", params: { name: "status", arguments: {} } });
  assert.equal((await raw.reply(3)).result.structuredContent.accessibilityTrusted, true);
  assert.equal(await raw.close(), 0);
});

test("the SDK's progress callback and abort signal work end to end", async (t) => {
  const client = await connect(sceneEnv("tests/scenes/terminal.json"), t);
  const seen = [];
  const controller = new AbortController();
  const typing = client.callTool({ name: "type", arguments: { text: "y".repeat(20000) } }, undefined, {
    signal: controller.signal,
    onprogress: (p) => {
      seen.push(p.progress);
      if (seen.length === 2) controller.abort();
    },
  });
  await assert.rejects(typing);
  assert.ok(seen.length >= 2 && seen[1] > seen[0], JSON.stringify(seen));
  const after = await client.callTool({ name: "status", arguments: {} });
  assert.ok(!after.isError);
  await client.close();
});

test("an outline reads like the form on screen, and an option is chosen by its combo box's ref", async (t) => {
  const client = await connect(sceneEnv("tests/scenes/form.json"), t);
  const snap = await client.callTool({ name: "snapshot", arguments: { pid: 700 } });
  assert.ok(!snap.isError, textOf(snap));
  const outline = textOf(snap);
  const lines = outline.split("\n").map((l) => l.trim());
  const nodes = snap.structuredContent.nodes;
  const combo = findNode(nodes, (n) => n.role === "popUpButton");
  const list = findNode(nodes, (n) => n.label === "Items");
  // Fields named by their labels; the captions' own lines go.
  assert.ok(lines.some((l) => /^- textField "City:" \[ref=e\d+\.\d+\]$/.test(l)), outline);
  assert.ok(lines.some((l) => /^- textField "Title:" \[ref=e\d+\.\d+\] \(name inferred\)$/.test(l)), outline);
  assert.ok(!lines.some((l) => l.startsWith('- staticText "City:"')), outline);
  assert.equal(findNode(nodes, (n) => n.role === "textField" && n.name === "City:").nameFrom, "labelledBy");
  // What is not on screen is one line of its holder; separators go.
  assert.ok(lines.includes(`- popUpButton "Left" [ref=${combo.ref}] options: Left, Middle, Right`), outline);
  assert.ok(lines.some((l) => /^- radioButton "Advanced" \[ref=e\d+\.\d+\] \(not shown\)$/.test(l)), outline);
  assert.ok(!outline.includes("Reset all") && !outline.includes("splitter") && !outline.includes("menuItem"), outline);
  // Rows: the table's cells grouped by where they are, a long list cut.
  assert.ok(lines.some((l) => /^- header: "Name" \[ref=[^\]]+\] \| "Nick" \[ref=[^\]]+\]$/.test(l)), outline);
  assert.ok(lines.some((l) => /^- row \[ref=[^\]]+\]: "Andrea" \| "Cimi"$/.test(l)), outline);
  assert.ok(lines.includes(`- … 20 more rows like these: snapshot with ref=${list.ref} to list them all`), outline);
  assert.equal(lines.filter((l) => l.startsWith('- row "Item')).length, 10, outline);
  const whole = await client.callTool({ name: "snapshot", arguments: { pid: 700, ref: list.ref } });
  assert.equal(textOf(whole).split("\n").filter((l) => l.trim().startsWith('- row "Item')).length, 30, textOf(whole));
  // Hidden elements are there for full, and not for wait_for.
  const full = await client.callTool({ name: "snapshot", arguments: { pid: 700, full: true } });
  assert.ok(textOf(full).includes('menuItem "Middle"') && textOf(full).includes("(not on screen)"), textOf(full));
  const hidden = await client.callTool({ name: "wait_for", arguments: { pid: 700, text: "Reset all", timeoutMs: 300 } });
  assert.ok(hidden.isError, textOf(hidden));

  const chosen = await client.callTool({ name: "click", arguments: { ref: combo.ref, option: "Middle" } });
  assert.ok(!chosen.isError, textOf(chosen));
  assert.match(textOf(chosen), /~ popUpButton "Middle"/);
  const after = await client.callTool({ name: "snapshot", arguments: { pid: 700 } });
  assert.ok(/- popUpButton "Middle" \[ref=e\d+\.\d+\] options: Left, Middle, Right/.test(textOf(after)), textOf(after));
  const missing = await client.callTool({ name: "click", arguments: { ref: findNode(after.structuredContent.nodes, (n) => n.role === "popUpButton").ref, option: "Up" } });
  assert.ok(missing.isError);
  assert.match(textOf(missing), /no option "Up" under the target; it has: Left, Middle, Right/);
  await client.close();
});

test("a traced session records each tool call once, in order, text as its length", async (t) => {
  const { mkdtempSync, readFileSync, existsSync, rmSync } = await import("node:fs");
  const { tmpdir } = await import("node:os");
  const { join } = await import("node:path");
  const dir = mkdtempSync(join(tmpdir(), "tessel-mcp-trace-"));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const client = await connect(demo, t, ["mcp", "--trace", dir]);
  const calls = [
    ["screenshot", {}],
    ["snapshot", {}],
    ["click", { ref: "e1.3", element: "the Save button" }],
    ["type", { text: "Hello there" }],
    ["clipboard_write", { text: "pass word" }],
    ["clipboard_read", {}],
    ["click", { ref: "e9.9" }],
  ];
  const answers = [];
  for (const [name, args] of calls) answers.push(await client.callTool({ name, arguments: args }));
  await client.close();

  const lines = readFileSync(join(dir, "trace.jsonl"), "utf8").trim().split("\n").map((l) => JSON.parse(l));
  assert.equal(lines[0].type, "session");
  assert.equal(lines[0].front, "mcp");
  const records = lines.slice(1);
  assert.deepEqual(records.map((r) => [r.step, r.name]), calls.map(([name], i) => [i + 1, name]));
  assert.deepEqual(records.map((r) => r.ok), answers.map((a) => !a.isError));
  assert.equal(records[6].ok, false, "the stale ref is a failed call");

  assert.deepEqual(records[3].request, { text: "<11 characters>" });
  assert.equal(records[3].answer.result.structuredContent.effect.target.after.value, "<11 characters>");
  assert.match(records[3].answer.result.content[0].text, /= "<11 characters>"/);
  assert.deepEqual(records[4].request, { text: "<9 characters>" });
  assert.equal(records[5].answer.result.structuredContent.text, "<9 characters>");
  for (const file of ["trace.jsonl", "trace.js"]) {
    const text = readFileSync(join(dir, file), "utf8");
    assert.ok(!text.includes("Hello there") && !text.includes("pass word"), file);
  }
  // The screenshot's image block is the file it names.
  const image = answers[0].content.find((c) => c.type === "image");
  const kept = records[0].pictures.answer;
  assert.equal(records[0].answer.result.content.find((c) => c.type === "image").data, kept);
  assert.deepEqual(readFileSync(join(dir, kept)), Buffer.from(image.data, "base64"));
  // The click and the typing were actions, with pictures on both sides.
  for (const r of [records[2], records[3]]) {
    assert.ok(r.action, r.name);
    for (const which of ["before", "after"]) assert.ok(existsSync(join(dir, r.pictures[which])), which);
  }
  assert.equal(records[2].action.captions[0], "Clicking the Save button \u2014 TextPad");
});
