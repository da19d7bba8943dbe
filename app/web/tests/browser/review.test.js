// The review road and the Map tab in a real Chromium, inside a stand-in shell that answers the
// commands and lets the test send the cleanup events: choosing, seeing every file, cleaning up
// and following each item to its end; the map with a rich view; hostile text; the layout
// rules a person would notice (a long path, the "Your call" focus, the toolbar's tab switch,
// scroll positions, the History chart's width and labels, the display face); and the keyboard.
// Screenshots in light and dark go to test-output/pages/ for a person to look at.
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { GB, MB, NOW, hostile, makeGroup, makeItem, makeSection, makeView, views } from '../../src/testing/fixtures.js';
import { INJECT, SHOTS, expectClean, pageState, pastGuards, useBrowser, watchProblems } from './harness.js';

const live = useBrowser();

// The shell's side of the bridge: get_view answers the view it holds, clean the ids it was
// sent (or fails with window.__cleanError), everything else null. What the page sent is kept.
function fakeBridge(view) {
  window.__sent = [];
  window.__view = view;
  window.__violations = [];
  document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(e.violatedDirective));
  window.webkit = {
    messageHandlers: {
      bridge: {
        postMessage(text) {
          const message = JSON.parse(text);
          window.__sent.push(message);
          if (message.cmd === 'get_view') return Promise.resolve(window.__view);
          if (message.cmd === 'clean') {
            if (window.__cleanError) return Promise.reject(new Error(window.__cleanError));
            return Promise.resolve(message.args.ids);
          }
          return Promise.resolve(null);
        },
      },
    },
  };
}

async function open(path, view, { scheme = 'light', viewport = { width: 960, height: 720 } } = {}) {
  const context = await live.browser.newContext({ colorScheme: scheme, viewport, deviceScaleFactor: 1 });
  await context.addInitScript(fakeBridge, view);
  await context.addInitScript(INJECT);
  context.setDefaultTimeout(10_000);
  const page = pastGuards(await context.newPage());
  const problems = watchProblems(page);
  await page.clock.setFixedTime(NOW * 1000);
  await page.goto(live.server.url + path);
  await page.waitForSelector('#root > *');
  await page.waitForFunction(() => typeof window.__quorvane.deliver === 'function');
  const finish = async () => {
    const state = await pageState(page, problems);
    await context.close();
    expectClean(state);
  };
  return { page, finish };
}

const send = (page, event, payload) => page.evaluate(([e, p]) => window.__quorvane.deliver(e, JSON.stringify(p)), [event, payload]);
const shoot = (page, name) => page.screenshot({ path: join(SHOTS, `${name}.png`) });
const sent = (page, cmd) => page.evaluate((c) => window.__sent.filter((m) => m.cmd === c).map((m) => m.args), cmd);

// A plan with each way of going: deletions in a small tree, a download for the Trash, a tool.
function roadView() {
  const d = (path, label, frees, kind = 'build-output', over = {}) => makeItem({ path, label, kind, bytes: frees, frees, how: 'delete', ...over });
  return makeView({
    ready: makeSection([
      makeGroup({
        kind: 'build-output',
        label: 'Build output',
        items: [
          d('/home/ann/Projects/site/node_modules', 'site', 2_300 * MB),
          d('/home/ann/Projects/site/dist', 'site dist', 310 * MB),
          d('/home/ann/Projects/api/target', 'api', 1_450 * MB),
        ],
      }),
      makeGroup({
        kind: 'package-caches',
        label: 'Package caches',
        replace: 'download',
        askAuto: true,
        items: [d('/home/ann/.cache/pip', 'pip', 1_900 * MB, 'package-caches', { replace: 'download', why: 'Rebuilt on the next install' })],
      }),
    ]),
    yourCall: makeSection([
      makeGroup({
        kind: 'old-downloads',
        label: 'Old downloads',
        replace: 'download',
        items: [makeItem({ path: '/home/ann/Downloads/debian-12.iso', label: 'debian-12.iso', kind: 'old-downloads', lane: 'suggestion', how: 'trash', frees: 3_900 * MB })],
      }),
      makeGroup({
        kind: 'docker',
        label: 'Docker leftovers',
        replace: 'download',
        items: [makeItem({ id: 'docker:images', path: null, label: 'Unused images', kind: 'docker', lane: 'suggestion', how: 'tool', frees: 5_100 * MB })],
      }),
    ]),
  });
}

