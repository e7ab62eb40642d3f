// What the MCP client checks share: loading the pinned SDK from the packages folder that scripts/dev.sh setup
// fills, and one named check. A missing install exits 77 (skipped) outside CI and 1 in CI.
import { existsSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';

export function loadSdk(packages) {
  if (!existsSync(join(packages, 'node_modules', '@modelcontextprotocol', 'sdk', 'package.json'))) {
    console.error(`the MCP client packages are not installed in ${packages}: run scripts/dev.sh setup`);
    process.exit(process.env.CI ? 1 : 77);
  }
  const require = createRequire(join(packages, 'index.js'));
  return {
    require,
    Client: require('@modelcontextprotocol/sdk/client/index.js').Client,
    StdioClientTransport: require('@modelcontextprotocol/sdk/client/stdio.js').StdioClientTransport,
  };
}

export function check(ok, what) {
  if (!ok) throw new Error(`check failed: ${what}`);
  console.log(`ok: ${what}`);
}
