// Drives "plenk mcp" with the official MCP TypeScript SDK client over standard input and output:
// initialize, ping, tools/list (every input schema compiled by Ajv), and tools/call of open_drawing,
// get_drawing and an unknown tool on a copy of a generated drawing.
//
//   node client.mjs PLENK_PROGRAM DRAWING.pdf PACKAGES_DIR
//
// PACKAGES_DIR holds node_modules with the pinned packages of package-lock.json (installed by
// scripts/dev.sh setup). Exits 0 when every check passes, 1 on the first failure, 77 (skipped) when
// the packages are missing outside CI.
import { copyFileSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, join } from 'node:path';
import { check, loadSdk } from './sdk.mjs';

const [plenk, drawing, packages] = process.argv.slice(2);
if (!plenk || !drawing || !packages) {
  console.error('usage: node client.mjs PLENK_PROGRAM DRAWING.pdf PACKAGES_DIR');
  process.exit(2);
}
const { require, Client, StdioClientTransport } = loadSdk(packages);
const Ajv = require('ajv');

function textOf(result) {
  check(Array.isArray(result.content) && result.content.length >= 1, 'a tool result has content');
  check(result.content[0].type === 'text', 'a tool result starts with a text item');
  return result.content[0].text;
}

const dir = mkdtempSync(join(tmpdir(), 'plenk-mcp-sdk-'));
const pdf = join(dir, basename(drawing));
copyFileSync(drawing, pdf);

const transport = new StdioClientTransport({ command: plenk, args: ['mcp'], env: { ...process.env }, stderr: 'inherit' });
const client = new Client({ name: 'plenk-check', version: '1.0.0' });
const timer = setTimeout(() => {
  console.error('timed out');
  process.exit(1);
}, 600_000);  // only catches a hang: far above an honest run on a loaded machine

let status = 0;
try {
  await client.connect(transport);
  const info = client.getServerVersion();
  check(info?.name === 'quorbel' && info?.version === '0.0.2', 'server info is quorbel 0.0.2');
  check(client.getServerCapabilities()?.tools !== undefined, 'the server offers tools');
  check((client.getInstructions() ?? '').startsWith('Tools for quantity takeoff on one PDF drawing'), 'instructions');

  await client.ping();
  check(true, 'ping');

  const { tools } = await client.listTools();
  check(tools.length === 24, `24 tools listed (got ${tools.length})`);
  check(tools[0].name === 'open_drawing', 'open_drawing is listed first');
  const ajv = new Ajv({ strict: true, allErrors: true });
  for (const tool of tools) {
    check(tool.inputSchema?.type === 'object', `${tool.name}: the input schema is an object schema`);
    ajv.compile(tool.inputSchema);
    check(true, `${tool.name}: the input schema compiles`);
  }

  const notOpen = await client.callTool({ name: 'get_drawing', arguments: {} });
  check(notOpen.isError === true, 'a drawing tool before open_drawing is an error result');
  check(textOf(notOpen) === 'No drawing is open. Call open_drawing with a PDF path first.', 'the no-drawing text');

  const opened = await client.callTool({ name: 'open_drawing', arguments: { path: pdf } });
  check(opened.isError === false, 'open_drawing succeeds');
  check(textOf(opened).startsWith(`Opened ${pdf} (`), 'open_drawing confirms the path');

  const got = await client.callTool({ name: 'get_drawing', arguments: {} });
  check(typeof got.isError === 'boolean', 'get_drawing answers a tool result');
  console.log(`get_drawing: ${textOf(got).split('\n')[0]}`);

  const unknown = await client.callTool({ name: 'no_such_tool', arguments: {} });
  check(unknown.isError === true && textOf(unknown) === "unknown tool 'no_such_tool'", 'an unknown tool is an error result');
} catch (e) {
  console.error(e?.stack ?? String(e));
  status = 1;
} finally {
  clearTimeout(timer);
  await client.close().catch(() => {});
  rmSync(dir, { recursive: true, force: true });
}
process.exit(status);
