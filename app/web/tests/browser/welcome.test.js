// The welcome, the notice and the settings and privacy sheets in a real Chromium: the welcome
// road in each mode inside a stand-in shell that answers like the program (the agreement, the
// grants, the settings, the first look), the same road in a preview without the shell, the
// window height it asks for, the settings and privacy sheets, and hostile text. Screenshots in
// light and dark go to test-output/pages/ for a person to look at.
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { NOW, hostile, makeEmptyView, makeView } from '../../src/testing/fixtures.js';
import { INJECT, SHOTS, expectClean, pageState, pastGuards, useBrowser, watchProblems } from './harness.js';

const live = useBrowser();

// The shell's side of the bridge, answering as the program does: the agreement and the
// settings change the view it holds, the first look makes it welcomed and scanning, and
// window.__fail names a command that fails with the text "it failed". What the page sent is kept.
function fakeBridge(view) {
  window.__sent = [];
  window.__view = view;
  window.__fda = false;
  window.__fail = null;
  window.__violations = [];
  document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(e.violatedDirective));
  const keys = { auto_update: 'autoUpdate', notify_growth: 'notifyGrowth', notify_fill: 'notifyFill', notify_plan: 'notifyPlan', growth_gb: 'growthGb' };
  const answer = {
    get_view: () => window.__view,
    agree_notice: () => {
      window.__view = { ...window.__view, noticeDue: false };
    },
    set_setting: ({ key, value }) => {
      const v = key === 'growth_gb' ? Number(value) : value === '1';
      window.__view = { ...window.__view, settings: { ...window.__view.settings, [keys[key]]: v } };
    },
    finish_welcome: () => {
      window.__view = { ...window.__view, welcomed: true, scanning: true, progress: 'Measuring your home folder', progressDone: 0.1 };
    },
    full_disk_access: () => window.__fda,
    request_access: () => 'allowed',
    get_autostart: () => true,
    notifications_on: () => false,
  };
  window.webkit = {
    messageHandlers: {
      bridge: {
        postMessage(text) {
          const message = JSON.parse(text);
          window.__sent.push(message);
          if (window.__fail === message.cmd) return Promise.reject(new Error('it failed'));
          const reply = answer[message.cmd];
          return Promise.resolve(reply ? (reply(message.args) ?? null) : null);
        },
      },
    },
  };
}

async function open(path, view, { scheme = 'light', shell = true, viewport = { width: 960, height: 720 } } = {}) {
  const context = await live.browser.newContext({ colorScheme: scheme, viewport, deviceScaleFactor: 1 });
  if (shell) {
    await context.addInitScript(fakeBridge, view);
    await context.addInitScript(INJECT);
  } else {
    await context.addInitScript((demo) => {
      window.__violations = [];
      document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(e.violatedDirective));
      window.__QV_DEMO__ = demo;
    }, view);
  }
  context.setDefaultTimeout(10_000);
  const page = pastGuards(await context.newPage());
  const problems = watchProblems(page);
  await page.clock.setFixedTime(NOW * 1000);
  await page.goto(live.server.url + path);
  await page.waitForSelector('#root > *');
  if (shell) await page.waitForFunction(() => typeof window.__quorvane.deliver === 'function');
  const finish = async () => {
    const state = await pageState(page, problems);
    await context.close();
    expectClean(state);
  };
  return { page, finish };
}

const shoot = (page, name) => page.screenshot({ path: join(SHOTS, `${name}.png`) });
// Resolves once the fonts are in and two frames were drawn after that.
const painted = (page) =>
  page.evaluate(() => document.fonts.ready.then(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)))));
const sent = (page, cmd) => page.evaluate((c) => window.__sent.filter((m) => m.cmd === c).map((m) => m.args), cmd);
const commands = (page) => page.evaluate(() => window.__sent.map((m) => m.cmd).filter((c) => c !== 'get_view' && c !== 'mark_seen'));
const firstRun = makeEmptyView({ welcomed: false, noticeDue: true });

