#!/usr/bin/env node
// The built page in a real browser, for what jsdom cannot see: colours and
// layout. Debian's Chromium runs headless with every request answered here
// (the built files, or refused), so nothing goes to the network. The page
// runs as inside the shell, on the test's one fake command channel and one
// fake fetch, signed out and signed in, in both themes. In each view axe-core
// must find nothing (contrast included), the focus ring must stand out
// 3:1 from the page, nothing may stick out of the collapsed rail, and at
// 480 px no title may be squeezed to a column of letters. By keyboard: the
// update pill in each state is named by what it shows, collapsing the rail
// shows no tooltip of a button focused before, quick capture hands the focus
// back, a control that works keeps the focus, and no focused control is
// ever under the banner, whose "Dismiss" comes after the page and hands the
// focus back. At 480 px a long path wraps inside the banner.
//
//   node test/browser/frameInChromium.mjs [dist folder] [screenshot folder]
import { chromium } from 'playwright-core';
import ts from 'typescript';
import { existsSync, mkdirSync, readFileSync, statSync } from 'node:fs';
import { dirname, extname, join, normalize, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const app = resolve(here, '../..');
const dist = resolve(process.argv[2] ?? join(app, 'static/dist'));
const shots = process.argv[3] ? resolve(process.argv[3]) : null;
const CHROMIUM = '/usr/bin/chromium';
// The shell's own origin, so the page takes the packaged paths.
const ORIGIN = 'http://corvenly-app.localhost';
const WAIT_MS = 30000;

if (!existsSync(join(dist, 'index.html'))) {
  console.error(`no built page in ${dist} (build the web client first)`);
  process.exit(2);
}
if (!existsSync(CHROMIUM)) {
  console.error(`${CHROMIUM} is missing (scripts/install-deps installs Debian's chromium)`);
  process.exit(2);
}

// The page tests' own fakes, made runnable in the page.
function fakesScript() {
  const parts = ['fakeDesktop.ts', 'fakeApi.ts'].map((name) => {
    const source = readFileSync(join(app, 'test', name), 'utf8');
    const { outputText } = ts.transpileModule(source, {
      compilerOptions: { module: ts.ModuleKind.CommonJS, target: ts.ScriptTarget.ES2022 },
    });
    return `(function (exports) {\n${outputText}\n})(window.__pageFakes);`;
  });
  return `window.__pageFakes = {};\n${parts.join('\n')}`;
}

const axeSource = readFileSync(join(app, 'node_modules/axe-core/axe.min.js'), 'utf8');

const TYPES = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.json': 'application/json',
  '.webmanifest': 'application/manifest+json',
  '.png': 'image/png',
  '.ico': 'image/x-icon',
  '.svg': 'image/svg+xml',
  '.woff2': 'font/woff2',
};

function builtFile(pathname) {
  const relative = normalize(decodeURIComponent(pathname)).replace(/^[/\\]+/, '');
  const file = resolve(dist, relative === '' ? 'index.html' : relative);
  if (file !== dist && !file.startsWith(dist + sep)) return null;
  if (existsSync(file) && statSync(file).isFile()) return file;
  return null;
}

