// The MCP server on the Linux desktop: a virtual desktop of its own with
// the GTK fixture application, through the official SDK's client. The
// desktop is X11's, or with TESSEL_MCP_DESKTOP=wayland a headless sway.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { mkdtempSync, readFileSync, openSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { connect, sourceDir, textOf, pngSize, findNode, decodeImage, meanDifference, isJpeg } from "./support.mjs";

// Floats a process's window on sway at a size and position; false until
// sway knows the window.
function floatOnSway(pid, size, position) {
  try {
    execFileSync("swaymsg", [`[pid=${pid}] floating enable, resize set ${size}, move position ${position}`], { env, stdio: "ignore" });
    return true;
  } catch {
    return false;
  }
}

const fixtureApp = process.env.TESSEL_FIXTURE_APP;
const wayland = process.env.TESSEL_MCP_DESKTOP === "wayland";
let state, env, app, output, client;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
async function eventually(condition, seconds = 15) {
  const until = Date.now() + seconds * 1000;
  while (Date.now() < until) {
    if (condition()) return true;
    await sleep(50);
  }
  return condition();
}
const statusLines = () => readFileSync(output, "utf8").split("\n").filter((l) => l.startsWith("status: "));

before(async () => {
  state = mkdtempSync(join(tmpdir(), "tessel-mcp-desktop-"));
  const assignments = wayland
    ? execFileSync(join(sourceDir, "deploy/tessel-desktop-session"), ["start", "--wayland", state], { encoding: "utf8" })
    : execFileSync(join(sourceDir, "scripts/virtual-desktop"), ["start", state], { encoding: "utf8" });
  env = { ...process.env };
  if (wayland) delete env.DISPLAY;
  delete env.TESSEL_COMPUTER_USE_SCENE;
  for (const line of assignments.split("\n")) {
    const eq = line.indexOf("=");
    if (eq > 0) env[line.slice(0, eq)] = line.slice(eq + 1);
  }
  output = join(state, "fixture.out");
  app = spawn(fixtureApp, [], { env, stdio: ["ignore", openSync(output, "w"), "ignore"] });
  assert.ok(await eventually(() => readFileSync(output, "utf8").includes("ready\n")), "the fixture app did not start");
  if (wayland) {
    // sway tiles a new window over the whole output: float it at the size
    // the window asks for, as X11's window manager shows it.
    assert.ok(await eventually(() => floatOnSway(app.pid, "640 560", "40 40")), "sway did not float the fixture's window");
  }
  client = await connect(env);
});

after(async () => {
  await client?.close();
  app?.kill();
  execFileSync(join(sourceDir, "scripts/virtual-desktop"), ["stop", state]);
});

async function fixtureSnapshot(args = {}) {
  let snap;
  // The window manager activates the new window a moment after it maps.
  await eventually(() => true, 0);
  for (let i = 0; i < 50; i++) {
    snap = await client.callTool({ name: "snapshot", arguments: { pid: app.pid, ...args } });
    if (!snap.isError && findNode(snap.structuredContent.nodes, (n) => n.label === "Press me")) break;
    await sleep(100);
  }
  return snap;
}

test("a press by ref reaches the application and a snapshot since shows the one changed line", async () => {
  const first = await fixtureSnapshot();
  assert.ok(!first.isError, textOf(first));
  const outline = textOf(first);
  const press = findNode(first.structuredContent.nodes, (n) => n.label === "Press me");
  const status = findNode(first.structuredContent.nodes, (n) => n.role === "staticText" && n.label === "ready");
  assert.ok(outline.includes(`- button "Press me" [ref=${press.ref}]`), outline);
  assert.match(outline, /- textField "Message" \[ref=e\d+\.\d+\] focused/);
  assert.match(outline, /- checkBox "Remember me" \[ref=e\d+\.\d+\]\n/);

  const click = await client.callTool({ name: "click", arguments: { ref: press.ref, element: "Press me button" } });
  assert.ok(!click.isError, textOf(click));
  assert.ok(await eventually(() => statusLines().includes("status: pressed 1")), "the application saw no press");

  const found = await client.callTool({ name: "wait_for", arguments: { pid: app.pid, text: "pressed 1", timeoutMs: 10000 } });
  assert.ok(!found.isError, textOf(found));
  const since = await client.callTool({ name: "snapshot", arguments: { pid: app.pid, since: first.structuredContent.generation } });
  const lines = textOf(since).trimEnd().split("\n").slice(1);
  // A label that changes is another element to a ref: the new one is
  // added, the old one gone; nothing else moved.
  const now = findNode(since.structuredContent.nodes, (n) => n.label === "pressed 1");
  assert.notEqual(now.ref, status.ref);
  assert.deepEqual(lines, [`+ staticText "pressed 1" [ref=${now.ref}]`, `- staticText "ready" [ref=${status.ref}]`],
                   textOf(since));
});

