// Drives `tallyvex-core mcp` with the official MCP TypeScript client over
// stdio: handshake, tool listing, `validate` and `bench` calls, ping, and a
// call the user cancels at once.
// Usage: node client_e2e.mjs <tallyvex-core> <tallyvex-gen> <version>
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import assert from 'node:assert/strict';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { LATEST_PROTOCOL_VERSION } from '@modelcontextprotocol/sdk/types.js';

const [exe, gen, version] = process.argv.slice(2);
if (!exe || !gen || !version) {
  console.error('usage: node client_e2e.mjs <tallyvex-core> <tallyvex-gen> <version>');
  process.exit(2);
}

const REPORTS = ['final_balances.csv', 'summary_report.csv'];
const work = mkdtempSync(join(tmpdir(), 'tallyvex-mcp-e2e-'));

const text = (result) => {
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  assert.equal(result.isError, undefined);
  return result.content[0].text;
};
// The text of a call that failed: flagged so that the client tells the
// model, and without a typed result.
const failure = (result) => {
  assert.equal(result.content.length, 1);
  assert.equal(result.isError, true);
  assert.equal(result.structuredContent, undefined);
  return result.content[0].text;
};

async function main() {
  const input = join(work, 'in');
  execFileSync(gen, [input, '--accounts', '200', '--rows', '20000', '--seed', '5']);
  // The command line's reports are the reference for the tool's.
  const cliOut = join(work, 'cli');
  const cliConsole = execFileSync(exe, ['bench', input, cliOut], { encoding: 'utf8' });
  assert.match(cliConsole, /^cpu: /);

  const transport = new StdioClientTransport({ command: exe, args: ['mcp'], stderr: 'pipe' });
  let serverStderr = '';
  transport.stderr.on('data', (chunk) => { serverStderr += chunk; });
  const sent = [];
  const send = transport.send.bind(transport);
  transport.send = (message, options) => { sent.push(message); return send(message, options); };
  let negotiated;
  transport.setProtocolVersion = (version) => { negotiated = version; };

  const client = new Client({ name: 'tallyvex-e2e', version: '1.0.0' });
  // Anything the client finds wrong with the server's messages (a reply to a
  // notification, a response to a cancelled request) lands here.
  const clientErrors = [];
  client.onerror = (error) => { clientErrors.push(String(error)); };
  await client.connect(transport);
  const received = [];
  const deliver = transport.onmessage;
  transport.onmessage = (message, extra) => { received.push(message); deliver(message, extra); };
  try {
    // The client asks for its newest version and settles on the server's.
    const init = sent.find((m) => m.method === 'initialize');
    assert.equal(init.params.protocolVersion, LATEST_PROTOCOL_VERSION);
    // The client asks for a version newer than the server's newest, and
    // settles on that newest.
    assert.ok(!['2024-11-05', '2025-03-26', '2025-06-18'].includes(LATEST_PROTOCOL_VERSION));
    assert.equal(negotiated, '2025-06-18');
    assert.ok(sent.some((m) => m.method === 'notifications/initialized'));
    assert.deepEqual(client.getServerVersion(), { name: 'Tallyvex', version });
    assert.deepEqual(client.getServerCapabilities(), { tools: {} });

    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((t) => t.name), ['validate', 'bench']);
    assert.match(tools[0].description, /final_balances\.csv and summary_report\.csv/);
    assert.deepEqual(tools[0].inputSchema.required, ['ref_dir', 'other_dir']);
    assert.deepEqual(tools[0].annotations, { readOnlyHint: true, openWorldHint: false });
    assert.match(tools[1].description, /balances\.csv and transactions\.csv/);
    assert.deepEqual(tools[1].inputSchema.required, ['input_dir', 'output_dir']);
    assert.deepEqual(tools[1].inputSchema.properties.backend.enum, ['cpu', 'gpu', 'cuda']);
    assert.equal(tools[1].inputSchema.properties.strict.type, 'boolean');
    assert.equal(tools[1].inputSchema.properties.adapter.type, 'integer');
    for (const tool of tools) {
      for (const [name, property] of Object.entries(tool.inputSchema.properties)) {
        assert.ok(property.description, `${tool.name}.${name} has no description`);
      }
      assert.equal(tool.outputSchema.type, 'object');
    }
    assert.equal(tools[1].annotations.destructiveHint, true);
    assert.equal(tools[1].annotations.idempotentHint, true);

    const mcpOut = join(work, 'mcp');
    const bench = await client.callTool({
      name: 'bench', arguments: { input_dir: input, output_dir: mcpOut, backend: 'cpu' },
    });
    assert.equal(text(bench), 'bench complete');
    // The client checked the typed result against the tool's output schema.
    assert.equal(bench.structuredContent.tier, 'cpu');
    assert.equal(bench.structuredContent.rows, 20000);
    assert.equal(bench.structuredContent.final_balances, join(mcpOut, 'final_balances.csv'));
    for (const name of REPORTS) {
      assert.ok(readFileSync(join(mcpOut, name)).equals(readFileSync(join(cliOut, name))), `${name} differs`);
    }

    const same = await client.callTool({ name: 'validate', arguments: { ref_dir: cliOut, other_dir: mcpOut } });
    assert.equal(text(same), 'IDENTICAL');
    assert.deepEqual(same.structuredContent, { identical: true, differences: [] });

    // A second run on different data, compared against the first.
    const otherIn = join(work, 'in2');
    execFileSync(gen, [otherIn, '--accounts', '200', '--rows', '20000', '--seed', '6']);
    const otherOut = join(work, 'other');
    const bench2 = await client.callTool({ name: 'bench', arguments: { input_dir: otherIn, output_dir: otherOut } });
    assert.equal(text(bench2), 'bench complete');
    const differ = await client.callTool({ name: 'validate', arguments: { ref_dir: cliOut, other_dir: otherOut } });
    assert.equal(text(differ), 'MISMATCH\nfinal_balances.csv: content differs\nsummary_report.csv: content differs');
    assert.deepEqual(differ.structuredContent, {
      identical: false, differences: ['final_balances.csv: content differs', 'summary_report.csv: content differs'],
    });

    // The server answers ping with an empty result.
    assert.deepEqual(await client.ping(), {});

    // A user cancels a long call: the client sends notifications/cancelled
    // right after the request, the server stops the job (or never starts
    // it), writes no reports and sends no response to it, and goes on
    // answering. (client_steer_e2e.mjs cancels a bench known to be running.)
    const bigIn = join(work, 'big');
    execFileSync(gen, [bigIn, '--accounts', '1000', '--rows', '3000000', '--seed', '7']);
    const controller = new AbortController();
    transport.send = (message, options) => {
      sent.push(message);
      const done = send(message, options);
      if (message.method === 'tools/call' && message.params.arguments.input_dir === bigIn) {
        done.then(() => controller.abort('the user cancelled'));
      }
      return done;
    };
    await assert.rejects(client.callTool({ name: 'bench', arguments: { input_dir: bigIn, output_dir: join(work, 'bigout') } },
      undefined, { signal: controller.signal }));
    const cancelled = sent.find((m) => m.method === 'tools/call' && m.params.arguments.input_dir === bigIn);
    assert.ok(sent.some((m) => m.method === 'notifications/cancelled' && m.params.requestId === cancelled.id));
    assert.deepEqual(await client.ping(), {});
    const afterCancel = await client.callTool({ name: 'validate', arguments: { ref_dir: cliOut, other_dir: mcpOut } });
    assert.equal(text(afterCancel), 'IDENTICAL');
    assert.ok(!received.some((m) => m.id === cancelled.id), 'a response to the cancelled call arrived');
    assert.ok(!existsSync(join(work, 'bigout', REPORTS[0])), 'the cancelled call wrote its reports');

    const missing = await client.callTool({ name: 'bench', arguments: { input_dir: input } });
    assert.equal(failure(missing), 'error: input_dir and output_dir required');
    const unknown = await client.callTool({ name: 'nope', arguments: {} });
    assert.equal(failure(unknown), 'error: unknown tool');
    const tierFailed = await client.callTool({ name: 'bench', arguments: { input_dir: join(work, 'absent'), output_dir: join(work, 'o') } });
    assert.match(failure(tierFailed), /^ERROR: /);
    assert.ok(!existsSync(join(input, REPORTS[0])));
  } finally {
    await client.close();
  }
  assert.deepEqual(clientErrors, []);
  // The two bench calls that ran to their end printed their console lines
  // on standard error; the cancelled one printed none.
  const lines = serverStderr.split('\n').filter((l) => l !== '');
  assert.equal(lines.filter((l) => l.startsWith('cpu: ')).length, cliConsole.split('\n').filter((l) => l).length * 2,
    serverStderr);
  assert.deepEqual(lines.filter((l) => !l.startsWith('cpu: ')), [], serverStderr);
}

try {
  await main();
  console.log('mcp client end-to-end: ok');
} catch (e) {
  console.error(e);
  process.exitCode = 1;
} finally {
  rmSync(work, { recursive: true, force: true });
}