const outcome = (id, how, over = {}) => ({ id, how, ok: true, freed: 0, handedOff: false, reason: '', output: '', freeing: false, ...over });

describe('the review road', () => {
  it.each(['light', 'dark'])('choose, see the files, clean up and follow every item (%s)', async (scheme) => {
    const { page, finish } = await open('/index.html', roadView(), { scheme });
    await page.click('button:has-text("Review and approve")');
    await page.waitForSelector('.sheet[data-step="pick"]');
    await page.click('[data-group="ready:build-output"] .chev');
    await page.click('[data-group="call:docker"] .chev');
    await page.click('[data-group="call:docker"] .grp .cb');
    await page.click('[data-group="call:old-downloads"] .grp .cb');
    await shoot(page, `review-pick-${scheme}`);
    expect(await page.textContent('.apbar .txt')).toBe("15.0 GB selected. Next you'll see each thing that goes, and how, before anything does.");

    await page.click('button:has-text("Continue with")');
    await page.waitForSelector('.sheet[data-step="files"]');
    expect(await page.$$eval('[data-section] .rvh .t', (els) => els.map((e) => e.textContent))).toEqual([
      'Delete',
      'Move to the Trash',
      'Removed by its own tool',
    ]);
    await page.hover('.trow[data-key="/~/Projects/site/node_modules"]');
    await shoot(page, `review-files-${scheme}`);
    // "Clean up" shows that it waits, as a disabled button does, until a second has passed.
    const look = () => page.$eval('.apbar .btn.pri', (b) => [getComputedStyle(b).opacity, b.getAttribute('aria-disabled')]);
    expect(await look()).toEqual(['0.5', 'true']);
    await page.clock.setFixedTime((await page.evaluate(() => Date.now())) + 1_000);
    await page.waitForFunction(() => !document.querySelector('.apbar .btn.pri').hasAttribute('aria-disabled'));
    expect(await look()).toEqual(['1', null]);

    await page.click('button:has-text("Clean up")');
    await page.waitForSelector('.sheet[data-step="done"]');
    const [args] = await sent(page, 'clean');
    expect(args).toEqual({
      ids: [
        '/home/ann/Projects/site/node_modules',
        '/home/ann/Projects/site/dist',
        '/home/ann/Projects/api/target',
        '/home/ann/.cache/pip',
        '/home/ann/Downloads/debian-12.iso',
        'docker:images',
      ],
      declinedKinds: [],
    });
    const [site, dist, api, pip, iso, docker] = args.ids;
    await send(page, 'clean-start', site);
    await send(page, 'clean-done', outcome(site, 'delete', { freeing: true }));
    await send(page, 'clean-freed', { id: site, freed: 900 * MB, done: false });
    await send(page, 'clean-start', dist);
    await send(page, 'clean-done', outcome(dist, 'delete', { ok: false, reason: 'It is reached through a symbolic link' }));
    await send(page, 'clean-start', api);
    await send(page, 'clean-done', outcome(api, 'delete', { freed: 1_450 * MB }));
    await send(page, 'clean-start', pip);
    await send(page, 'clean-line', { id: pip, line: 'Removing files…' });
    await page.waitForSelector('.ritem .live');
    await shoot(page, `review-progress-${scheme}`);
    expect(await page.textContent('.apbar .txt')).toBe('2.4 GB back so far. Cleanup keeps going if you close this.');

    await send(page, 'clean-done', outcome(pip, 'delete', { freed: 1_900 * MB }));
    await send(page, 'clean-start', iso);
    await send(page, 'clean-done', outcome(iso, 'trash'));
    await send(page, 'clean-start', docker);
    await send(page, 'clean-line', { id: docker, line: hostile.img });
    await send(page, 'clean-done', outcome(docker, 'tool', { ok: false, reason: 'It stopped with an error', output: `${hostile.script}\n${hostile.img}\nError response from daemon` }));
    await send(page, 'clean-freed', { id: site, freed: 2_300 * MB, done: true });
    await page.waitForSelector('.rvh .t:has-text("Done")');
    await page.click('.ritem[data-id="docker:images"] .link');
    await page.waitForSelector('.rout');
    await shoot(page, `review-done-${scheme}`);
    expect(await page.$$eval('.ritem .rstate', (els) => els.map((e) => e.textContent))).toEqual([
      'Freed 2.3 GB',
      'Stayed',
      'Freed 1.5 GB',
      'Freed 1.9 GB',
      'In the Trash',
      "Didn't finish",
    ]);
    expect(await page.textContent('.apbar .txt')).toBe('Freed 5.7 GB. 3.9 GB more comes back when you empty the Trash.');
    expect(await page.textContent('.rout')).toContain(hostile.img);
    expect(await page.locator('.sheet img, .sheet script').count()).toBe(0);
    // Every "clean-done" read the view again.
    expect((await sent(page, 'get_view')).length).toBeGreaterThanOrEqual(7);
    await page.click('button:has-text("Done")');
    await page.waitForSelector('.sheet', { state: 'detached' });
    await finish();
  });

  it('a failed cleanup is shown and the sheet stays on its files', async () => {
    const { page, finish } = await open('/index.html?sheet=ready', roadView());
    await page.evaluate(() => (window.__cleanError = 'The plan changed. Look again first.'));
    await page.click('button:has-text("Continue with")');
    await page.click('button:has-text("Clean up")');
    await page.waitForSelector('.toast:has-text("The plan changed. Look again first.")');
    expect(await page.getAttribute('.sheet', 'data-step')).toBe('files');
    expect(await page.isEnabled('button:has-text("Clean up")')).toBe(true);
    await finish();
  });

  it('opened for "Your call", that lane heads the scroll area; long paths end in an ellipsis', async () => {
    const long = makeItem({ path: hostile.longPath, label: 'deep', lane: 'suggestion' });
    const view = roadView();
    view.yourCall.groups[0].items.push(long);
    // Enough below the header for the area to scroll that far.
    for (let i = 0; i < 8; i++) view.yourCall.groups[0].items.push(makeItem({ path: `/home/ann/Downloads/old-${i}.zip`, label: `old-${i}.zip`, lane: 'suggestion', how: 'trash' }));
    const { page, finish } = await open('/index.html?sheet=call&open=call:old-downloads', view, { viewport: { width: 960, height: 520 } });
    await page.waitForSelector('.sheet[data-step="pick"]');
    const gap = await page.evaluate(() => {
      const area = document.querySelector('.sheet .scroll');
      const head = [...document.querySelectorAll('.rvh')].find((h) => h.textContent.startsWith('Your call'));
      return Math.abs(head.getBoundingClientRect().top - area.getBoundingClientRect().top);
    });
    expect(gap).toBeLessThan(2);
    const row = await page.evaluate((id) => {
      const r = document.querySelector(`.sitem[data-id="${CSS.escape(id)}"]`);
      const p = r.querySelector('.p');
      return { rowWidth: r.getBoundingClientRect().width, sheetWidth: document.querySelector('.sheet').getBoundingClientRect().width, cut: p.scrollWidth > p.clientWidth, overflow: getComputedStyle(p).textOverflow };
    }, long.id);
    expect(row.cut).toBe(true);
    expect(row.overflow).toBe('ellipsis');
    expect(row.rowWidth).toBeLessThan(row.sheetWidth);
    await shoot(page, 'review-call-focus-light');
    await finish();
  });
});

