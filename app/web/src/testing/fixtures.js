// Views in the JSON form that get_view returns (engine::View and the records inside it), for the
// tests and for previews. Every record has all of its keys, in the engine's order; times are
// Unix seconds around a fixed clock, sizes are bytes.
//
// makeView(overrides, {now}) gives a full, welcomed view with a scan; overrides are merged into
// it (objects key by key, lists and other values replaced). `views` holds one view for each
// state the screens draw, `hostile` the strings that must stay text.

export const NOW = 1_750_000_000; // 2025-06-15 15:06:40 UTC
export const GB = 1_000_000_000;
export const MB = 1_000_000;
const HOUR = 3600;
const DAY = 86400;

export const hostile = {
  img: '<img src=x onerror="window.__pwned=1">',
  script: '</script><script>window.__pwned=2</script>',
  quote: '"); alert(1)//',
  template: '${window.__pwned=3}`',
  rtl: '\u202Egnp.exe\u202C مجلد التنزيلات שלום',
  longPath: '/home/ann/' + 'a-rather-long-folder-name-that-keeps-going/'.repeat(12) + 'node_modules',
};

// A time at the local clock hour:minute, daysAgo calendar days before the day of `now`.
export function localAt(daysAgo, hour, minute = 0, now = NOW) {
  const d = new Date(now * 1000);
  return Math.floor(new Date(d.getFullYear(), d.getMonth(), d.getDate() - daysAgo, hour, minute).getTime() / 1000);
}

// model::Item, 16 keys.
export function makeItem(over = {}) {
  const path = over.path === undefined ? '/home/ann/Projects/site/node_modules' : over.path;
  const bytes = over.bytes ?? 1_200 * MB;
  return {
    id: over.id ?? path ?? 'docker:images',
    path,
    label: over.label ?? 'site',
    kind: over.kind ?? 'build-output',
    replace: over.replace ?? 'rebuild',
    back: over.back ?? 'Rebuilt by npm install',
    bytes,
    frees: over.frees ?? bytes,
    idleDays: over.idleDays === undefined ? 41.5 : over.idleDays,
    why: over.why ?? 'Not touched for 41 days',
    lane: over.lane ?? 'planned',
    command: over.command ?? (path ? `rm -rf -- '${path}'` : 'docker image prune -a -f'),
    flags: over.flags ?? [],
    project: over.project === undefined ? null : over.project,
    waiting: over.waiting ?? false,
    how: over.how ?? (path ? 'delete' : 'tool'),
  };
}

// engine::Group, 12 keys; bytes and count follow the items unless given.
export function makeGroup(over = {}) {
  const items = over.items ?? [makeItem({ kind: over.kind })];
  return {
    kind: over.kind ?? 'build-output',
    label: over.label ?? 'Build output',
    icon: over.icon ?? 'hammer',
    about: over.about ?? 'What your tools build from your code.',
    back: over.back ?? 'Rebuilt the next time you build',
    replace: over.replace ?? 'rebuild',
    bytes: over.bytes ?? items.reduce((sum, item) => sum + item.frees, 0),
    count: over.count ?? items.length,
    items,
    step: over.step ?? 1,
    askAuto: over.askAuto ?? false,
    auto: over.auto ?? false,
  };
}

// engine::Section.
export function makeSection(groups = []) {
  return {
    bytes: groups.reduce((sum, g) => sum + g.bytes, 0),
    count: groups.reduce((sum, g) => sum + g.count, 0),
    groups,
  };
}

export function makeEvent(at, kind, label, detail, bytes = 0) {
  return { at, kind, label, detail, bytes };
}

function accessView() {
  const area = (key, label, detail, state) => ({ key, label, detail, state });
  return {
    full: false,
    mode: 'folders',
    areas: [
      area('downloads', 'Downloads', 'Old installers and downloads', 'allowed'),
      area('desktop', 'Desktop', 'Large files left on the desktop', 'ask'),
      area('documents', 'Documents', 'Projects kept in Documents', 'denied'),
      area('appdata', "Apps' data", 'Caches and leftovers of apps', 'again'),
      area('cloud', 'Cloud folders', 'Synced folders, shown but never cleared', 'ask'),
    ],
  };
}

