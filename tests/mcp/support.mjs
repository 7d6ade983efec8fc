// Shared pieces of the MCP client tests: the helper as an MCP server under
// the SDK's client, a raw JSON-RPC line session for what the SDK hides, and
// readers of what the tools answer.
import { execFileSync, spawn } from "node:child_process";
import { createInterface } from "node:readline";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

export const helper = process.env.TESSEL_HELPER_BINARY;
export const sourceDir = process.env.TESSEL_SOURCE_DIR;

export function sceneEnv(relative) {
  return { ...process.env, TESSEL_COMPUTER_USE_SCENE: `${sourceDir}/${relative}` };
}

// The SDK's client connected to `helper mcp` with that environment. With
// the test's context, the client (and the helper) end with the test even
// when an assertion fails midway; a helper left running would keep the
// test process alive.
export async function connect(env, t, args = ["mcp"]) {
  const transport = new StdioClientTransport({ command: helper, args, env, stderr: "ignore" });
  const client = new Client({ name: "tessel-tests", version: "1.0.0" });
  t?.after(() => client.close());
  await client.connect(transport);
  // With the tools listed, the SDK checks every structuredContent against
  // its tool's outputSchema (and throws when one does not follow it).
  await client.listTools();
  return client;
}

// A raw session: lines in, messages out, in order.
export class RawSession {
  constructor(env, t) {
    this.child = spawn(helper, ["mcp"], { env, stdio: ["pipe", "pipe", "ignore"] });
    t?.after(() => this.child.kill());
    this.queue = [];
    this.waiters = [];
    this.stdoutLines = [];
    createInterface({ input: this.child.stdout }).on("line", (line) => {
      this.stdoutLines.push(line);
      const message = JSON.parse(line);
      const i = this.waiters.findIndex((w) => w.match(message));
      if (i >= 0) this.waiters.splice(i, 1)[0].resolve(message);
      else this.queue.push(message);
    });
    this.exited = new Promise((resolve) => this.child.on("exit", (code) => resolve(code)));
  }
  send(message) {
    this.child.stdin.write((typeof message === "string" ? message : JSON.stringify(message)) + "\n");
  }
  // The next message (already received or to come) that matches.
  next(match, timeoutMs = 20000) {
    const i = this.queue.findIndex(match);
    if (i >= 0) return Promise.resolve(this.queue.splice(i, 1)[0]);
    return new Promise((resolve, reject) => {
      const waiter = { match, resolve };
      this.waiters.push(waiter);
      setTimeout(() => {
        const at = this.waiters.indexOf(waiter);
        if (at >= 0) {
          this.waiters.splice(at, 1);
          reject(new Error("no matching message in time"));
        }
      }, timeoutMs);
    });
  }
  reply(id) {
    return this.next((m) => m.id === id && !("method" in m));
  }
  async close() {
    this.child.stdin.end();
    return this.exited;
  }
}

export function textOf(result) {
  return result.content.filter((c) => c.type === "text").map((c) => c.text).join("\n");
}

// Width and height from a PNG's header.
export function pngSize(base64) {
  const bytes = Buffer.from(base64, "base64");
  if (bytes.subarray(1, 4).toString("latin1") !== "PNG") throw new Error("not a PNG");
  return { width: bytes.readUInt32BE(16), height: bytes.readUInt32BE(20) };
}

// The pixels of an image block's data (PNG or JPEG, base64) as ImageMagick
// decodes them: { width, height, rgb } with 8-bit RGB rows.
export function decodeImage(base64) {
  const input = Buffer.from(base64, "base64");
  const [width, height] = execFileSync("identify", ["-format", "%w %h", "-"], { input }).toString().split(" ").map(Number);
  const rgb = execFileSync("convert", ["-", "-depth", "8", "rgb:-"], { input, maxBuffer: 1 << 28 });
  return { width, height, rgb };
}

// The mean difference per colour channel of two decoded pictures of one
// size.
export function meanDifference(a, b) {
  if (a.width !== b.width || a.height !== b.height) throw new Error("pictures of different sizes");
  let sum = 0;
  for (let i = 0; i < a.rgb.length; ++i) sum += Math.abs(a.rgb[i] - b.rgb[i]);
  return sum / a.rgb.length;
}

// A JPEG file begins with the start-of-image marker and another marker.
export function isJpeg(base64) {
  const bytes = Buffer.from(base64, "base64");
  return bytes[0] === 0xff && bytes[1] === 0xd8 && bytes[2] === 0xff;
}

// The first node (depth first) that satisfies the test.
export function findNode(nodes, test) {
  for (const n of nodes) {
    if (test(n)) return n;
    const inner = findNode(n.children ?? [], test);
    if (inner) return inner;
  }
  return null;
}