// What the fakes answer, set up in the page before its scripts run.
function scenarioScript(signedIn) {
  return `
(() => {
  const { FakeDesktop, FakeApi, json, storeRows, searchRows } = window.__pageFakes;
  const person = ${JSON.stringify({
    token: 'tok-a',
    user_id: 'reader-1',
    email: 'reader@example.com',
    name: 'Sample Reader',
    picture: null,
    expires_at_ms: 4102444800000,
  })};
  const signedIn = ${signedIn};
  const titles = ['Notes on the migration of northern river birds', 'A short history of the printed map',
    'Why bridges sing in the wind', 'Field guide to winter mosses'];
  const items = Array.from({ length: 60 }, (_, at) => ({
    id: 'item-' + String(at + 1).padStart(5, '0'), user_id: 'reader-1', source_type: 'article',
    title: titles[at % titles.length] + ' (' + (at + 1) + ')', content: 'Text.', custody_state: 'kept',
    saved_at: new Date(Date.UTC(2026, 0, 60 - at)).toISOString(), updated_at: '2026-03-01T00:00:00Z',
  }));
  const upToDate = {
    state: 'up_to_date', current_version: '1.0.0', current_build: 136,
    last_checked_at: new Date().toISOString(), preferences: { auto_download: true, channel: 'stable' },
  };
  const desktop = new FakeDesktop()
    .on('desktop_auth_get_session', signedIn ? person : null)
    .on('desktop_list_library_items', storeRows(signedIn ? items : []))
    .on('desktop_search_library_items', searchRows([]))
    .on('desktop_get_all_api_cache', [])
    .on('desktop_get_status', {
      version: '1.0.0', build_number: 136, product_name: 'Corvenly', sync_cursor: 'c1',
      local_item_count: signedIn ? items.length : 0,
      vault: { enabled: true, vault_root_path: '/home/reader/Documents/Corvenly', watched_intake_path: null },
      intake: null,
    })
    .on('desktop_get_update_status', upToDate)
    .on('desktop_check_for_updates', upToDate)
    .on('desktop_set_update_preferences', (args) => ({ ...upToDate, preferences: args.prefs }))
    .on('desktop_set_vault_config', (args) => args.config)
    .on('desktop_intake_pass', { busy: false, saved: [], skipped: [], failed: [], blocked: [], waiting: 0, error: null })
    .install({ isDesktop: true, apiOrigin: ${JSON.stringify(ORIGIN)} });
  // For the checks to hold answers back and make commands fail.
  window.__scenario = { desktop, releases: {} };
  // The service answers nothing but a refusal while nobody is signed in, and
  // the Library's first page when someone is.
  new FakeApi()
    .on('*', /.*/, () => json({ detail: 'Not authenticated' }, 401))
    .on('GET', '/api/v2/saved/items', (request) => {
      if (!signedIn) return json({ detail: 'Not authenticated' }, 401);
      const query = new URL(request.url).searchParams;
      const offset = Number(query.get('offset') || 0);
      const page = items.slice(offset, offset + Number(query.get('limit') || 50));
      return json({ items: page, total: items.length, has_more: offset + page.length < items.length });
    })
    .install();
})();`;
}

const failures = [];
let passed = 0;
function check(name, problems) {
  if (problems.length === 0) {
    passed += 1;
    console.log(`ok   ${name}`);
  } else {
    failures.push(name);
    console.log(`FAIL ${name}`);
    for (const problem of problems) console.log(`       ${problem}`);
  }
}

async function axeProblems(page) {
  if (!(await page.evaluate(() => 'axe' in window))) await page.addScriptTag({ content: axeSource });
  // Animations and transitions end first, so colours are the settled ones.
  await page.waitForTimeout(400);
  const violations = await page.evaluate(async () => {
    const results = await window.axe.run(document, {
      runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'wcag22aa', 'best-practice'] },
      resultTypes: ['violations'],
    });
    return results.violations.map((violation) => ({
      id: violation.id,
      impact: violation.impact,
      nodes: violation.nodes.map((node) => `${node.target.join(' ')}${node.any[0]?.message ? ': ' + node.any[0].message : ''}`),
    }));
  });
  return violations.flatMap((violation) => violation.nodes.map((node) => `${violation.id} (${violation.impact}) ${node}`));
}

// The focused element's ring against the page behind it.
async function focusRingProblems(page) {
  return page.evaluate(() => {
    const channel = (value) => {
      const c = value / 255;
      return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    };
    const rgb = (text) => (text.match(/[\d.]+/g) ?? []).slice(0, 3).map(Number);
    const luminance = ([r, g, b]) => 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b);
    const ratio = (a, b) => {
      const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
      return (hi + 0.05) / (lo + 0.05);
    };
    const element = document.activeElement;
    if (!element || element === document.body) return ['nothing has the focus'];
    const style = getComputedStyle(element);
    if (style.outlineStyle === 'none' || parseFloat(style.outlineWidth) < 1) return [`${element.outerHTML.slice(0, 80)} has no ring`];
    let behind = element.parentElement;
    let background = 'rgba(0, 0, 0, 0)';
    while (behind) {
      background = getComputedStyle(behind).backgroundColor;
      if (!/rgba\(.*,\s*0\)$/.test(background)) break;
      behind = behind.parentElement;
    }
    if (!behind) background = getComputedStyle(document.documentElement).backgroundColor;
    const value = ratio(rgb(style.outlineColor), rgb(background));
    return value >= 3 ? [] : [`ring ${style.outlineColor} on ${background}: ${value.toFixed(2)}:1`];
  });
}