test("a point of the screenshot lands on what the screenshot shows there", async () => {
  const shot = await client.callTool({ name: "screenshot", arguments: {} });
  assert.ok(!shot.isError, textOf(shot));
  const image = shot.content.find((c) => c.type === "image");
  assert.deepEqual(pngSize(image.data), { width: shot.structuredContent.width, height: shot.structuredContent.height });
  assert.equal(shot.structuredContent.width, 1280); // 1920x1080 at most 1280 wide
  // The same screen as a JPEG: the same picture, a few levels off at most
  // on average.
  const jpeg = await client.callTool({ name: "screenshot", arguments: { format: "jpeg" } });
  assert.ok(!jpeg.isError, textOf(jpeg));
  const jpegImage = jpeg.content.find((c) => c.type === "image");
  assert.equal(jpegImage.mimeType, "image/jpeg");
  assert.ok(isJpeg(jpegImage.data));
  const jpegPixels = decodeImage(jpegImage.data), pngPixels = decodeImage(image.data);
  assert.deepEqual([jpegPixels.width, jpegPixels.height], [1280, 720]);
  const diff = meanDifference(jpegPixels, pngPixels);
  assert.ok(diff < 2.5, `mean difference ${diff} from the PNG`);

  const full = await fixtureSnapshot({ full: true });
  const reset = findNode(full.structuredContent.nodes, (n) => n.label === "Reset");
  const s = shot.structuredContent.scale, b = shot.structuredContent.display.bounds;
  const x = (reset.frame.x + reset.frame.width / 2 - b.x) * s, y = (reset.frame.y + reset.frame.height / 2 - b.y) * s;
  const click = await client.callTool({ name: "click", arguments: { x, y, element: "Reset" } });
  assert.ok(!click.isError, textOf(click));
  assert.ok(await eventually(() => statusLines().at(-1) === "status: reset"), statusLines().at(-1));
});

test("typing by ref lands in the field", async () => {
  const snap = await fixtureSnapshot();
  const field = findNode(snap.structuredContent.nodes, (n) => n.label === "Message");
  const typed = await client.callTool({ name: "type", arguments: { ref: field.ref, text: "hello from mcp" } });
  assert.ok(!typed.isError, textOf(typed));
  assert.ok(await eventually(() => statusLines().at(-1) === "status: entry: hello from mcp"), statusLines().at(-1));
  // A long text arrives whole and in order, at the caret of the field
  // (which has the focus): after what it holds, as a keyboard types it.
  const long = Array.from({ length: 100 }, (_, i) => ` word${i}`).join("");
  const more = await client.callTool({ name: "type", arguments: { ref: field.ref, text: long } });
  assert.ok(!more.isError, textOf(more));
  assert.ok(await eventually(() => statusLines().at(-1) === "status: entry: hello from mcp" + long), statusLines().at(-1));
});