describe('the welcome road', () => {
  it.each([
    ['folders', 'Folder by folder', 'Choose the folders to review'],
    ['full', 'Full Disk Access', 'Turn on Full Disk Access'],
    ['basic', 'Basic mode', 'Basic mode'],
  ])('in mode %s: agree, step 2, take the first look', async (mode, card, heading) => {
    const { page, finish } = await open('/index.html', firstRun);
    await page.waitForSelector('.welcome h1');
    expect(await page.locator('.toolbar .steplabel').innerText()).toBe('Step 1 of 2');
    await page.click(`.way:has-text("${card}")`);
    expect(await page.locator('.way.on .t').innerText()).toBe(card);
    expect(await page.locator('.wnav .btn.pri').isDisabled()).toBe(true);
    await page.click('.checkrow:has-text("I agree")');
    await page.click('button:has-text("Continue")');
    await page.waitForSelector('.welcome h2');
    expect(await page.locator('.welcome h2').innerText()).toBe(heading);
    expect(await page.locator('.toolbar .steplabel').innerText()).toBe('Step 2 of 2');

    if (mode === 'folders') {
      await page.click('.arow[data-key="desktop"] button');
      await page.waitForSelector('.arow[data-key="desktop"] .state.ok');
      expect(await sent(page, 'request_access')).toEqual([{ key: 'desktop' }]);
    }
    if (mode === 'full') {
      await page.click('button:has-text("Open Permission Window")');
      await page.evaluate(() => {
        window.__fda = true;
        window.__view = { ...window.__view, access: { ...window.__view.access, full: true } };
      });
      // The next poll finds the grant and reads the view again.
      await page.waitForFunction(() => document.querySelector('.welcome h2').textContent === 'Ready for a first look');
      expect(await page.locator('.granted').count()).toBe(1);
    }
    await page.click('.arow:has-text("Check for updates") .sw');
    await page.waitForSelector('.arow:has-text("Check for updates") .sw.on');

    await page.click('button:has-text("Take the first look")');
    await page.waitForSelector('.empty .firstbar');
    expect(await page.locator('.empty').innerText()).toContain('Taking a first look');
    const asked = await commands(page);
    const expected = ['agree_notice', ...(mode === 'folders' ? ['request_access'] : []), ...(mode === 'full' ? ['open_full_disk_access'] : []), 'set_setting'];
    expect(asked.filter((c) => !['window:set_size', 'notifications_on', 'full_disk_access'].includes(c))).toEqual([...expected, 'finish_welcome']);
    // The window is sized to 640 just before the first look starts.
    expect(asked.slice(-2)).toEqual(['window:set_size', 'finish_welcome']);
    expect((await sent(page, 'window:set_size')).at(-1).height).toBe(640);
    expect(await sent(page, 'finish_welcome')).toEqual([{ mode, login: true }]);
    await finish();
  });

  it('asks for the height of its content, within 420 and 860', async () => {
    const { page, finish } = await open('/index.html', firstRun, { viewport: { width: 960, height: 860 } });
    await page.waitForSelector('.welcome h1');
    await page.waitForFunction(() => window.__sent.some((m) => m.cmd === 'window:set_size'));
    const content = await page.evaluate(() => document.querySelector('.welcome').getBoundingClientRect().height);
    const heights = (await sent(page, 'window:set_size')).map((a) => a.height);
    expect(heights.at(-1)).toBe(Math.min(860, Math.max(420, Math.ceil(62 + content + 22))));
    // Step 2 in basic mode is shorter than step 1 and asks again.
    await page.click('.way:has-text("Basic mode")');
    await page.click('.checkrow:has-text("I agree")');
    await page.click('button:has-text("Continue")');
    await page.waitForSelector('.welcome h2');
    await page.waitForFunction((n) => window.__sent.filter((m) => m.cmd === 'window:set_size').length > n, heights.length + 1);
    const step2 = await page.evaluate(() => document.querySelector('.welcome').getBoundingClientRect().height);
    expect((await sent(page, 'window:set_size')).at(-1).height).toBe(Math.max(420, Math.ceil(62 + step2 + 22)));
    expect(step2).toBeLessThan(content);
    await finish();
  });

  it('a failed first look is shown and can be tried again', async () => {
    const { page, finish } = await open('/index.html?step=2&mode=basic', makeEmptyView({ welcomed: false, noticeDue: false }));
    await page.waitForSelector('.welcome h2');
    await page.evaluate(() => {
      window.__fail = 'finish_welcome';
    });
    await page.click('button:has-text("Take the first look")');
    await page.waitForSelector('.wnav .err');
    expect(await page.locator('.wnav .err').innerText()).toBe('it failed');
    expect(await page.locator('button:has-text("Take the first look")').isDisabled()).toBe(false);
    await page.evaluate(() => {
      window.__fail = null;
    });
    await page.click('button:has-text("Take the first look")');
    await page.waitForSelector('.empty .firstbar');
    await finish();
  });

  it('in a preview without the shell, the road runs on the stub answers', async () => {
    const { page, finish } = await open('/index.html?mode=folders', firstRun, { shell: false });
    await page.waitForSelector('.welcome h1');
    await page.click('.checkrow:has-text("I agree")');
    await page.click('button:has-text("Continue")');
    await page.waitForSelector('.welcome h2');
    await page.click('.arow[data-key="desktop"] button');
    expect(await page.locator('.arow[data-key="desktop"] button').innerText()).toBe('Waiting…');
    await page.waitForSelector('.arow[data-key="desktop"] .state.ok');
    await page.click('button:has-text("Turn on")');
    await page.waitForSelector('.arow:has-text("Notifications") .state.ok');
    await page.click('button:has-text("Take the first look")');
    // The preview's view does not change: the welcome stays, its button spent.
    await page.waitForFunction(() => document.querySelector('.wnav .btn.pri').disabled);
    await finish();
  });
});