// A map with many slices in every class, kept and media entries.
function richMapView() {
  const s = (label, bytes, lane, id = `/home/ann/${label}`) => ({ id, label, bytes, lane });
  const classes = [
    ['free', [s('.cache/chromium', 2.1 * GB, 'planned'), s('.cache/thumbnails', 0.9 * GB, 'planned'), s('.cache/tiny', 0.1 * GB, 'map')]],
    ['rebuild', [s('Projects/site/node_modules', 8.2 * GB, 'planned'), s('Projects/api/target', 6.4 * GB, 'planned'), s('Projects/game/build', 3.3 * GB, 'suggestion'), s('Projects/keep/node_modules', 2.2 * GB, 'kept')]],
    ['download', [s('.cache/pip', 4.1 * GB, 'planned'), s('Downloads/debian-12.iso', 3.9 * GB, 'suggestion'), s('.local/share/Steam', 22 * GB, 'active')]],
    ['gone', [s('Pictures', 48 * GB, null), s('System and apps', 61 * GB, null, null), s('Documents', 12 * GB, 'map')]],
  ].map(([replace, children]) => ({
    replace,
    label: replace,
    bytes: children.reduce((a, c) => a + c.bytes, 0),
    children: children.sort((a, b) => b.bytes - a.bytes),
  }));
  return makeView({
    map: { used: 371 * GB, classes },
    media: [
      { path: '/home/ann/Videos/holiday.mkv', bytes: 7.8 * GB, guess: 'Video', why: 'A video file over 2 GB' },
      { path: '/home/ann/Music/live.flac', bytes: 2.2 * GB, guess: 'Audio', why: 'An audio file over 1 GB' },
    ],
  });
}

