// The built pages in a real Chromium, served the way the shell serves them: the ten files,
// the page's security policy with no violation on any address, hostile text that never runs,
// the shell's page-side modules inside a stand-in shell, and screenshots of every screen in
// light and dark for a person to look at (test-output/pages/, not kept in git).
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { describe, expect, it } from 'vitest';
import { DIST, PAGE_POLICY } from '../../scripts/serve.mjs';
import { NOW, hostile, makeViews } from '../../src/testing/fixtures.js';
import { INJECT, SHOTS, expectClean, pageState, useBrowser, watchProblems } from './harness.js';

const views = makeViews({ now: NOW });
const live = useBrowser();

// Collects, from before the first script of the page runs: policy violations, page errors and
// dialogs. The stand-ins (demonstration view, fake shell) are set up the same way a preview host
// or the shell would: before the page script runs.
function watcher() {
  window.__violations = [];
  document.addEventListener('securitypolicyviolation', (e) => {
    window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`);
  });
}

// A stand-in for the shell's side of the bridge: answers get_view with the view it holds,
// window:set_size and every other command with null, and keeps what the page sent.
function fakeBridge(view) {
  window.__sent = [];
  window.__view = view;
  window.webkit = {
    messageHandlers: {
      bridge: {
        postMessage(text) {
          const message = JSON.parse(text);
          window.__sent.push(message);
          return Promise.resolve(message.cmd === 'get_view' ? window.__view : null);
        },
      },
    },
  };
}

async function open(path, { view, scheme = 'light', shell = false, viewport = { width: 960, height: 720 } } = {}) {
  const context = await live.browser.newContext({ colorScheme: scheme, viewport, deviceScaleFactor: 1 });
  await context.addInitScript(watcher);
  if (shell) {
    await context.addInitScript(fakeBridge, view ?? null);
    await context.addInitScript(INJECT);
  } else if (view !== undefined) {
    await context.addInitScript((demo) => {
      window.__QV_DEMO__ = demo;
    }, view);
  }
  context.setDefaultTimeout(10_000);
  const page = await context.newPage();
  const requested = [];
  page.on('request', (r) => requested.push(new URL(r.url()).pathname));
  const problems = watchProblems(page);
  await page.clock.setFixedTime(NOW * 1000);
  const response = await page.goto(live.server.url + path);
  await page.waitForSelector('#root > *');
  const finish = async () => {
    const state = await pageState(page, problems);
    await context.close();
    return state;
  };
  return { page, response, finish, requested };
}

describe('the build', () => {
  it('produces exactly the embedded files', () => {
    const files = [];
    const walk = (dir) => {
      for (const name of readdirSync(dir)) {
        const path = join(dir, name);
        if (statSync(path).isDirectory()) walk(path);
        else files.push('/' + relative(DIST, path));
      }
    };
    walk(DIST);
    expect(files.sort()).toEqual(
      [
        '/index.html',
        '/assets/index.js',
        '/assets/index.css',
        '/assets/app-icon.png',
        '/assets/core.js',
        '/assets/event.js',
        '/assets/window.js',
        '/assets/dpi.js',
        '/assets/bodoni-moda-latin-400-normal.woff2',
        '/assets/bodoni-moda-OFL.txt',
      ].sort(),
    );
    const html = readFileSync(join(DIST, 'index.html'), 'utf8');
    expect(html).toMatch(/<html lang="en">/);
    expect(html).toContain('<script type="module" crossorigin src="./assets/index.js"></script>');
    expect(html).toContain('<link rel="stylesheet" crossorigin href="./assets/index.css">');
    expect(html.indexOf('index.js')).toBeLessThan(html.indexOf('index.css'));
    expect(html).toContain('<div id="root"></div>');
    // The display face is asked for before the stylesheet names it, so the first drawing has it.
    expect(html).toContain('<link rel="preload" as="font" type="font/woff2" crossorigin href="./assets/bodoni-moda-latin-400-normal.woff2" />');
    const woff2 = readFileSync(join(DIST, 'assets/bodoni-moda-latin-400-normal.woff2'));
    expect(woff2.subarray(0, 4).toString('latin1')).toBe('wOF2');
    expect(readFileSync(join(DIST, 'assets/bodoni-moda-OFL.txt'), 'utf8')).toContain('SIL Open Font License, Version 1.1');
    // No inline script or style anywhere in the page.
    expect(html.match(/<script/g)).toHaveLength(1);
    expect(html).not.toMatch(/<style|\sstyle=|\son\w+=/);
    // The icon: PNG, 128 x 128, 8-bit RGBA.
    const png = readFileSync(join(DIST, 'assets/app-icon.png'));
    expect([...png.subarray(1, 4)].map((b) => String.fromCharCode(b)).join('')).toBe('PNG');
    expect([png.readUInt32BE(16), png.readUInt32BE(20), png[24], png[25]]).toEqual([128, 128, 8, 6]);
  });

  it('loads the shell modules only by dynamic import, relative to the page script', () => {
    const script = readFileSync(join(DIST, 'assets/index.js'), 'utf8');
    expect(script).not.toMatch(/^import\s/m);
    for (const name of ['core', 'event', 'window', 'dpi']) expect(script).toContain(`import("./${name}.js")`);
  });
});

describe('serving', () => {
  it.each([
    ['/', 'text/html'],
    ['/index.html', 'text/html'],
    ['/index.html?sheet=ready', 'text/html'],
    ['/index.html?window=popover', 'text/html'],
    ['/assets/', 'text/html'],
    ['/made-up-name', 'text/html'],
    ['/assets/index.js', 'text/javascript'],
    ['/assets/core.js', 'text/javascript'],
    ['/assets/index.css', 'text/css'],
    ['/assets/app-icon.png', 'image/png'],
    ['/assets/bodoni-moda-latin-400-normal.woff2', 'font/woff2'],
    ['/assets/bodoni-moda-OFL.txt', 'text/plain'],
  ])('%s is served as %s, the policy on pages only', async (path, type) => {
    const response = await fetch(live.server.url + path);
    expect(response.headers.get('content-type')).toBe(type);
    expect(response.headers.get('content-security-policy')).toBe(type === 'text/html' ? PAGE_POLICY : null);
    if (type === 'text/html') expect(await response.text()).toBe(readFileSync(join(DIST, 'index.html'), 'utf8'));
  });
});

describe('security policy', () => {
  // Addresses at the top level only: a deeper unknown path such as "/assets/" gets the page too
  // (see serving), but its relative script address then points below that folder.
  it.each([
    '/',
    '/index.html',
    '/index.html?sheet=ready',
    '/index.html?window=popover',
    '/index.html?tab=History',
    '/index.html?settings=1&privacy=1',
    '/made-up-name',
  ])('%s draws with no violation', async (path) => {
    const { page, response, finish, requested } = await open(path, { view: views.overview });
    expect(response.headers()['content-security-policy']).toBe(PAGE_POLICY);
    expect(await page.locator('#root').innerText()).not.toBe('');
    // Outside the shell its page-side modules are never loaded.
    expect(requested.filter((p) => /^\/assets\/(core|event|window|dpi)\.js$/.test(p))).toEqual([]);
    expectClean(await finish());
  });

  it('is in force: a script added at run time is refused and reported', async () => {
    const { page, finish } = await open('/index.html', { view: views.overview });
    await page.evaluate(() => {
      const s = document.createElement('script');
      s.textContent = 'window.__pwned = "inline"';
      document.head.appendChild(s);
    });
    await page.waitForFunction(() => window.__violations.length > 0);
    const { violations, pwned } = await finish();
    expect(violations[0]).toMatch(/^script-src/);
    expect(pwned).toBeNull();
  });
});

describe('hostile text', () => {
  it.each([
    ['the Overview', '/index.html'],
    ['the History tab', '/index.html?tab=History'],
    ['the popover', '/index.html?window=popover'],
  ])('never runs or becomes markup in %s', async (_, path) => {
    const { page, finish } = await open(path, { view: views.hostile });
    await page.waitForTimeout(150); // time for an image error handler to fire, were there one
    expect(await page.locator('img[src="x"], #root script').count()).toBe(0);
    expect(await page.locator('#root').innerText()).toContain(hostile.img);
    expectClean(await finish());
  });
});

describe('inside a stand-in shell', () => {
  it('the main window reads through the bridge, marks the plan seen and follows "view-changed"', async () => {
    const { page, finish, requested } = await open('/index.html', { view: views.overview, shell: true });
    await page.waitForSelector('.overview');
    await page.waitForFunction(() => window.__sent.some((m) => m.cmd === 'mark_seen'));
    expect(requested).toEqual(expect.arrayContaining(['/assets/core.js', '/assets/event.js', '/assets/window.js', '/assets/dpi.js']));
    await page.waitForFunction(() => typeof window.__quorvane.deliver === 'function');
    await page.evaluate(() => {
      window.__view = { ...window.__view, scannedAt: window.__view.scannedAt, clearedAll: 7_000_000_000 };
      window.__quorvane.deliver('view-changed', 'null');
    });
    await page.waitForFunction(() => document.querySelectorAll('.band .v')[2].textContent === '7.0 GB');
    const sent = await page.evaluate(() => window.__sent.map((m) => m.cmd));
    expect(sent.filter((c) => c === 'get_view')).toHaveLength(2);
    // A press on the toolbar's spacer asks the shell to move the window.
    await page.mouse.move(120, 20);
    await page.mouse.down();
    await page.mouse.up();
    await page.waitForFunction(() => window.__sent.some((m) => m.cmd === 'window:start_drag'));
    expectClean(await finish());
  });

  it('the popover fits its window to its content', async () => {
    const { page, finish } = await open('/index.html?window=popover', {
      view: views.overview,
      shell: true,
      viewport: { width: 340, height: 600 },
    });
    await page.waitForSelector('.pop .big');
    await page.waitForFunction(() => window.__sent.some((m) => m.cmd === 'window:set_size'));
    const { args } = await page.evaluate(() => window.__sent.filter((m) => m.cmd === 'window:set_size').at(-1));
    const height = await page.evaluate(() => Math.ceil(document.querySelector('.popwrap').getBoundingClientRect().height));
    expect(args).toEqual({ width: 340, height });
    expect(height).toBeGreaterThan(200);
    expectClean(await finish());
  });
});

// Screens for a person to look at, each in light and dark.
const SCREENS = [
  ['main-welcome', '/index.html', views.firstRun],
  ['main-notice', '/index.html', views.notice],
  ['main-no-view', '/index.html', undefined],
  ['main-first-look', '/index.html', views.firstLook],
  ['main-overview', '/index.html', views.overview],
  ['main-overview-empty', '/index.html', views.overviewEmpty],
  ['main-overview-full-disk', '/index.html', views.fullDisk],
  ['main-waiting-update', '/index.html', { ...views.waiting, updateLatest: '0.2.0', scanning: true, progress: views.scanning.progress }],
  ['main-history', '/index.html?tab=History', views.overview],
  ['main-history-empty', '/index.html?tab=History', views.historyEmpty],
  ['main-map-slot', '/index.html?tab=Map', views.overview],
  ['main-review-slot', '/index.html?sheet=ready', views.overview],
  ['main-more-menu', '/index.html', views.overview, async (page) => page.click('button[aria-label="More"]')],
  [
    'main-toast',
    '/index.html',
    views.waiting,
    async (page) => {
      await page.click('button:has-text("Stop waiting")');
      await page.waitForSelector('.toast');
    },
  ],
  ['main-hostile-overview', '/index.html', views.hostile],
  ['main-hostile-history', '/index.html?tab=History', views.hostile],
  ['popover', '/index.html?window=popover', views.overview],
  ['popover-waiting-scanning', '/index.html?window=popover', { ...views.waiting, scanning: true, hasNew: false }],
  ['popover-not-welcomed', '/index.html?window=popover', views.firstRun],
  ['popover-no-view', '/index.html?window=popover', undefined],
  ['popover-hostile', '/index.html?window=popover', views.hostile],
];

describe('screenshots', () => {
  const cases = SCREENS.flatMap(([name, path, view, act]) =>
    ['light', 'dark'].map((scheme) => [`${name}-${scheme}`, path, view, act, scheme]),
  );
  it.each(cases)('%s', async (name, path, view, act, scheme) => {
    const popover = path.includes('popover');
    const { page, finish } = await open(path, { view, scheme, viewport: popover ? { width: 340, height: 560 } : undefined });
    if (act) await act(page);
    // Shot once the motion has ended: every transition done (a spinner turns
    // for good) and the first-look bar arrived at the share it shows.
    await page.waitForFunction(() => {
      const moving = document
        .getAnimations()
        .some((a) => a.playState !== 'finished' && a.effect?.getTiming().iterations !== Infinity);
      const bar = document.querySelector('.firstbar');
      if (moving || !bar) return !moving;
      const want = (Math.max(2, Number(bar.getAttribute('aria-valuenow'))) / 100) * parseFloat(getComputedStyle(bar).width);
      return Math.abs(bar.firstElementChild.getBoundingClientRect().width - want) < 1;
    });
    const background = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    if (popover) expect(background).toBe('rgba(0, 0, 0, 0)');
    else expect(background).toBe(scheme === 'dark' ? 'rgb(17, 20, 23)' : 'rgb(242, 244, 246)');
    if (popover) await page.locator('.popwrap').screenshot({ path: join(SHOTS, `${name}.png`), omitBackground: true });
    else await page.screenshot({ path: join(SHOTS, `${name}.png`) });
    expectClean(await finish());
  });
});
