// What the browser tests share: the built pages served the way the shell serves them, one
// headless Chromium for a file's tests, the shell's injected script, and the folder the
// screenshots go to (test-output/pages/, for a person to look at).
import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { afterAll, beforeAll, expect } from 'vitest';
import { startPageServer } from '../../scripts/serve.mjs';

export const WEB = fileURLToPath(new URL('../../', import.meta.url));
export const SHOTS = join(WEB, '../../test-output/pages');
export const INJECT = readFileSync(join(WEB, 'shell-inject.js'), 'utf8');
const CHROMIUM = process.env.QV_CHROMIUM || '/usr/bin/chromium';

// Starts the page server and Chromium before the file's tests and ends both after them.
// The returned object holds them once started: { browser, server }.
export function useBrowser() {
  const live = { browser: null, server: null };
  beforeAll(async () => {
    mkdirSync(SHOTS, { recursive: true });
    live.server = await startPageServer();
    const args = [
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ];
    if (process.getuid && process.getuid() === 0) args.unshift('--no-sandbox');
    // Playwright gives every launch a fresh, empty profile folder of its own (--user-data-dir).
    live.browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args });
  });
  afterAll(async () => {
    if (live.browser) await live.browser.close();
    if (live.server) await live.server.close();
  });
  return live;
}

// Watches a page for what must never happen on it: a script error, a dialog, content the page's
// policy refused. The returned list fills as they happen.
export function watchProblems(page) {
  const problems = [];
  page.on('pageerror', (e) => problems.push(`error: ${e.message}`));
  page.on('dialog', (d) => {
    problems.push(`dialog: ${d.message()}`);
    d.dismiss().catch(() => {});
  });
  page.on('console', (m) => {
    if (/Content Security Policy|Refused to/i.test(m.text())) problems.push(`console: ${m.text()}`);
  });
  return problems;
}

// What a page left behind: the policy violations it saw, hostile text that ran, the problems
// watched. Read before its context closes.
export async function pageState(page, problems) {
  const violations = await page.evaluate(() => window.__violations);
  const pwned = await page.evaluate(() => window.__pwned ?? null);
  return { violations, problems, pwned };
}

export function expectClean({ violations, problems, pwned }) {
  expect(violations).toEqual([]);
  expect(problems).toEqual([]);
  expect(pwned).toBeNull();
}

// The pages refuse a click on a guarded button (data-guarded) within a second of its appearing,
// and their clock stands still here: before a click on one, the clock moves on a second, as for a
// person who reads the step before pressing (the button looks inactive until its own timer sees
// the time has come, which the click waits for).
export function pastGuards(page) {
  const click = page.click.bind(page);
  page.click = async (selector, options) => {
    const target = page.locator(selector).first();
    await target.waitFor({ state: 'attached' });
    if (await target.evaluate((e) => !!e.closest('[data-guarded]'))) {
      const now = await page.evaluate(() => Date.now());
      await page.clock.setFixedTime(now + 1_000);
    }
    return click(selector, options);
  };
  return page;
}