describe('the Map tab', () => {
  it.each(['light', 'dark'])('draws the rings, the legend, the list and a tip (%s)', async (scheme) => {
    const { page, finish } = await open('/index.html?tab=Map', richMapView(), { scheme });
    await page.waitForSelector('.map svg path[data-ring="outer"]');
    expect(await page.locator('path[data-ring="inner"]').count()).toBe(4);
    expect(await page.locator('.lst .r').count()).toBe(11);
    await shoot(page, `map-${scheme}`);
    const box = await page.locator('path[data-key="gone:/home/ann/Pictures"]').boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.waitForSelector('.tip');
    expect(await page.textContent('.tip')).toBe('Pictures · 48.0 GBYours alone');
    expect(await page.getAttribute('.lst .r.hot', 'data-key')).toBe('gone:/home/ann/Pictures');
    const tipStyle = await page.$eval('.tip', (t) => getComputedStyle(t).pointerEvents);
    expect(tipStyle).toBe('none');
    await shoot(page, `map-tip-${scheme}`);
    await page.click('.lsthead button:has-text("Media")');
    await shoot(page, `map-media-${scheme}`);
    await page.click('.lsthead button:has-text("Kept")');
    await page.click('.mapfoot button');
    await page.waitForSelector('.sheet[data-step="pick"]');
    expect(await page.locator('.body > .overview').count()).toBe(1);
    await finish();
  });

  it('hostile labels in the map and the review never run', async () => {
    const { page, finish } = await open('/index.html?tab=Map', views.hostile);
    await page.waitForSelector('.map');
    await page.click('.mapfoot button');
    await page.click('button:has-text("Select all")');
    await page.click('button:has-text("Continue with")');
    await page.waitForTimeout(150); // time for an image error handler to fire, were there one
    expect(await page.locator('#root img[src="x"], #root script').count()).toBe(0);
    expect(await page.locator('.sheet').innerText()).toContain(hostile.img);
    await shoot(page, 'review-hostile-files-light');
    await finish();
  });
});

describe('the toolbar', () => {
  it('keeps the tab switch in the middle whatever the status text says', async () => {
    const place = async (view) => {
      const { page, finish } = await open('/index.html', view);
      await page.waitForSelector('.toolbar .seg');
      const at = await page.evaluate(() => {
        const seg = document.querySelector('.toolbar .seg').getBoundingClientRect();
        const status = document.querySelector('.tbr .status');
        return { left: seg.left, width: seg.width, statusWidth: status.getBoundingClientRect().width, cut: status.scrollWidth > status.clientWidth };
      });
      await finish();
      return at;
    };
    const quiet = await place(views.overview);
    const busy = await place(makeView({ scanning: true, progress: `Measuring ${hostile.longPath} (12,400 folders)` }));
    expect(busy.left).toBe(quiet.left);
    expect(busy.width).toBe(quiet.width);
    expect(busy.cut).toBe(true);
    expect(busy.statusWidth).toBeLessThanOrEqual(300);
  });
});

// A plan long enough for the review's first step and the Overview to scroll in a short window,
// and a history long enough for its tab to scroll.
function longView() {
  const items = Array.from({ length: 30 }, (_, i) =>
    makeItem({ path: `/home/ann/Projects/p${i}/node_modules`, label: `p${i}`, kind: 'build-output', how: 'delete', frees: (i + 1) * 100 * MB }),
  );
  const trash = Array.from({ length: 30 }, (_, i) =>
    makeItem({ path: `/home/ann/Downloads/old-${i}.zip`, label: `old-${i}.zip`, kind: 'old-downloads', how: 'trash', frees: (i + 1) * 50 * MB }),
  );
  const view = makeView({
    ready: makeSection([makeGroup({ kind: 'build-output', label: 'Build output', items })]),
    yourCall: makeSection([makeGroup({ kind: 'old-downloads', label: 'Old downloads', replace: 'download', items: trash })]),
  });
  const events = [];
  for (let i = 0; i < 40; i++) events.push({ at: NOW - i * 3600 * 7, kind: 'cleared', label: `Cleanup ${i}`, detail: 'Deleted', bytes: GB });
  view.history.events = events;
  return view;
}

const scrollOf = (page, selector) => page.$eval(selector, (el) => el.scrollTop);
const scrollTo = (page, selector, top) =>
  page.$eval(selector, (el, t) => {
    el.scrollTop = t;
    el.dispatchEvent(new Event('scroll'));
    return el.scrollTop;
  }, top);