function readySection() {
  return makeSection([
    makeGroup({
      kind: 'build-output',
      label: 'Build output',
      items: [
        makeItem({ path: '/home/ann/Projects/site/node_modules', label: 'site', bytes: 2_300 * MB }),
        makeItem({ path: '/home/ann/Projects/api/target', label: 'api', bytes: 1_450 * MB }),
        makeItem({ path: '/home/ann/Projects/old-game/build', label: 'old-game', bytes: 640 * MB }),
      ],
    }),
    makeGroup({
      kind: 'package-caches',
      label: 'Package caches',
      replace: 'download',
      askAuto: true,
      items: [
        makeItem({ path: '/home/ann/.cache/pip', label: 'pip', kind: 'package-caches', replace: 'download', bytes: 1_900 * MB }),
        makeItem({ path: '/home/ann/.npm/_cacache', label: 'npm', kind: 'package-caches', replace: 'download', bytes: 870 * MB }),
      ],
    }),
    makeGroup({
      kind: 'app-caches',
      label: 'App caches',
      replace: 'free',
      askAuto: true,
      items: [makeItem({ path: '/home/ann/.cache/chromium', label: 'Chromium', kind: 'app-caches', replace: 'free', bytes: 420 * MB })],
    }),
  ]);
}

function yourCallSection() {
  return makeSection([
    makeGroup({
      kind: 'old-downloads',
      label: 'Old downloads',
      replace: 'download',
      items: [
        makeItem({ path: '/home/ann/Downloads/debian-12.iso', label: 'debian-12.iso', kind: 'old-downloads', lane: 'suggestion', how: 'trash', bytes: 3_900 * MB }),
        makeItem({ path: '/home/ann/Downloads/setup.tar.gz', label: 'setup.tar.gz', kind: 'old-downloads', lane: 'suggestion', how: 'trash', bytes: 210 * MB }),
      ],
    }),
    makeGroup({
      kind: 'docker',
      label: 'Docker leftovers',
      replace: 'download',
      items: [makeItem({ id: 'docker:images', path: null, label: 'Unused images', kind: 'docker', lane: 'suggestion', bytes: 5_100 * MB })],
    }),
  ]);
}

function seriesPoints(now) {
  const points = [];
  for (let i = 29; i >= 0; i--) {
    // A slow decline with a jump where a cleanup gave space back.
    const free = 131 * GB - (29 - i) * 450 * MB + (i < 6 ? 6 * GB : 0);
    points.push({ at: now - i * DAY - 2 * HOUR, free });
  }
  return points;
}

function historyEvents(now) {
  return [
    makeEvent(localAt(0, 9, 12, now), 'cleared', 'Build output', 'Deleted', 4_390 * MB),
    makeEvent(localAt(0, 8, 5, now), 'dryrun', 'App caches', 'Would have cleared automatically', 420 * MB),
    makeEvent(localAt(1, 23, 55, now), 'measured', 'Old game', 'Finished outside Quorvane', 12 * GB),
    makeEvent(localAt(1, 14, 0, now), 'grew', 'Downloads', 'Grew since yesterday', 2_100 * MB),
    makeEvent(localAt(3, 11, 30, now), 'cleared', 'Package caches', 'Moved to the Trash', 0),
    makeEvent(localAt(3, 10, 0, now), 'renamed', 'Something new', 'A kind the page does not know', 300 * MB),
    makeEvent(localAt(20, 10, 0, now), 'first', 'First look', 'Quorvane measured your home folder'),
  ];
}

