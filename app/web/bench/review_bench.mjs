// How long the review sheet takes to draw a plan of 2,000 items in Chromium: opened as the
// user opens it ("open": 20 groups, folded), then with every group unfolded ("pick": 2,000 item
// rows), the files step (a folder tree of 2,000 items) and the done step (2,000 result rows).
// Long lists draw in steps, so each of those has two figures, from the click to the moment the
// first rows (40; 30 item rows of the tree) ("first") and all of them ("all") are in the document and laid out.
// Budget: 200 ms for the sheet to draw. For scale, "raw DOM" times plain script making 2,000 rows of 12 elements
// with no framework at all in the same browser: on a busy machine every figure grows with it.
//
//   npm run build && node bench/review_bench.mjs [runs]      (default 9 runs per step)
//
// Prints one line per step with the median, the fastest and the slowest run, and the median's
// share of the budget.
import { chromium } from 'playwright-core';
import { startPageServer } from '../scripts/serve.mjs';
import { makeGroup, makeItem, makeSection, makeView } from '../src/testing/fixtures.js';

const RUNS = Number(process.argv[2]) || 9;
const ITEMS = 2000;
const BUDGET_MS = 200;
const CHROMIUM = process.env.QV_CHROMIUM || '/usr/bin/chromium';

// 20 kinds of 100 items each, in project folders two and three levels deep, with a few moved
// to the Trash and a few removed by a tool, as a large real plan would be.
function bigView() {
  const groups = [];
  for (let g = 0; g < 20; g++) {
    const items = [];
    for (let i = 0; i < ITEMS / 20; i++) {
      const n = g * 100 + i;
      const how = n % 50 === 7 ? 'trash' : n % 97 === 5 ? 'tool' : 'delete';
      const path = how === 'tool' ? null : `/home/ann/Projects/group-${g}/project-${Math.floor(i / 4)}/part-${i % 4}/node_modules`;
      items.push(
        makeItem({
          id: path ?? `docker:thing-${n}`,
          path,
          label: `project-${n}`,
          kind: `kind-${g}`,
          how,
          bytes: 1_000_000 * (1 + (n % 300)),
          command: how === 'tool' ? 'docker image prune -a -f' : undefined,
        }),
      );
    }
    groups.push(makeGroup({ kind: `kind-${g}`, label: `Kind ${g}`, items }));
  }
  return makeView({ ready: makeSection(groups), yourCall: makeSection([]) });
}

// In the page: clicks the button, then looks after each task how many elements match the
// selector; returns the milliseconds since the click, with the page laid out, at which `first`
// and then `count` of them were there.
function timeClick([button, selector, first, count]) {
  return new Promise((resolve) => {
    const target = [...document.querySelectorAll('button')].find((b) => b.textContent.startsWith(button));
    const t0 = performance.now();
    let firstAt = null;
    target.click();
    const look = () => {
      const n = document.querySelectorAll(selector).length;
      if (firstAt === null && n >= first) {
        void document.body.offsetHeight;
        firstAt = performance.now() - t0;
      }
      if (n < count) {
        setTimeout(look, 0);
        return;
      }
      void document.body.offsetHeight;
      resolve([firstAt, performance.now() - t0]);
    };
    setTimeout(look, 0);
  });
}

// In the page: plain script makes `rows` rows of 12 elements, each with a listener.
function rawDom(rows) {
  const t0 = performance.now();
  const box = document.createElement('div');
  document.body.appendChild(box);
  for (let i = 0; i < rows; i++) {
    const row = document.createElement('div');
    row.className = 'row';
    for (let j = 0; j < 11; j++) {
      const cell = document.createElement('span');
      cell.textContent = `cell ${i} ${j}`;
      cell.addEventListener('click', () => {});
      row.appendChild(cell);
    }
    box.appendChild(row);
  }
  void document.body.offsetHeight;
  const ms = performance.now() - t0;
  box.remove();
  return ms;
}

async function main() {
  const view = bigView();
  const openKeys = view.ready.groups.map((g) => `open=ready:${g.kind}`).join('&');
  const server = await startPageServer();
  const args = ['--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'];
  if (process.getuid && process.getuid() === 0) args.unshift('--no-sandbox');
  const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args });
  const times = { 'raw DOM': [], open: [], 'pick first': [], 'pick all': [], 'files first': [], 'files all': [], 'done first': [], 'done all': [] };
  const both = (step, [first, all]) => {
    times[`${step} first`].push(first);
    times[`${step} all`].push(all);
  };
  try {
    for (let run = 0; run < RUNS; run++) {
      const context = await browser.newContext({ viewport: { width: 960, height: 720 } });
      await context.addInitScript((demo) => {
        window.__QV_DEMO__ = demo;
      }, view);
      const page = await context.newPage();
      await page.goto(`${server.url}/index.html`);
      await page.waitForSelector('.tile button');
      times['raw DOM'].push(await page.evaluate(rawDom, ITEMS));
      times.open.push((await page.evaluate(timeClick, ['Review and approve', '.sheet .grp', 20, 20]))[1]);
      await page.goto(`${server.url}/index.html?${openKeys}`);
      await page.waitForSelector('.tile button');
      both('pick', await page.evaluate(timeClick, ['Review and approve', '.sheet .sitem', 40, ITEMS]));
      both('files', await page.evaluate(timeClick, ['Continue with', '.sheet .trow:not(.dir)', 30, ITEMS]));
      both('done', await page.evaluate(timeClick, ['Clean up', '.sheet .ritem', 40, ITEMS]));
      await context.close();
    }
  } finally {
    await browser.close();
    await server.close();
  }
  console.log(`review sheet, ${ITEMS} items, ${RUNS} runs per step (Chromium ${browser.version()})`);
  for (const [step, list] of Object.entries(times)) {
    const sorted = [...list].sort((a, b) => a - b);
    const median = sorted[Math.floor(sorted.length / 2)];
    console.log(
      `${step.padEnd(11)} median ${median.toFixed(1)} ms  fastest ${sorted[0].toFixed(1)} ms  slowest ${sorted.at(-1).toFixed(1)} ms  ` +
        `(${((median / BUDGET_MS) * 100).toFixed(0)} % of ${BUDGET_MS} ms)`,
    );
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