describe('scroll positions', () => {
  it("the review's files step opens at its top, whatever the first step's scroll", async () => {
    const { page, finish } = await open('/index.html?sheet=ready&open=ready:build-output&open=call:old-downloads', longView(), {
      viewport: { width: 960, height: 560 },
    });
    await page.waitForSelector('.sheet[data-step="pick"] .sitem');
    await page.click('button:has-text("Select all")');
    // Every row drawn (the sheet draws long lists in steps), then far down.
    await page.waitForFunction(() => document.querySelectorAll('.sitem').length === 60);
    expect(await scrollTo(page, '.sheet .scroll', 100_000)).toBeGreaterThan(800);
    await page.click('button:has-text("Continue with")');
    await page.waitForSelector('.sheet[data-step="files"]');
    expect(await scrollOf(page, '.sheet .scroll')).toBe(0);
    expect(await page.$eval('.sheet .scroll .rvh .t', (t) => t.textContent)).toBe('Delete');
    await finish();
  });

  it('each tab keeps its own scroll position', async () => {
    const { page, finish } = await open('/index.html', longView(), { viewport: { width: 960, height: 420 } });
    await page.waitForSelector('.overview');
    const overview = await scrollTo(page, '.body', 150);
    expect(overview).toBeGreaterThan(100);
    await page.click('.seg button:has-text("History")');
    await page.waitForSelector('.history');
    expect(await scrollOf(page, '.body')).toBe(0);
    const history = await scrollTo(page, '.body', 400);
    expect(history).toBeGreaterThan(300);
    await page.click('.seg button:has-text("Map")');
    await page.waitForSelector('.maptab');
    expect(await scrollOf(page, '.body')).toBe(0);
    await page.click('.seg button:has-text("Overview")');
    expect(await scrollOf(page, '.body')).toBe(overview);
    expect(await page.$eval('.toolbar', (t) => t.classList.contains('scrolled'))).toBe(true);
    await page.click('.seg button:has-text("History")');
    expect(await scrollOf(page, '.body')).toBe(history);
    await finish();
  });
});

describe('the History chart', () => {
  it.each([
    [960, 720],
    [1600, 900],
    [2400, 1000],
  ])('fills its card at %i x %i and labels its axis with real spaces', async (width, height) => {
    const view = makeView();
    const first = new Date(view.history.series[0].at * 1000);
    const { page, finish } = await open('/index.html?tab=History', view, { viewport: { width, height } });
    await page.waitForSelector('.chart svg polyline');
    const got = await page.evaluate(() => {
      const card = document.querySelector('.chart');
      const style = getComputedStyle(card);
      const inner = card.getBoundingClientRect().width - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
      const line = document.querySelector('.chart polyline').getBoundingClientRect();
      const svg = document.querySelector('.chart svg').getBoundingClientRect();
      const label = document.querySelector('.chart .axis span');
      const text = label.firstChild;
      const space = document.createRange();
      space.setStart(text, text.data.indexOf(' '));
      space.setEnd(text, text.data.indexOf(' ') + 1);
      return {
        inner,
        svg: svg.width,
        lineLeft: line.left - svg.left,
        lineRight: svg.right - line.right,
        labels: [...document.querySelectorAll('.chart .axis span')].map((s) => s.textContent),
        space: space.getBoundingClientRect().width,
        fontSize: parseFloat(getComputedStyle(label).fontSize),
      };
    });
    expect(Math.abs(got.svg - got.inner)).toBeLessThan(1);
    // The line runs from edge to edge (its stroke may stand out by half its width).
    expect(Math.abs(got.lineLeft)).toBeLessThan(2);
    expect(Math.abs(got.lineRight)).toBeLessThan(2);
    const month = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'][first.getMonth()];
    expect(got.labels).toEqual([`${month} ${first.getDate()}`, 'Today']);
    expect(got.space).toBeGreaterThanOrEqual(0.2 * got.fontSize);
    await finish();
  });
});