// Everything in the rail but what opens beside it stays inside it.
async function railOverflowProblems(page) {
  return page.evaluate(() => {
    const rail = document.querySelector('[data-testid="rail"]');
    const edge = rail.getBoundingClientRect();
    const problems = [];
    for (const element of rail.querySelectorAll('a, button, span, div')) {
      // Tooltips and menus open beside the rail on purpose.
      if (element.closest('[data-radix-popper-content-wrapper]')) continue;
      const box = element.getBoundingClientRect();
      if (box.width === 0 || box.width <= 1) continue;
      if (box.left < edge.left - 0.5 || box.right > edge.right + 0.5 || element.scrollWidth > element.clientWidth + 1) {
        problems.push(`${element.tagName.toLowerCase()}.${element.className} "${element.textContent.trim()}" sticks out`);
      }
    }
    return problems;
  });
}

// A title narrower than a few letters wraps letter by letter.
async function squeezedTitleProblems(page) {
  return page.evaluate(() => {
    const problems = [];
    for (const element of document.querySelectorAll('h1, h2, h3, .library-title, .card-title, .rail-name')) {
      const box = element.getBoundingClientRect();
      if (box.width === 0) continue;
      const em = parseFloat(getComputedStyle(element).fontSize);
      const words = element.textContent.trim().split(/\s+/);
      const longest = Math.max(...words.map((word) => word.length));
      // Room for the longest word at about half an em a letter, up to 6 em.
      if (box.width < Math.min(6, longest * 0.5) * em) {
        problems.push(`"${element.textContent.trim()}" is ${Math.round(box.width)} px wide`);
      }
    }
    return problems;
  });
}

// After the browser's own scroll to a focused control and the frame's.
async function settled(page) {
  await page.evaluate(
    () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => requestAnimationFrame(resolve)))),
  );
}

async function focusedName(page) {
  return page.evaluate(() => {
    const element = document.activeElement;
    if (!element || element === document.body) return null;
    return (element.getAttribute('aria-label') || element.textContent || element.id || element.tagName).trim();
  });
}

// Holds a command's answers until released, as a native command still
// running would answer late.
async function holdCommand(page, name) {
  await page.evaluate((command) => {
    window.__scenario.releases[command] = window.__scenario.desktop.hold(command);
  }, name);
}

async function releaseCommand(page, name) {
  await page.evaluate((command) => window.__scenario.releases[command](), name);
}

async function pushUpdateStatus(page, status) {
  await page.evaluate((detail) => {
    window.dispatchEvent(new CustomEvent('corvenly:desktop-update-status', { detail }));
  }, { current_version: '1.0.0', current_build: 136, mandatory_upgrade: false, ...status });
}

// The pill's name begins with what it shows (voice control says what it
// sees), and what it shows is where the update stands.
async function pillProblems(page, label) {
  return page.evaluate((expected) => {
    const pill = document.querySelector('[data-testid="rail-desktop-update-pill"]');
    if (!pill) return ['no update pill'];
    const shown = pill.innerText.trim();
    window.axe.setup(document);
    const name = window.axe.commons.text.accessibleTextVirtual(window.axe.utils.getNodeFromTree(pill)).trim();
    window.axe.teardown();
    const problems = [];
    if (shown !== expected) problems.push(`shows "${shown}", not "${expected}"`);
    if (!name.startsWith(shown)) problems.push(`named "${name}", which does not begin with "${shown}"`);
    return problems;
  }, label);
}