function mapData(disk, ready, yourCall) {
  const slices = (section) =>
    section.groups.flatMap((g) => g.items.map((item) => ({ id: item.id, label: item.label, bytes: item.bytes, lane: item.lane, replace: item.replace })));
  const all = [...slices(ready), ...slices(yourCall)].filter((s) => !String(s.id).startsWith('docker:'));
  const areas = [
    { id: '/home/ann/Pictures', label: 'Pictures', bytes: 48 * GB, lane: null, replace: 'gone' },
    { id: null, label: 'System and apps', bytes: 61 * GB, lane: null, replace: 'gone' },
  ];
  const labels = { free: 'Free', rebuild: 'Rebuild', download: 'Download', gone: 'Yours alone' };
  return {
    used: Math.max(0, disk.total - disk.free),
    classes: ['free', 'rebuild', 'download', 'gone'].map((replace) => {
      const children = [...all, ...areas]
        .filter((s) => s.replace === replace)
        .map(({ id, label, bytes, lane }) => ({ id, label, bytes, lane }))
        .sort((a, b) => b.bytes - a.bytes);
      return { replace, label: labels[replace], bytes: children.reduce((sum, c) => sum + c.bytes, 0), children };
    }),
  };
}

function isPlainObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

function merge(base, over) {
  const out = { ...base };
  for (const [key, value] of Object.entries(over)) {
    out[key] = isPlainObject(value) && isPlainObject(base[key]) ? merge(base[key], value) : value;
  }
  return out;
}

// engine::View, 28 keys in the engine's order (the written 26, then home and dataFolder).
export function makeView(overrides = {}, { now = NOW } = {}) {
  const disk = { total: 494_384 * MB, free: 123_400 * MB, trash: 1_200 * MB, snapshots: 0 };
  const ready = readySection();
  const yourCall = yourCallSection();
  const grewToday = [
    { id: '/home/ann/Downloads', label: 'Downloads', delta: 2_100 * MB },
    { id: '/home/ann/.cache/chromium', label: 'Chromium cache', delta: 640 * MB },
    { id: '/home/ann/Videos', label: 'Videos', delta: 150 * MB },
  ];
  const base = {
    welcomed: true,
    version: __QV_VERSION__,
    noticeDue: false,
    updateLatest: null,
    access: accessView(),
    scannedAt: now - 3 * HOUR,
    tookMs: 84_000,
    scanning: false,
    progress: '',
    progressDone: 0,
    fullDiskAccess: false,
    disk,
    ready,
    yourCall,
    waiting: makeSection([]),
    afterPlanFree: disk.free + ready.bytes + yourCall.bytes,
    grewToday,
    grewTodayTotal: 2_890 * MB,
    clearedYear: 38_600 * MB,
    clearedAll: 112_300 * MB,
    map: mapData(disk, ready, yourCall),
    history: { series: seriesPoints(now), events: historyEvents(now), grewMonth: 17_400 * MB },
    media: [{ path: '/home/ann/Videos/holiday.mkv', bytes: 7_800 * MB, guess: 'Video', why: 'A video file over 2 GB' }],
    kept: [makeItem({ path: '/home/ann/Projects/keepme/node_modules', label: 'keepme', lane: 'kept' })],
    hasNew: true,
    settings: { notifyGrowth: true, notifyFill: true, notifyPlan: true, growthGb: 5, autoUpdate: false },
    home: '/home/ann',
    dataFolder: '/home/ann/.local/share/com.veltrano.quorvane',
  };
  return merge(base, overrides);
}

// A view with no scan held: what a new database gives.
export function makeEmptyView(overrides = {}, options = {}) {
  return makeView(
    merge(
      {
        scannedAt: 0,
        tookMs: 0,
        ready: makeSection([]),
        yourCall: makeSection([]),
        waiting: makeSection([]),
        grewToday: [],
        grewTodayTotal: 0,
        clearedYear: 0,
        clearedAll: 0,
        history: { series: [], events: [], grewMonth: 0 },
        media: [],
        kept: [],
        hasNew: false,
        map: {
          used: 0,
          classes: ['free', 'rebuild', 'download', 'gone'].map((replace) => ({
            replace,
            label: { free: 'Free', rebuild: 'Rebuild', download: 'Download', gone: 'Yours alone' }[replace],
            bytes: 0,
            children: [],
          })),
        },
      },
      overrides,
    ),
    options,
  );
}