test("a terminal's screen is in its outline line, and output an action makes shows in its effect and in wait_for", async (t) => {
  // sh reads no start-up files: its prompt shows at once.
  const term = spawn("lxterminal", ["--no-remote", "-e", "sh"], { env, stdio: "ignore" });
  t.after(() => term.kill());
  const terminal = async () => {
    for (let i = 0; i < 100; i++) {
      const apps = await client.callTool({ name: "list_apps", arguments: {} });
      const app = apps.structuredContent.apps.find((a) => /lxterminal/i.test(a.name) || /lxterminal/i.test(a.id));
      if (app) {
        const snap = await client.callTool({ name: "snapshot", arguments: { pid: app.pid } });
        const node = !snap.isError && findNode(snap.structuredContent.nodes, (n) => n.role === "terminal" && n.text);
        if (node) return { app, snap, node };
      }
      await sleep(100);
    }
    assert.fail("no terminal with a prompt showed");
  };
  const { app, snap, node } = await terminal();
  // The screen's text follows the terminal's line: the prompt is on it.
  assert.match(textOf(snap), new RegExp(`- terminal( "[^"]*")? \\[ref=${node.ref}\\][^:\n]*: "[^"\n]*[$#]"`), textOf(snap));
  // The shell computes the marker: it is on screen only once it ran.
  const typed = await client.callTool({ name: "type", arguments: { ref: node.ref, text: "echo tessel-$((6*7))-marker\n" } });
  assert.ok(!typed.isError, textOf(typed));
  const found = await client.callTool({ name: "wait_for", arguments: { pid: app.pid, text: "tessel-42-marker", timeoutMs: 10000 } });
  assert.ok(!found.isError, textOf(found));
  assert.equal(found.structuredContent.node.role, "terminal");
  assert.match(textOf(typed), /~ terminal .*tessel-/, textOf(typed));
});

test("the fixture's form reads as on screen: fields by their labels, the closed combo box in one line, chosen by its ref", async () => {
  const snap = await fixtureSnapshot();
  const outline = textOf(snap);
  const lines = outline.split("\n").map((l) => l.trim());
  // A caption placed beside its field, and a label tied to its field.
  assert.ok(lines.some((l) => /^- textField "Title:" \[ref=e\d+\.\d+\] \(name inferred\)$/.test(l)), outline);
  assert.ok(lines.some((l) => /^- textField "City:" \[ref=e\d+\.\d+\]$/.test(l)), outline);
  const combo = findNode(snap.structuredContent.nodes, (n) => n.role === "comboBox");
  assert.ok(lines.includes(`- comboBox "Left" [ref=${combo.ref}] options: Left, Middle, Right`), outline);
  assert.ok(!outline.includes("menuItem"), outline);

  const chosen = await client.callTool({ name: "click", arguments: { ref: combo.ref, option: "Middle" } });
  assert.ok(!chosen.isError, textOf(chosen));
  assert.ok(await eventually(() => statusLines().at(-1) === "status: combo: Middle"), statusLines().at(-1));
  assert.match(textOf(chosen), /~ comboBox "Middle"/);
});

test("a Qt form reads the same way, and its combo box's option is chosen by its ref", async (t) => {
  const qtOutput = join(state, "qt.out");
  const qt = spawn("/usr/bin/python3", [join(sourceDir, "tests/apps/qt_fixture.py")],
                   { env: { ...env, QT_LINUX_ACCESSIBILITY_ALWAYS_ON: "1" }, stdio: ["ignore", openSync(qtOutput, "w"), "ignore"] });
  t.after(() => qt.kill());
  const qtLines = () => readFileSync(qtOutput, "utf8").split("\n");
  assert.ok(await eventually(() => qtLines().includes("ready")), "the Qt fixture did not start");
  if (wayland) {
    // Beside the floating fixture, not under it.
    assert.ok(await eventually(() => floatOnSway(qt.pid, "500 400", "800 100")), "sway did not float the Qt window");
  }
  let snap;
  for (let i = 0; i < 100; i++) {
    snap = await client.callTool({ name: "snapshot", arguments: { pid: qt.pid } });
    if (!snap.isError && findNode(snap.structuredContent.nodes, (n) => n.role === "comboBox")) break;
    await sleep(100);
  }
  const outline = textOf(snap);
  const lines = outline.split("\n").map((l) => l.trim());
  assert.ok(lines.some((l) => /^- textField "City:" \[ref=e\d+\.\d+\]/.test(l)), outline);
  const combo = findNode(snap.structuredContent.nodes, (n) => n.role === "comboBox");
  assert.ok(lines.some((l) => l.startsWith(`- comboBox "Left" [ref=${combo.ref}]`) && l.endsWith("options: Left, Middle, Right")),
            outline);
  const chosen = await client.callTool({ name: "click", arguments: { ref: combo.ref, option: "Right" } });
  assert.ok(!chosen.isError, textOf(chosen));
  assert.ok(await eventually(() => qtLines().includes("status: combo: Right")), qtLines().join("\n"));
});