// Every tooltip shown belongs to the control with the focus.
async function strayTooltipProblems(page) {
  return page.evaluate(() => {
    const focused = document.activeElement;
    const describedBy = (focused?.getAttribute('aria-describedby') ?? '').split(/\s+/);
    return [...document.querySelectorAll('[role="tooltip"]')]
      .filter((tip) => !describedBy.includes(tip.id))
      .map((tip) => `tooltip "${tip.textContent}" shows while "${focused?.textContent?.trim()}" has the focus`);
  });
}

// The focused control, with its ring, is not under the banner.
async function coveredFocusProblems(page) {
  return page.evaluate(() => {
    const banner = document.querySelector('[data-testid="banner"]');
    const focused = document.activeElement;
    if (!banner || !focused || focused === document.body || banner.contains(focused)) return [];
    const ring = 4;
    const a = focused.getBoundingClientRect();
    const b = banner.getBoundingClientRect();
    const width = Math.min(a.right + ring, b.right) - Math.max(a.left - ring, b.left);
    const height = Math.min(a.bottom + ring, b.bottom) - Math.max(a.top - ring, b.top);
    // Less than a pixel is the rounding of a scroll position.
    if (width < 1 || height < 1) return [];
    const name = (focused.getAttribute('aria-label') || focused.textContent || focused.tagName).trim();
    return [`"${name}" is under the banner (${Math.round(width)} x ${Math.round(height)} px)`];
  });
}

// A control that works while it is pressed keeps the focus, and has it still
// when it is done.
async function keepsFocusProblems(page, { selector, key, command }) {
  const problems = [];
  await holdCommand(page, command);
  const before = await page.evaluate((name) => window.__scenario.desktop.callsOf(name).length, command);
  await page.focus(selector);
  await page.keyboard.press(key);
  await page.waitForFunction(([name, count]) => window.__scenario.desktop.callsOf(name).length > count, [command, before]);
  await settled(page);
  const during = await focusedName(page);
  if (!(await page.evaluate((wanted) => document.activeElement === document.querySelector(wanted), selector))) {
    problems.push(`while ${command} runs the focus is on ${during ? `"${during}"` : 'the page'}`);
  }
  await releaseCommand(page, command);
  await page.waitForFunction((wanted) => {
    const element = document.querySelector(wanted);
    return element && !element.disabled && element.getAttribute('aria-disabled') !== 'true';
  }, selector);
  await settled(page);
  if (!(await page.evaluate((wanted) => document.activeElement === document.querySelector(wanted), selector))) {
    problems.push(`after ${command} the focus is on ${(await focusedName(page)) ?? 'the page'}`);
  }
  return problems;
}

async function openPage(browser, { theme, signedIn, width = 1280 }) {
  const context = await browser.newContext({ viewport: { width, height: 860 }, colorScheme: theme, reducedMotion: 'reduce' });
  await context.route('**/*', async (route) => {
    const url = new URL(route.request().url());
    const file = url.origin === ORIGIN ? builtFile(url.pathname) : null;
    if (!file) return route.abort();
    await route.fulfill({ status: 200, contentType: TYPES[extname(file)] ?? 'application/octet-stream', body: readFileSync(file) });
  });
  await context.addInitScript({ content: fakesScript() + scenarioScript(signedIn) });
  const page = await context.newPage();
  page.setDefaultTimeout(WAIT_MS);
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  await page.goto(ORIGIN + '/');
  await page.waitForSelector('[data-testid="app-frame"]');
  return { page, context, errors };
}

async function shot(page, name) {
  if (!shots) return;
  mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: join(shots, `${name}.png`) });
}

