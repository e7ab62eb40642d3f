// Drives "plenk mcp" with the official MCP TypeScript SDK client while the takeoff can't be saved: another user's
// journal lies beside the drawing (run as root; otherwise a folder stands at the journal's name).
// The answer of the call whose change could not be saved is an error that says why, and every answer after it says
// so until a save succeeds; then nothing more is said and nothing was lost.
//
//   node unsaved.mjs PLENK_PROGRAM DRAWING.pdf PACKAGES_DIR
//
// Exits 0 when every check passes, 1 on the first failure, 77 (skipped) when the packages are missing outside CI.
import { chownSync, copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, join } from 'node:path';
import { check, loadSdk } from './sdk.mjs';

const [plenk, drawing, packages] = process.argv.slice(2);
if (!plenk || !drawing || !packages) {
  console.error('usage: node unsaved.mjs PLENK_PROGRAM DRAWING.pdf PACKAGES_DIR');
  process.exit(2);
}
const { Client, StdioClientTransport } = loadSdk(packages);

const dir = mkdtempSync(join(tmpdir(), 'plenk-mcp-unsaved-'));
const pdf = join(dir, basename(drawing));
const takeoff = `${pdf}.plenk.json`;
copyFileSync(drawing, pdf);

const NOTE = 'The takeoff is not saved: ';
const texts = (result) => (result.content ?? []).filter((c) => c.type === 'text').map((c) => c.text);
const unsaved = (result) => texts(result).find((t) => t.startsWith(NOTE));
const categories = () => JSON.parse(readFileSync(takeoff, 'utf8')).categories.map((c) => c.name);

const transport = new StdioClientTransport({ command: plenk, args: ['mcp', pdf], env: { ...process.env }, stderr: 'pipe' });
const client = new Client({ name: 'plenk-unsaved-check', version: '1.0.0' });
const timer = setTimeout(() => {
  console.error('timed out');
  process.exit(1);
}, 120_000);

let status = 0;
try {
  await client.connect(transport);

  const kept = await client.callTool({ name: 'create_category', arguments: { name: 'Kept' } });
  check(kept.isError === false && unsaved(kept) === undefined, 'a saved change says nothing more');
  check(JSON.stringify(categories()) === '["Kept"]', 'the change is in the takeoff file');

  // Another user's journal beside the drawing: no writer goes on while it is there (nobody's, user 65534).
  const root = process.getuid?.() === 0;
  const obstacle = join(dir, `.${basename(pdf)}.plenk.journal`);
  if (root) {
    writeFileSync(obstacle, '');
    chownSync(obstacle, 65534, 65534);
  } else {
    mkdirSync(join(obstacle, 'x'), { recursive: true });
  }
  const waiting = await client.callTool({ name: 'create_category', arguments: { name: 'Waiting' } });
  check(waiting.isError === true, 'the call whose change could not be saved is an error');
  check(texts(waiting)[0].startsWith("Created Count item 'Waiting'"), 'it says what it did');
  const why = unsaved(waiting);
  check(why !== undefined && why.includes(root ? 'belongs to another user' : basename(obstacle)),
    `it says the takeoff is not saved, and why: ${why}`);

  const looked = await client.callTool({ name: 'get_drawing', arguments: {} });
  check(looked.isError === false && unsaved(looked) !== undefined, 'a later read-only call says so too');
  const refused = await client.callTool({ name: 'no_such_tool', arguments: {} });
  check(refused.isError === true && unsaved(refused) !== undefined, 'so does a refusal');

  // Once it is gone the next call saves, says nothing more, and nothing was lost.
  rmSync(obstacle, { recursive: true });
  const saved = await client.callTool({ name: 'get_drawing', arguments: {} });
  check(saved.isError === false && unsaved(saved) === undefined, 'after a save that succeeds nothing more is said');
  check(JSON.stringify(categories()) === '["Kept","Waiting"]', 'both changes are in the takeoff file');
} catch (e) {
  console.error(e?.stack ?? String(e));
  status = 1;
} finally {
  clearTimeout(timer);
  await client.close().catch(() => {});
  rmSync(dir, { recursive: true, force: true });
}
process.exit(status);
