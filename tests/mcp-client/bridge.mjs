// Drives the desktop program's bridge relay ("quorbel --mcp-bridge ADDRESS") with the official MCP TypeScript
// SDK client, against a tool port that the calling test keeps open: initialize, tools/list, get_drawing.
//
//   node bridge.mjs QUORBEL_PROGRAM ADDRESS TOKEN_FILE PACKAGES_DIR
//
// The token reaches the relay only through the file named by PLENK_BRIDGE_TOKEN_FILE. Exits 0 when every check
// passes, 1 on the first failure, 77 (skipped) when the packages are missing outside CI.
import { check, loadSdk } from './sdk.mjs';

const [quorbel, address, tokenFile, packages] = process.argv.slice(2);
if (!quorbel || !address || !tokenFile || !packages) {
  console.error('usage: node bridge.mjs QUORBEL_PROGRAM ADDRESS TOKEN_FILE PACKAGES_DIR');
  process.exit(2);
}
const { Client, StdioClientTransport } = loadSdk(packages);

const env = { ...process.env, PLENK_BRIDGE_TOKEN_FILE: tokenFile };
delete env.PLENK_BRIDGE_TOKEN;
const transport = new StdioClientTransport({ command: quorbel, args: ['--mcp-bridge', address], env, stderr: 'inherit' });
const client = new Client({ name: 'plenk-bridge-check', version: '1.0.0' });
const timer = setTimeout(() => {
  console.error('timed out');
  process.exit(1);
}, 60_000);

let status = 0;
try {
  await client.connect(transport);
  const info = client.getServerVersion();
  check(info?.name === 'quorbel' && info?.version === '0.0.2', 'server info is quorbel 0.0.2 through the bridge');

  const { tools } = await client.listTools();
  const names = tools.map((t) => t.name);
  check(names[0] === 'get_drawing', 'get_drawing is listed first');
  check(!names.includes('detect') && !names.includes('calibrate') && !names.includes('trace'),
    'without a vision model the sweeps are left out');
  check(tools.every((t) => t.inputSchema?.type === 'object'), 'every input schema is an object schema');

  const got = await client.callTool({ name: 'get_drawing', arguments: {} });
  check(typeof got.isError === 'boolean' && got.content?.[0]?.type === 'text', 'get_drawing answers a tool result');
  console.log(`get_drawing: ${got.content[0].text.split('\n')[0]}`);
} catch (e) {
  console.error(e?.stack ?? String(e));
  status = 1;
} finally {
  clearTimeout(timer);
  await client.close().catch(() => {});
}
process.exit(status);