// Playwright starts it on a fresh profile folder of its own, removed after.
const browser = await chromium.launch({
  executablePath: CHROMIUM,
  headless: true,
  args: [
    '--no-sandbox',
    '--disable-gpu',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
  ],
});
try {
  for (const theme of ['light', 'dark']) {
    {
      const { page, context, errors } = await openPage(browser, { theme, signedIn: false });
      await page.waitForSelector('[data-testid="library-page"] a[href="/login"]');
      check(`${theme}, signed out: axe`, await axeProblems(page));
      await page.keyboard.press('Tab');
      check(`${theme}, signed out: focus ring`, await focusRingProblems(page));
      await shot(page, `${theme}-signed-out`);
      await page.click('button[aria-label="Collapse navigation"]');
      await page.waitForSelector('[data-testid="rail"][data-expanded="false"]');
      check(`${theme}, collapsed rail: nothing sticks out`, await railOverflowProblems(page));
      await page.hover('nav[data-testid="rail"] li:nth-child(1) .rail-link');
      const tip = await page
        .waitForSelector('[role="tooltip"]', { timeout: 5000 })
        .then((element) => element.textContent())
        .catch(() => null);
      check(`${theme}, collapsed rail: a button's tooltip names it`, tip === 'Library' ? [] : [`tooltip: ${tip}`]);
      check(`${theme}, collapsed rail: axe`, await axeProblems(page));
      await shot(page, `${theme}-collapsed-rail`);
      check(`${theme}, signed out: no page errors`, errors);
      await context.close();
    }
    {
      const { page, context, errors } = await openPage(browser, { theme, signedIn: true });
      await page.waitForSelector('[data-testid="library-page"] button.button-secondary');
      check(`${theme}, signed in: axe`, await axeProblems(page));
      await page.focus('[data-testid="library-page"] button.button-secondary');
      check(`${theme}, signed in: focus ring on "Show more"`, await focusRingProblems(page));
      await shot(page, `${theme}-signed-in`);

      // Quick capture by its keys, from the search box and from the account
      // button: it opens alone and, closed, hands the focus back.
      for (const [opener, selector] of [
        ['the search box', '#library-search'],
        ['the account button', '[data-testid="account-menu-trigger"]'],
      ]) {
        await page.focus(selector);
        // A menu that opens closes again as the dialog takes the focus.
        await page.evaluate(() => {
          window.__menuOpened = false;
          window.__menuWatch = new MutationObserver(() => {
            if (document.querySelector('[role="menu"]')) window.__menuOpened = true;
          });
          window.__menuWatch.observe(document.body, { childList: true, subtree: true });
        });
        await page.keyboard.press('Control+Shift+Space');
        await page.waitForSelector('[role="dialog"]');
        const problems = (await page.evaluate(() => (window.__menuWatch.disconnect(), window.__menuOpened)))
          ? ['the account menu opened too']
          : [];
        if (opener === 'the search box') {
          check(`${theme}, quick capture open: axe`, await axeProblems(page));
          await shot(page, `${theme}-quick-capture`);
        }
        await page.keyboard.press('Escape');
        await page.waitForSelector('[role="dialog"]', { state: 'detached' });
        await settled(page);
        if (!(await page.evaluate((wanted) => document.activeElement === document.querySelector(wanted), selector))) {
          problems.push(`closed, the focus is on ${(await focusedName(page)) ?? 'the page'}`);
        }
        if (await page.$('[role="menu"]')) problems.push('the account menu is open');
        check(`${theme}, quick capture from ${opener}: opens alone and hands the focus back`, problems);
      }

      await page.click('[data-testid="account-menu-trigger"]');
      await page.waitForSelector('[role="menu"]');
      check(`${theme}, account menu open: axe`, await axeProblems(page));
      await shot(page, `${theme}-menu-open`);
      await page.keyboard.press('Escape');

      // The update pill in each state the rail shows it.
      for (const [name, status, label] of [
        ['available', { state: 'available' }, 'Update available · Restart'],
        ['downloading', { state: 'downloading', mandatory_upgrade: true }, 'Downloading update…'],
        ['ready', { state: 'ready' }, 'Update ready · Restart'],
        ['required', { state: 'idle', mandatory_upgrade: true }, 'Update required · Restart'],
      ]) {
        await pushUpdateStatus(page, status);
        await page.waitForSelector('[data-testid="rail-desktop-update-pill"]');
        await page.focus('[data-testid="rail-desktop-update-pill"]');
        check(`${theme}, update pill ${name}: axe`, await axeProblems(page));
        check(`${theme}, update pill ${name}: named by what it shows`, await pillProblems(page, label));
        await shot(page, `${theme}-update-pill-${name}`);
      }
      await pushUpdateStatus(page, { state: 'up_to_date' });
      await page.waitForSelector('[data-testid="rail-desktop-update-pill"]', { state: 'detached' });

      // "Show more" by keyboard: with the last page the button goes, and the
      // focus moves to the first row it brought.
      await page.focus('[data-testid="library-page"] .library-more button');
      await page.keyboard.press('Enter');
      await page.waitForSelector('[data-testid="library-page"] .library-more', { state: 'detached' });
      await settled(page);
      const afterMore = await focusedName(page);
      check(
        `${theme}, "Show more" by keyboard: the focus goes to the first row it brought`,
        afterMore?.startsWith('Why bridges sing in the wind (51)') ? [] : [`the focus is on ${afterMore ?? 'the page'}`],
      );

      await page.click('nav[data-testid="rail"] li:nth-child(2) .rail-link');
      await page.waitForSelector('[data-testid="folders-card-footer"]');
      await page.waitForSelector('[data-testid="desktop-updates-checked"]');
      check(`${theme}, Settings: axe`, await axeProblems(page));
      await shot(page, `${theme}-settings`);

      // Controls that work while pressed keep the focus.
      await page.fill('#vault-watched', '/home/reader/To Corvenly');
      for (const [name, control] of [
        ['"Check for updates"', { selector: '.desktop-updates-card .card-actions button', key: 'Enter', command: 'desktop_check_for_updates' }],
        ['the auto-download switch', { selector: '.desktop-updates-card [role="switch"]', key: 'Space', command: 'desktop_set_update_preferences' }],
        ['"Save folders"', { selector: '.folders-card .card-actions button:nth-child(1)', key: 'Enter', command: 'desktop_set_vault_config' }],
        ['"Check folder now"', { selector: '.folders-card .card-actions button:nth-child(3)', key: 'Enter', command: 'desktop_set_vault_config' }],
      ]) {
        check(`${theme}, ${name} keeps the focus while it works`, await keepsFocusProblems(page, control));
      }
      check(`${theme}, signed in: no page errors`, errors);
      await context.close();
    }
    {
      const { page, context } = await openPage(browser, { theme, signedIn: true, width: 480 });
      await page.waitForSelector('.library-title');
      check(`${theme}, 480 px Library: titles keep their width`, await squeezedTitleProblems(page));
      check(`${theme}, 480 px Library: axe`, await axeProblems(page));
      await shot(page, `${theme}-480-library`);

      // Collapsing the rail by keyboard after a walk through it: no tooltip
      // of a button focused before shows (they covered the search label).
      await pushUpdateStatus(page, { state: 'ready' });
      await page.waitForSelector('[data-testid="rail-desktop-update-pill"]');
      await page.focus('nav[data-testid="rail"] li:nth-child(1) .rail-link');
      for (let step = 0; step < 10 && (await focusedName(page)) !== 'Collapse navigation'; step += 1) {
        await page.keyboard.press('Tab');
      }
      await page.keyboard.press('Enter');
      await page.waitForSelector('[data-testid="rail"][data-expanded="false"]');
      await settled(page);
      check(`${theme}, 480 px rail collapsed by keyboard: no stray tooltips`, await strayTooltipProblems(page));
      check(`${theme}, 480 px rail collapsed by keyboard: nothing sticks out`, await railOverflowProblems(page));
      check(`${theme}, 480 px rail collapsed by keyboard: axe`, await axeProblems(page));
      await shot(page, `${theme}-480-collapsed-by-keyboard`);

      await page.click('nav[data-testid="rail"] li:nth-child(2) .rail-link');
      await page.waitForSelector('[data-testid="folders-card-footer"]');
      check(`${theme}, 480 px Settings: titles keep their width`, await squeezedTitleProblems(page));
      await shot(page, `${theme}-480-settings`);

      // Saving the folders fails: an error banner. Then Tab down the page to
      // the banner: no focused control is ever under it, and its "Dismiss"
      // comes right after the page's last control.
      await page.evaluate(() =>
        window.__scenario.desktop.reject('desktop_set_vault_config', 'Choose a Markdown folder that is not inside the watched folder.'),
      );
      // "Save folders" at the window's bottom edge, where the banner comes.
      await page.focus('.folders-card .card-actions button:nth-child(1)');
      await page.evaluate(() => document.activeElement.scrollIntoView({ block: 'end' }));
      await page.keyboard.press('Enter');
      await page.waitForSelector('[data-testid="banner"]');
      await settled(page);
      const covered = await coveredFocusProblems(page);
      const walk = [];
      await page.focus('nav[data-testid="rail"] li:nth-child(2) .rail-link');
      for (let step = 0; step < 40; step += 1) {
        await page.keyboard.press('Tab');
        await settled(page);
        const name = await focusedName(page);
        walk.push(name);
        covered.push(...(await coveredFocusProblems(page)));
        if (name === 'Dismiss' || name === null) break;
      }
      check(`${theme}, 480 px Settings with a banner: no focused control under it`, covered);
      const beforeDismiss = walk.indexOf('Dismiss') > 0 ? walk[walk.indexOf('Dismiss') - 1] : null;
      check(
        `${theme}, 480 px Settings with a banner: "Dismiss" comes after the page`,
        beforeDismiss === 'Sync now' ? [] : [`Tab order: ${walk.join(' > ')}`],
      );
      check(`${theme}, 480 px Settings with a banner: axe`, await axeProblems(page));
      await shot(page, `${theme}-480-settings-banner`);

      // Enter on "Dismiss" hands the focus back to the control it came from,
      // so the next Tab goes on from there, not from the top.
      if (walk.at(-1) === 'Dismiss') {
        await page.keyboard.press('Enter');
        await page.waitForSelector('[data-testid="banner"]', { state: 'detached' });
        await settled(page);
        const afterDismiss = await focusedName(page);
        check(
          `${theme}, 480 px Settings, banner dismissed by keyboard: the focus is back on "Sync now"`,
          afterDismiss === 'Sync now' ? [] : [`the focus is on ${afterDismiss ? `"${afterDismiss}"` : 'the page'}`],
        );
      }

      // A path longer than the banner is wide wraps inside it.
      const longPath = 'The folder /home/sample_reader_with_a_long_account_name/Documents/Corvenly cannot be written.';
      await page.evaluate((message) => window.__scenario.desktop.reject('desktop_set_vault_config', message), longPath);
      await page.focus('.folders-card .card-actions button:nth-child(1)');
      await page.keyboard.press('Enter');
      await page.waitForFunction((message) => document.querySelector('[data-testid="banner"]')?.textContent.includes(message), longPath);
      await settled(page);
      check(
        `${theme}, 480 px banner with a long path: the page does not scroll sideways and "Dismiss" is inside the banner`,
        await page.evaluate(() => {
          const problems = [];
          const root = document.documentElement;
          if (root.scrollWidth > root.clientWidth) problems.push(`the page is ${root.scrollWidth} px wide in a ${root.clientWidth} px window`);
          const banner = document.querySelector('[data-testid="banner"]');
          if (banner.scrollWidth > banner.clientWidth) problems.push(`the banner's text is ${banner.scrollWidth} px wide in its ${banner.clientWidth} px box`);
          const edge = banner.getBoundingClientRect();
          const dismiss = banner.querySelector('button[aria-label="Dismiss"]').getBoundingClientRect();
          if (dismiss.left < edge.left || dismiss.right > edge.right || dismiss.top < edge.top || dismiss.bottom > edge.bottom) {
            problems.push(`"Dismiss" at ${Math.round(dismiss.left)}..${Math.round(dismiss.right)} px, the banner at ${Math.round(edge.left)}..${Math.round(edge.right)} px`);
          }
          if (edge.right > root.clientWidth) problems.push(`the banner ends at ${Math.round(edge.right)} px, past the window's ${root.clientWidth} px`);
          return problems;
        }),
      );
      await shot(page, `${theme}-480-banner-long-path`);
      await context.close();
    }
  }
} finally {
  await browser.close();
}
console.log(`${passed} passed, ${failures.length} failed`);
process.exit(failures.length === 0 ? 0 : 1);
