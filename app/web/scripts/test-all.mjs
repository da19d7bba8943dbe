// Every layer of the page tests, in order: the build, the unit tables under two time zones, the
// component tests, and the built pages in a real Chromium. Prints one line per layer and, as
// its last line, "pages: N passed, N failed" (summed over all layers; the repository's test
// script reads it). Exits non-zero when anything failed.
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

const WEB = fileURLToPath(new URL('../', import.meta.url));
const OUT = join(WEB, '../../test-output/web');
const BIN = join(WEB, 'node_modules/.bin');
mkdirSync(OUT, { recursive: true });

let passed = 0;
let failed = 0;
const lines = [];

function run(command, args, env = {}) {
  const result = spawnSync(join(BIN, command), args, {
    cwd: WEB,
    env: { ...process.env, ...env },
    encoding: 'utf8',
    maxBuffer: 64 * 1024 * 1024,
  });
  return { status: result.status ?? 1, output: (result.stdout ?? '') + (result.stderr ?? '') + (result.error ? String(result.error) : '') };
}

function record(label, p, f) {
  passed += p;
  failed += f;
  lines.push(`${label}: ${p} passed, ${f} failed`);
}

function build() {
  const { status, output } = run('vite', ['build']);
  writeFileSync(join(OUT, 'build.log'), output);
  const ok = status === 0;
  if (!ok) process.stdout.write(output.split('\n').slice(-40).join('\n') + '\n');
  record('build', ok ? 1 : 0, ok ? 0 : 1);
  return ok;
}

// Runs one Vitest project and counts its tests from the JSON report. A file that fails to load
// counts as one failure, and so does a run that failed without a report.
function vitest(label, project, env = {}) {
  const report = join(OUT, `${label.replace(/\W+/g, '-')}.json`);
  rmSync(report, { force: true });
  const { status, output } = run('vitest', ['run', '--project', project, '--reporter=default', '--reporter=json', `--outputFile.json=${report}`], env);
  process.stdout.write(output);
  if (!existsSync(report)) {
    record(label, 0, 1);
    return;
  }
  const json = JSON.parse(readFileSync(report, 'utf8'));
  let f = json.numFailedTests;
  for (const file of json.testResults) {
    if (file.status === 'failed' && !file.assertionResults.some((a) => a.status === 'failed')) f += 1;
  }
  if (status !== 0 && f === 0) f = 1;
  record(label, json.numPassedTests, f);
}

const built = build();
vitest('units (TZ=UTC)', 'unit', { TZ: 'UTC' });
vitest('units (TZ=Pacific/Auckland)', 'unit', { TZ: 'Pacific/Auckland' });
vitest('components', 'components');
if (built) vitest('browser', 'browser');
else record('browser (not run: the build failed)', 0, 1);

console.log(lines.join('\n'));
console.log(`pages: ${passed} passed, ${failed} failed`);
process.exit(failed > 0 ? 1 : 0);