function waitingSection() {
  return makeSection([
    makeGroup({
      kind: 'games',
      label: 'Games',
      replace: 'download',
      items: [
        makeItem({ id: '/home/ann/.steam/steamapps/common/Old', path: '/home/ann/.steam/steamapps/common/Old', label: 'Old', kind: 'games', waiting: true, how: 'tool', bytes: 14 * GB }),
        makeItem({ id: '/home/ann/.steam/steamapps/common/Older', path: '/home/ann/.steam/steamapps/common/Older', label: 'Older', kind: 'games', waiting: true, how: 'tool', bytes: 6 * GB }),
      ],
    }),
    makeGroup({
      kind: 'vms',
      label: 'Virtual machines',
      replace: 'gone',
      items: [makeItem({ path: '/home/ann/VMs/win11', label: 'win11', kind: 'vms', waiting: true, bytes: 40 * GB })],
    }),
  ]);
}

function hostileView(now) {
  const h = hostile;
  const item = (label, path) => makeItem({ label, path, why: h.quote, back: h.img, command: `rm -rf -- '${path}'` });
  const ready = makeSection([
    makeGroup({ label: h.img, about: h.script, askAuto: true, items: [item(h.img, h.longPath), item(h.rtl, '/home/ann/' + h.rtl)] }),
    makeGroup({ kind: 'x', label: h.quote, items: [item(h.script, '/home/ann/' + h.script)] }),
    makeGroup({ kind: 'y', label: h.rtl, items: [item(h.template, '/home/ann/' + h.template)] }),
  ]);
  const yourCall = makeSection([makeGroup({ kind: 'z', label: h.template, items: [item(h.quote, '/home/ann/q')] })]);
  const waiting = makeSection([makeGroup({ kind: 'w', label: h.script, items: [item(h.img, '/home/ann/w')] })]);
  return makeView(
    {
      updateLatest: h.img,
      version: h.quote,
      ready,
      yourCall,
      waiting,
      grewToday: [
        { id: h.longPath, label: h.img, delta: 300 * MB },
        { id: 'b', label: h.script + h.longPath, delta: 200 * MB },
        { id: 'c', label: h.rtl, delta: 100 * MB },
      ],
      history: {
        series: seriesPoints(now),
        events: [
          makeEvent(now - 60, 'cleared', h.img, h.script, 5 * GB),
          makeEvent(now - 120, 'measured', h.quote, h.longPath, 2 * GB),
          makeEvent(now - 180, h.img, h.rtl, h.template, 1 * GB),
        ],
        grewMonth: 3 * GB,
      },
    },
    { now },
  );
}

// One view for each state the screens draw.
export function makeViews({ now = NOW } = {}) {
  const o = { now };
  return {
    firstRun: makeEmptyView({ welcomed: false, noticeDue: true }, o),
    welcomeResume: makeEmptyView({ welcomed: false, noticeDue: false }, o),
    notice: makeView({ noticeDue: true }, o),
    firstLook: makeEmptyView({ scanning: true, progress: 'Measuring ~/Projects (12,400 folders)', progressDone: 0.42 }, o),
    firstLookQuiet: makeEmptyView({}, o),
    overview: makeView({}, o),
    overviewEmpty: makeView(
      { ready: makeSection([]), yourCall: makeSection([]), grewToday: [], grewTodayTotal: 0, hasNew: false, afterPlanFree: 123_400 * MB },
      o,
    ),
    waiting: makeView({ waiting: waitingSection() }, o),
    waitingOne: makeView({ waiting: makeSection([makeGroup({ items: [makeItem({ waiting: true })] })]) }, o),
    scanning: makeView({ scanning: true, progress: 'Looking at ~/.cache', progressDone: 0.6 }, o),
    update: makeView({ updateLatest: '0.2.0' }, o),
    historyEmpty: makeView({ history: { series: [{ at: now - HOUR, free: 120 * GB }], events: [], grewMonth: 0 } }, o),
    fullDisk: makeView({ disk: { total: 494_384 * MB, free: 800 * MB }, ready: makeSection([]), yourCall: makeSection([]) }, o),
    zeroDisk: makeView({ disk: { total: 0, free: 0, trash: null, snapshots: 0 } }, o),
    hostile: hostileView(now),
  };
}

export const views = makeViews();
