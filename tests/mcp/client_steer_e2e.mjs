// Steers a running bench with the official MCP TypeScript client: follows
// its progress, pings it, and cancels it. The fault library's read gate
// holds the bench mid-read (every read of a file waits for a byte on a
// FIFO), so each step happens while the bench is known to be running.
// Usage: node client_steer_e2e.mjs <tallyvex-core> <tallyvex-gen> <fault shim>
import { execFileSync } from 'node:child_process';
import { closeSync, mkdtempSync, openSync, readFileSync, readdirSync, rmSync, statSync, writeSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import assert from 'node:assert/strict';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const [exe, gen, shim] = process.argv.slice(2);
if (!exe || !gen || !shim) {
  console.error('usage: node client_steer_e2e.mjs <tallyvex-core> <tallyvex-gen> <fault shim>');
  process.exit(2);
}

const REPORTS = ['final_balances.csv', 'summary_report.csv'];
const work = mkdtempSync(join(tmpdir(), 'tallyvex-mcp-steer-'));
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const snapshot = (dir) => Object.fromEntries(readdirSync(dir).sort().map((name) => [name, readFileSync(join(dir, name))]));

async function main() {
  const small = join(work, 'small');
  execFileSync(gen, [small, '--accounts', '200', '--rows', '20000', '--seed', '5']);
  // Big enough that, let through one read at a time, it would take many
  // seconds to read to its end.
  const big = join(work, 'big');
  execFileSync(gen, [big, '--accounts', '1000', '--rows', '1000000', '--seed', '7']);
  const bigSize = statSync(join(big, 'transactions.csv')).size;
  // The reports the cancelled bench must leave as they are.
  const out = join(work, 'out');
  execFileSync(exe, ['bench', small, out]);
  const before = snapshot(out);

  const fifo = join(work, 'gate');
  execFileSync('mkfifo', [fifo]);
  // Read-write, so that opening it does not wait for the server's end; the
  // server's reads then wait for the bytes written here, until it is closed.
  let gate = openSync(fifo, 'r+');
  const letThrough = (reads) => writeSync(gate, Buffer.alloc(reads, 'x'));

  const transport = new StdioClientTransport({
    command: exe, args: ['mcp'], stderr: 'pipe',
    env: { ...process.env, LD_PRELOAD: shim, TALLYVEX_FAULT_READ_GATE: fifo },
  });
  let serverStderr = '';
  transport.stderr.on('data', (chunk) => { serverStderr += chunk; });
  const sent = [];
  const send = transport.send.bind(transport);
  transport.send = (message, options) => { sent.push(message); return send(message, options); };
  const client = new Client({ name: 'tallyvex-steer-e2e', version: '1.0.0' });
  const clientErrors = [];
  client.onerror = (error) => { clientErrors.push(String(error)); };
  await client.connect(transport);
  const received = [];
  const deliver = transport.onmessage;
  transport.onmessage = (message, extra) => { received.push(message); deliver(message, extra); };
  try {
    const progress = [];
    let progressed = () => {};
    const controller = new AbortController();
    const call = client.callTool({ name: 'bench', arguments: { input_dir: big, output_dir: out } }, undefined, {
      signal: controller.signal,
      onprogress: (p) => { progress.push(p); progressed(); },
    });
    call.catch(() => {});
    const nextProgress = () => new Promise((resolve) => { progressed = resolve; });

    // Reads are let through one by one (the balances, the chunking, then the
    // transactions) until the bench reports bytes of transactions.csv read.
    for (let reads = 0; progress.length === 0; ++reads) {
      assert.ok(reads < 200, 'no progress notification');
      letThrough(1);
      await Promise.race([nextProgress(), sleep(50)]);
    }
    assert.ok(progress[0].progress > 0 && progress[0].progress < bigSize, JSON.stringify(progress));

    // Held mid-read, the bench does not hold up a ping.
    let started = Date.now();
    assert.deepEqual(await client.ping({ timeout: 5000 }), {});
    assert.ok(Date.now() - started < 1000, `ping took ${Date.now() - started} ms`);

    // One more read moves the progress on.
    const seen = progress.at(-1).progress;
    while (progress.at(-1).progress === seen) {
      const moved = nextProgress();
      letThrough(1);
      await moved;
    }
    for (let i = 1; i < progress.length; ++i) {
      assert.ok(progress[i].progress > progress[i - 1].progress, JSON.stringify(progress));
    }
    for (const p of progress) assert.equal(p.total, bigSize);

    // The user cancels. The server stops the bench within a second, while
    // its reads still go through only one every 20 ms: to its end that
    // would take far longer. A request sent now is answered once the bench
    // has stopped.
    controller.abort('the user cancelled');
    await assert.rejects(call);
    const trickle = setInterval(() => letThrough(1), 20);
    started = Date.now();
    const { tools } = await client.listTools();
    const stoppedIn = Date.now() - started;
    clearInterval(trickle);
    assert.equal(tools.length, 2);
    assert.ok(stoppedIn < 1000, `the cancelled bench ran on for ${stoppedIn} ms`);
    const cancelled = sent.find((m) => m.method === 'tools/call');
    assert.ok(sent.some((m) => m.method === 'notifications/cancelled' && m.params.requestId === cancelled.id));
    assert.ok(!received.some((m) => m.id === cancelled.id), 'a response to the cancelled call arrived');
    // The reports of the run before are intact, and nothing was left beside them.
    assert.deepEqual(snapshot(out), before);

    // With the gate closed reads go freely: a whole bench that asks for
    // progress ends as any other, and whatever progress it reports rises
    // toward the file's size and arrives before its response (the client
    // reports one that comes after as an error).
    closeSync(gate);
    gate = undefined;
    const whole = [];
    const done = await client.callTool({ name: 'bench', arguments: { input_dir: big, output_dir: join(work, 'whole') } },
      undefined, { onprogress: (p) => whole.push(p) });
    assert.equal(done.content[0].text, 'bench complete');
    for (let i = 1; i < whole.length; ++i) assert.ok(whole[i].progress > whole[i - 1].progress, JSON.stringify(whole));
    for (const p of whole) assert.ok(p.total === bigSize && p.progress <= bigSize, JSON.stringify(whole));
    const reference = join(work, 'reference');
    execFileSync(exe, ['bench', big, reference]);
    for (const name of REPORTS) {
      assert.ok(readFileSync(join(work, 'whole', name)).equals(readFileSync(join(reference, name))), `${name} differs`);
    }
  } finally {
    if (gate !== undefined) closeSync(gate);
    await client.close();
  }
  assert.deepEqual(clientErrors, []);
  // Only the finished bench printed its line.
  const lines = serverStderr.split('\n').filter((l) => l !== '');
  assert.equal(lines.length, 1, serverStderr);
  assert.match(lines[0], /^cpu: .*\(1000000 rows\)/);
}

try {
  await main();
  console.log('mcp client steering end-to-end: ok');
} catch (e) {
  console.error(e);
  process.exitCode = 1;
} finally {
  rmSync(work, { recursive: true, force: true });
}