describe('the display face', () => {
  it.each(['light', 'dark'])('draws the dial\'s figure and the headings in Bodoni Moda (%s)', async (scheme) => {
    const { page, finish } = await open('/index.html', views.overview, { scheme });
    await page.waitForSelector('.dialsvg text');
    await page.evaluate(() => document.fonts.ready);
    const client = await page.context().newCDPSession(page);
    await client.send('DOM.enable');
    await client.send('CSS.enable');
    const drawnIn = async (selector) => {
      const { root } = await client.send('DOM.getDocument', { depth: -1 });
      const { nodeId } = await client.send('DOM.querySelector', { nodeId: root.nodeId, selector });
      const { fonts } = await client.send('CSS.getPlatformFontsForNode', { nodeId });
      return fonts.map((f) => f.familyName);
    };
    // The face names itself by its optical size ("Bodoni Moda 11pt").
    const bodoni = (names) => names.length > 0 && names.every((name) => name.startsWith('Bodoni Moda'));
    expect(await drawnIn('.dialsvg text')).toSatisfy(bodoni);
    expect(await drawnIn('.tile .n')).toSatisfy(bodoni);
    // The interface text stays in the interface font.
    expect((await drawnIn('.seg button')).some((name) => name.startsWith('Bodoni'))).toBe(false);
    await finish();
  });
});

describe('keyboard and motion', () => {
  it('focus rings show for the keyboard only, in the accent colour', async () => {
    const { page, finish } = await open('/index.html', views.overview);
    await page.waitForSelector('.seg button');
    await page.click('.seg button:has-text("Map")');
    const ring = () => page.evaluate(() => {
      const s = getComputedStyle(document.activeElement);
      return { style: s.outlineStyle, colour: s.outlineColor, tag: document.activeElement.tagName };
    });
    expect((await ring()).style).toBe('none');
    await page.keyboard.press('Tab');
    const keyed = await ring();
    expect(keyed.tag).toBe('BUTTON');
    expect(keyed.style).toBe('solid');
    expect(keyed.colour).toBe('rgb(14, 111, 115)');
    await finish();
  });

  it('a sheet opened by the keyboard keeps Tab inside and gives the focus back to the More button', async () => {
    const { page, finish } = await open('/index.html', views.overview);
    await page.waitForSelector('.seg button');
    await page.focus('button[aria-label="More"]');
    await page.keyboard.press('Enter');
    await page.waitForSelector('[role=menu]');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.sheet[aria-label="Settings"]');
    const inside = () => page.evaluate(() => document.querySelector('.sheet').contains(document.activeElement));
    expect(await inside()).toBe(true);
    for (let i = 0; i < 25; i++) {
      await page.keyboard.press(i % 3 === 2 ? 'Shift+Tab' : 'Tab');
      expect(await inside()).toBe(true);
    }
    // The page beneath cannot be pressed.
    expect(await page.evaluate(() => document.querySelector('.body').inert)).toBe(true);
    await page.keyboard.press('Escape');
    await page.waitForSelector('.sheet', { state: 'detached' });
    expect(await page.evaluate(() => document.activeElement.getAttribute('aria-label'))).toBe('More');
    await finish();
  });

  it("Tab in the review's files step goes round what can be seen; a row's link shows while the row has the focus", async () => {
    const { page, finish } = await open('/index.html?sheet=ready&step=files', roadView());
    await page.waitForSelector('.sheet[data-step="files"] .trow');
    const where = () =>
      page.evaluate(() => {
        const el = document.activeElement;
        return {
          inside: document.querySelector('.sheet').contains(el) && el !== document.querySelector('.sheet'),
          visible: getComputedStyle(el).visibility === 'visible' && el.getClientRects().length > 0,
          name: el.getAttribute('aria-label') || el.textContent.trim(),
        };
      });
    const seen = [];
    for (let i = 0; i < 40; i++) {
      await page.keyboard.press('Tab');
      const at = await where();
      expect(at.inside).toBe(true);
      expect(at.visible).toBe(true);
      seen.push(at.name);
    }
    // Hidden until the row is hovered or holds the focus, the link is reached from its row.
    expect(seen).toContain('Show in Folder');
    // Round: the first stop comes again after the last.
    const first = seen[0];
    const again = seen.indexOf(first, 1);
    expect(again).toBeGreaterThan(1);
    expect(seen.slice(again, again + 3)).toEqual(seen.slice(0, 3));
    await finish();
  });

  it.each([
    ['no-preference', '0.15s'],
    ['reduce', '0s'],
  ])('with reduced motion %s, a switch moves in %s', async (reducedMotion, duration) => {
    const { page, finish } = await open('/index.html?sheet=ready', roadView());
    await page.emulateMedia({ reducedMotion });
    await page.waitForSelector('.sheet .sw .knob');
    expect(await page.$eval('.sheet .sw .knob', (k) => getComputedStyle(k).transitionDuration)).toBe(duration);
    await finish();
  });
});