describe('the sheets', () => {
  it('settings: switches store their setting and follow the view read after it', async () => {
    const { page, finish } = await open('/index.html?settings=1', makeView());
    await page.waitForSelector('.sheet .set .line .sw');
    const line = (text) => page.locator(`.set > .line:has-text("${text}")`);
    await line('Check for updates once a day').locator('.sw').click();
    await page.waitForSelector('.set > .line:has-text("Check for updates once a day") .sw.on');
    await line('Tell me when the disk loses a lot in a day').locator('select').selectOption('20');
    await page.waitForFunction(() => document.querySelector('.set select').value === '20');
    expect(await sent(page, 'set_setting')).toEqual([
      { key: 'auto_update', value: '1' },
      { key: 'growth_gb', value: '20' },
    ]);
    await page.click('.sheet button:has-text("Done")');
    expect(await page.locator('.sheet').count()).toBe(0);
    await finish();
  });

  it('privacy: names the data folder of the view under its home; only its text can be selected', async () => {
    const view = makeView({ home: '/srv/users/ann', dataFolder: '/srv/users/ann/.local/share/com.veltrano.quorvane' });
    const { page, finish } = await open('/index.html?privacy=1', view);
    await page.waitForSelector('.privacy .mono');
    expect(await page.locator('.privacy .mono').innerText()).toBe('~/.local/share/com.veltrano.quorvane');
    const select = await page.evaluate(() => [
      getComputedStyle(document.querySelector('.privacy p')).userSelect,
      getComputedStyle(document.querySelector('.sheet h4')).userSelect,
    ]);
    expect(select).toEqual(['text', 'none']);
    await page.click('.dim', { position: { x: 20, y: 300 } });
    expect(await page.locator('.sheet').count()).toBe(0);
    await finish();
  });

  it('hostile area labels and a hostile data folder stay text', async () => {
    const areas = [
      { key: 'downloads', label: hostile.img, detail: hostile.script, state: 'ask' },
      { key: 'desktop', label: hostile.rtl, detail: hostile.quote, state: 'denied' },
    ];
    const view = makeView({ access: { areas }, dataFolder: '/home/ann/' + hostile.img });
    const { page, finish } = await open('/index.html?settings=1&privacy=1', view);
    await page.waitForSelector('.privacy .mono');
    await page.waitForTimeout(150); // time for an image error handler to fire, were there one
    expect(await page.locator('img[src="x"], #root script').count()).toBe(0);
    expect(await page.locator('.arow .t').first().innerText()).toBe(hostile.img);
    expect(await page.locator('.privacy .mono').innerText()).toBe('~/' + hostile.img);
    await finish();
  });
});

// Screens for a person to look at, each in light and dark.
const resumed = makeEmptyView({ welcomed: false, noticeDue: false });
const SCREENS = [
  ['welcome-step1', '/index.html', firstRun],
  ['welcome-step2-folders', '/index.html?step=2&mode=folders', resumed],
  ['welcome-step2-full', '/index.html?step=2&mode=full', resumed],
  [
    'welcome-step2-full-granted',
    '/index.html?step=2&mode=full',
    makeEmptyView({ welcomed: false, noticeDue: false, access: { full: true } }),
    async (p) => {
      await p.evaluate(() => (window.__fda = true));
      // The panel's next poll finds the grant.
      await p.waitForSelector('.granted');
    },
  ],
  ['welcome-step2-basic', '/index.html?step=2&mode=basic', resumed],
  ['notice', '/index.html', makeView({ noticeDue: true })],
  ['notice-privacy', '/index.html?privacy=1', makeView({ noticeDue: true })],
  ['settings', '/index.html?settings=1', makeView()],
  ['settings-full-disk-access', '/index.html?settings=1', makeView({ access: { full: true } })],
  ['privacy', '/index.html?privacy=1', makeView()],
];

describe('screenshots', () => {
  const cases = SCREENS.flatMap(([name, path, view, act]) => ['light', 'dark'].map((scheme) => [`${name}-${scheme}`, path, view, act, scheme]));
  it.each(cases)('%s', async (name, path, view, act, scheme) => {
    const { page, finish } = await open(path, view, { scheme });
    if (act) await act(page);
    await painted(page);
    await shoot(page, name);
    await finish();
  });
});
