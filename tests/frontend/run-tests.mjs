// Runs the page's browser tests one file after the other (each file drives its own Chromium).
// Exit status: 0 all passed, 1 a failure or a missing dependency, 77 skipped (no Chromium, outside CI).

import { spawnSync } from "node:child_process";
import { existsSync, readdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const SKIP = 77;

if (!existsSync(join(here, "node_modules", "playwright-core", "package.json"))) {
  console.error(`frontend tests: playwright-core is not installed in ${here}/node_modules.\n` +
    `Run "npm ci" in tests/frontend first (scripts/test does it).`);
  process.exit(1);
}

const chromium = process.env.QUINTAREL_CHROMIUM || "/usr/bin/chromium";
if (!existsSync(chromium)) {
  const ci = Boolean(process.env.CI);
  console.error(`frontend tests: Chromium not found at ${chromium} (Debian package "chromium", ` +
    `installed by scripts/setup; QUINTAREL_CHROMIUM names another binary). ${ci ? "Failing in CI." : "Skipped."}`);
  process.exit(ci ? 1 : SKIP);
}

const files = readdirSync(here).filter((f) => f.endsWith(".test.mjs")).sort().map((f) => join(here, f));
const result = spawnSync(process.execPath,
  ["--test", "--test-concurrency=1", "--test-reporter=spec", ...files],
  { stdio: "inherit", cwd: here });
if (result.error) {
  console.error(`frontend tests: could not start node: ${result.error.message}`);
  process.exit(1);
}
process.exit(result.status ?? 1);
