// The status page as the window shows it (the composed page from zq-page), in
// Chromium, with a scripted bridge and a fake clock.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { launchChromium, pageTool, root } from './chromium.mjs';

const artifacts = process.env.ZQ_ARTIFACTS ?? path.join(root, 'build/artifacts');
const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

const start = new Date('2025-01-31T09:00:00');
const supportBase = 'https://support.test';
const continueURL = `${supportBase}/support?bron=assistent&rustdesk_id=123456789#meekijken`;
const manualURL = `${supportBase}/support?bron=assistent#meekijken`;

let browser;
let pageURL;

before(async () => {
  const dir = mkdtempSync(path.join(tmpdir(), 'zq-page-'));
  const file = path.join(dir, 'index.html');
  writeFileSync(file, execFileSync(pageTool));
  pageURL = pathToFileURL(file).href;
  mkdirSync(artifacts, { recursive: true });
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
});

// The program's side of the bridge, scripted. Every call is recorded with the
// page's (fake) time; window.__bridge steers the answers.
function scriptedBridge({ status, flags }) {
  const b = {
    status: { step: 'starting', id: '', error: '', continue: '', manual: '', os: 'windows', remote: '', closed: '', server: '', ...status },
    calls: [],
    rejectStatus: false,
    rejectOpen: false,
    rejectLogPath: false,
    ...flags,
  };
  window.__bridge = b;
  // What the live region says, each time its content changes.
  b.said = [];
  new MutationObserver((records) => {
    const live = document.querySelector('[aria-live]');
    if (live && records.some((r) => live.contains(r.target))) b.said.push(live.textContent);
  }).observe(document, { childList: true, subtree: true, characterData: true });
  const record = (name, args) => b.calls.push({ name, args, at: Date.now() });
  window.zqStatus = (...args) => {
    record('zqStatus', args);
    return b.rejectStatus ? Promise.reject('kapot') : Promise.resolve(JSON.parse(JSON.stringify(b.status)));
  };
  window.zqOpen = (...args) => {
    record('zqOpen', args);
    return b.rejectOpen ? Promise.reject('function arguments mismatch') : Promise.resolve(null);
  };
  window.zqManualID = (...args) => {
    record('zqManualID', args);
    const digits = String(args[0]).replace(/[^0-9]/g, '');
    return Promise.resolve(digits.length >= 6 && digits.length <= 10);
  };
  window.zqLogPath = (...args) => {
    record('zqLogPath', args);
    return b.rejectLogPath ? Promise.reject('kapot')
      : Promise.resolve('/home/klant/.local/share/RIReravir/rireravir.log');
  };
  window.zqClose = (...args) => {
    record('zqClose', args);
    return Promise.resolve(null);
  };
}

// `textSize` is the browser's default text size in px (16 is 100 %).
async function openPage(status = {}, {
  dark = false, flags = {}, forcedColors = 'none', reducedMotion = 'no-preference',
  viewport = { width: 600, height: 720 }, textSize = 16,
} = {}) {
  const context = await browser.newContext({
    viewport,
    colorScheme: dark ? 'dark' : 'light',
    forcedColors,
    reducedMotion,
  });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  page.errors = errors;
  await page.clock.install({ time: new Date(start.getTime() - 60000) });
  await page.clock.pauseAt(start);
  await page.addInitScript(scriptedBridge, { status, flags });
  // Requests of any kind would break the page's promise to stay offline.
  const requests = [];
  page.on('request', (r) => { if (!r.url().startsWith('file:') && !r.url().startsWith('data:')) requests.push(r.url()); });
  page.requests = requests;
  await page.goto(pageURL);
  // As the browser's own text size setting would: the root size changes.
  if (textSize !== 16) await page.evaluate((px) => { document.documentElement.style.fontSize = `${px}px`; }, textSize);
  await settle(page);
  return page;
}

// Lets promises that the last timers started run to their end.
async function settle(page) {
  await page.evaluate(() => new Promise((resolve) => queueMicrotask(resolve)));
  await page.evaluate(() => 0);
}

async function setStatus(page, patch) {
  await page.evaluate((p) => Object.assign(window.__bridge.status, p), patch);
}

// Moves on by one poll: the next zqStatus runs and its answer is rendered.
async function nextPoll(page) {
  await page.clock.runFor(700);
  await settle(page);
}

// Moves the fake clock on to `at` (ms since the epoch) and lets what ran settle.
async function runUntil(page, at) {
  await page.clock.runFor(at - await page.evaluate(() => Date.now()));
  await settle(page);
}

async function calls(page, name) {
  const all = await page.evaluate(() => window.__bridge.calls);
  return name ? all.filter((c) => c.name === name) : all;
}

const visibleView = (page) => page.evaluate(() =>
  ['busy', 'ready', 'paired', 'installed', 'failed'].filter((v) => !document.getElementById(v).classList.contains('hidden')));
const text = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);
const hidden = (page, id) => page.evaluate((i) => document.getElementById(i).classList.contains('hidden'), id);
const marks = (page) => page.evaluate(() =>
  [...document.querySelectorAll('#steps [data-s]')].map((r) => r.className));

async function closePage(page) {
  assert.deepEqual(page.errors, [], 'no script errors');
  assert.deepEqual(page.requests, [], 'no network requests');
  await page.context().close();
}

async function screenshot(page, name, options = {}) {
  await page.screenshot({ path: path.join(artifacts, `page-${name}.png`), ...options });
}

const said = (page) => page.evaluate(() => window.__bridge.said);
const focused = (page) => page.evaluate(() => document.activeElement.id || document.activeElement.tagName);

// Chromium's accessibility tree as a screen reader receives it: one line per
// node that is not ignored, "role: name" with description and states.
async function readOut(page) {
  const cdp = await page.context().newCDPSession(page);
  const { nodes } = await cdp.send('Accessibility.getFullAXTree');
  await cdp.detach();
  const byId = new Map(nodes.map((n) => [n.nodeId, n]));
  const lines = [];
  const walk = (node) => {
    const role = node.role?.value;
    if (!node.ignored && !['generic', 'none', 'InlineTextBox', 'LineBreak', 'RootWebArea'].includes(role)) {
      let line = `${role}: ${node.name?.value ?? ''}`.trimEnd();
      if (node.description?.value) line += ` (${node.description.value})`;
      for (const p of node.properties ?? []) {
        if (p.name === 'level' && role === 'heading') line += ` [level ${p.value.value}]`;
        if (p.name === 'invalid' && p.value.value === 'true') line += ' [invalid]';
      }
      lines.push(line);
    }
    for (const id of node.childIds ?? []) if (byId.has(id)) walk(byId.get(id));
  };
  walk(nodes[0]);
  return lines;
}

// Every line of `expected` (a text or a pattern) occurs in `lines`, in this order.
function assertInOrder(lines, expected, message) {
  let at = 0;
  for (const want of expected) {
    const found = lines.findIndex((l, i) => i >= at && (want instanceof RegExp ? want.test(l) : l === want));
    assert.ok(found >= 0, `${message}: missing or out of order: ${want}\n${lines.join('\n')}`);
    at = found + 1;
  }
}

// axe waits on timers of its own: the fake clock moves on in small steps
// until it is done.
async function axeViolations(page) {
  await page.evaluate(axeSource);
  await page.evaluate(() => {
    window.axe.run(document, { resultTypes: ['violations'] }).then((r) => {
      window.__axe = r.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
    });
  });
  for (let i = 0; i < 2000; i++) {
    const found = await page.evaluate(() => window.__axe);
    if (found) return found;
    await page.clock.runFor(20);
  }
  throw new Error('axe did not finish');
}

function rgba(css) {
  const [r, g, b, a = 1] = css.match(/[\d.]+/g).map(Number);
  return { r, g, b, a };
}
function contrast(one, two) {
  const lum = ({ r, g, b }) => [r, g, b]
    .map((c) => c / 255)
    .map((c) => (c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4))
    .reduce((sum, c, i) => sum + c * [0.2126, 0.7152, 0.0722][i], 0);
  const [hi, lo] = [lum(rgba(one)), lum(rgba(two))].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

describe('busy view', () => {
  test('marks the steps in order', async () => {
    const page = await openPage();
    assert.deepEqual(await visibleView(page), ['busy']);
    const table = [
      ['starting', ['', '', '', '']],
      ['downloading', ['now', '', '', '']],
      ['configuring', ['done', 'now', '', '']],
      ['launching', ['done', 'done', 'now', '']],
      ['waiting_id', ['done', 'done', 'done', 'now']],
      ['something_else', ['', '', '', '']],
    ];
    for (const [step, expected] of table) {
      await setStatus(page, { step });
      await nextPoll(page);
      assert.deepEqual(await marks(page), expected, step);
      assert.deepEqual(await visibleView(page), ['busy'], step);
    }
    await closePage(page);
  });

  test('an answer like the last one changes nothing on the page', async () => {
    // Each drawing of the same texts costs the web engine its work while a view waits.
    for (const [status, asked] of [[{ step: 'downloading' }, 6],
      [{ step: 'paired', id: '123456789', remote: 'connected' }, 6], [{ step: 'error', manual: manualURL }, 3]]) {
      const page = await openPage(status);
      await page.clock.runFor(100);
      await page.evaluate(() => {
        window.__changes = 0;
        new MutationObserver((records) => { window.__changes += records.length; })
          .observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
      });
      await page.clock.runFor(status.step === 'error' ? 10000 : 3500);
      await settle(page);
      assert.equal((await calls(page, 'zqStatus')).length, asked, status.step);
      assert.equal(await page.evaluate(() => window.__changes), 0, status.step);
      await closePage(page);
    }
  });

  test('polls 700 ms after each answer, also after a rejection', async () => {
    const page = await openPage({ step: 'downloading' });
    await page.evaluate(() => { window.__bridge.rejectStatus = true; });
    await page.clock.runFor(699);
    assert.equal((await calls(page, 'zqStatus')).length, 1);
    await page.clock.runFor(1);
    await settle(page);
    assert.equal((await calls(page, 'zqStatus')).length, 2);
    await setStatus(page, { step: 'launching' });
    await nextPoll(page);
    assert.deepEqual(await marks(page), ['now', '', '', ''], 'a rejected poll changes nothing');
    await page.evaluate(() => { window.__bridge.rejectStatus = false; });
    await nextPoll(page);
    assert.deepEqual(await marks(page), ['done', 'done', 'now', '']);
    const times = (await calls(page, 'zqStatus')).map((c) => c.at - start.getTime());
    assert.deepEqual(times, [0, 700, 1400, 2100]);
    await closePage(page);
  });
});

describe('paired view', () => {
  const remoteRows = [
    // remote, title, text, icon, finished
    ['', 'Wij komen eraan', 'Uw verzoek is binnen. Houd dit venster open; wij maken zo verbinding.', 'spin', false],
    ['ready', 'Wij komen eraan', 'Uw verzoek is binnen. Houd dit venster open; wij maken zo verbinding.', 'spin', false],
    ['connected', 'Wij maken nu verbinding', 'Klik in RustDesk op Toestaan zodra de vraag verschijnt.', 'spin', false],
    ['pending_review', 'Wij komen eraan', 'Uw verzoek is binnen. Houd dit venster open; wij maken zo verbinding.', 'spin', false],
    ['constructor', 'Wij komen eraan', 'Uw verzoek is binnen. Houd dit venster open; wij maken zo verbinding.', 'spin', false],
    ['completed', 'Klaar', 'U kunt ZQ Support sluiten. Bedankt!', 'ok', true],
    ['expired', 'Klaar', 'Dit verzoek is afgesloten. U kunt ZQ Support sluiten.', 'ok', true],
    ['revoked', 'Klaar', 'Dit verzoek is afgesloten. U kunt ZQ Support sluiten.', 'ok', true],
  ];

  test('pairing shows its own row, then each remote state its row', async () => {
    const page = await openPage({ step: 'pairing', id: '123456789' });
    assert.deepEqual(await visibleView(page), ['paired']);
    assert.equal(await text(page, 'pTitle'), 'Wij geven uw ID door…');
    assert.equal(await text(page, 'pText'), 'Een ogenblik.');
    assert.equal(await text(page, 'pId'), '123 456 789');
    await page.context().close();

    for (const [remote, title, body, icon, finished] of remoteRows) {
      const p = await openPage({ step: 'paired', id: '123456789', remote });
      assert.equal(await text(p, 'pTitle'), title, remote);
      assert.equal(await text(p, 'pText'), body, remote);
      assert.equal(await p.evaluate(() => document.getElementById('pIcon').className), `ic ${icon}`, remote);
      assert.equal(await hidden(p, 'pCloseWrap'), !finished, remote);
      assert.equal(await hidden(p, 'pNotice'), finished, remote);
      // A finished request ends the polling for good.
      await p.clock.runFor(5000);
      await settle(p);
      assert.equal((await calls(p, 'zqStatus')).length, finished ? 1 : 8, remote);
      await closePage(p);
    }
  });

  test('a finished request adds one sentence when RustDesk was closed', async () => {
    for (const [remote, closed, body] of [
      ['completed', '1', 'U kunt ZQ Support sluiten. Bedankt! Wij hebben RustDesk gesloten, zodat niemand later nog kan meekijken.'],
      ['revoked', '1', 'Dit verzoek is afgesloten. U kunt ZQ Support sluiten. Wij hebben RustDesk gesloten, zodat niemand later nog kan meekijken.'],
      ['completed', '', 'U kunt ZQ Support sluiten. Bedankt!'],
      ['connected', '1', 'Klik in RustDesk op Toestaan zodra de vraag verschijnt.'],
    ]) {
      const page = await openPage({ step: 'paired', id: '123456789', remote, closed });
      assert.equal(await text(page, 'pText'), body, `${remote} ${closed}`);
      await closePage(page);
    }
  });

  test('a changed ID replaces the shown one and is told', async () => {
    const page = await openPage({ step: 'paired', remote: 'ready', id: '123456789' });
    await setStatus(page, { id: '1987654321' });
    await nextPoll(page);
    assert.equal(await text(page, 'pId'), '1 987 654 321');
    const said = await page.evaluate(() => window.__bridge.said);
    assert.match(said[said.length - 1], /Uw RustDesk-ID is 1, 9 8 7, 6 5 4, 3 2 1\.$/);
    await closePage(page);
  });

  test('groups IDs in threes from the right', async () => {
    const page = await openPage({ step: 'paired', remote: 'connected', id: '123456' });
    for (const [id, shown] of [['123456', '123 456'], ['12345678', '12 345 678'],
      ['123456789', '123 456 789'], ['1234567890', '1 234 567 890']]) {
      await setStatus(page, { id });
      await nextPoll(page);
      assert.equal(await text(page, 'pId'), shown);
    }
    await closePage(page);
  });

  test('the close button closes at once; a later rejection moves to the failed view', async () => {
    const page = await openPage({ step: 'paired', id: '123456789', remote: 'connected' });
    await setStatus(page, { step: 'error', error: 'Het platform herkent dit ID niet. Neem het ID uit RustDesk over' });
    await nextPoll(page);
    assert.deepEqual(await visibleView(page), ['failed']);
    assert.equal(await text(page, 'errLead'),
      'Het platform herkent dit ID niet. Neem het ID uit RustDesk over. Staat RustDesk toch open? Neem dan het ID hieronder over.');
    await closePage(page);

    const done = await openPage({ step: 'paired', id: '123456789', remote: 'completed' });
    await done.click('#pClose');
    await settle(done);
    assert.deepEqual((await calls(done, 'zqClose')).map((c) => c.at - start.getTime()), [0]);
    await closePage(done);
  });
});

describe('the ring', () => {
  // What the ring does: "turn" while the smooth animation runs, "still"
  // when it rests, else the angle of its tick in degrees.
  const ringNow = (page, selector) => page.evaluate((sel) => {
    const style = getComputedStyle(document.querySelector(sel));
    if (style.animationName !== 'none') return style.animationName;
    if (style.transform === 'none') return 'still';
    const [a, b] = style.transform.match(/-?[\d.]+(e-?\d+)?/g).map(Number);
    return (Math.round(Math.atan2(b, a) * 180 / Math.PI) + 360) % 360;
  }, selector);

  // From `shown`, when the view or status appeared: it turns for 10 s, then
  // holds each step for a second.
  async function assertSmoothThenTicking(page, selector, shown, what) {
    await runUntil(page, shown + 9999);
    assert.equal(await ringNow(page, selector), 'turn', `${what}: turns for 10 s`);
    await runUntil(page, shown + 10000);
    const first = await ringNow(page, selector);
    assert.equal(typeof first, 'number', `${what}: ticks after 10 s (${first})`);
    await runUntil(page, shown + 10999);
    assert.equal(await ringNow(page, selector), first, `${what}: holds its step for a second`);
    await runUntil(page, shown + 11000);
    assert.equal(await ringNow(page, selector), (first + 30) % 360, `${what}: one step a second`);
    await runUntil(page, shown + 12000);
    assert.equal(await ringNow(page, selector), (first + 60) % 360, `${what}: one step a second`);
  }

  test('turns for 10 s, then ticks; a new status or view turns it again', async () => {
    const page = await openPage({ step: 'downloading' });
    // The polls in between bring the same status: it ticks all the same.
    await assertSmoothThenTicking(page, '.now .ic', start.getTime(), 'downloading');
    const changes = [
      [{ step: 'configuring' }, '.now .ic'],
      [{ step: 'pairing', id: '123456789' }, '#pIcon'],
      [{ step: 'paired', remote: 'ready' }, '#pIcon'],
      [{ remote: 'connected' }, '#pIcon'],
    ];
    for (const [patch, selector] of changes) {
      await setStatus(page, patch);
      await nextPoll(page);
      const shown = (await calls(page, 'zqStatus')).at(-1).at;
      assert.equal(await ringNow(page, selector), 'turn', JSON.stringify(patch));
      await assertSmoothThenTicking(page, selector, shown, JSON.stringify(patch));
    }
    // Views without a ring leave no timer behind.
    await setStatus(page, { step: 'error' });
    await nextPoll(page);
    assert.equal(await page.evaluate(() => document.body.classList.contains('tick')), false);
    await closePage(page);
  });

  test('with reduced motion it rests, also after 10 s', async () => {
    for (const [status, selector] of [[{ step: 'downloading' }, '.now .ic'],
      [{ step: 'paired', id: '123456789', remote: 'connected' }, '#pIcon']]) {
      const page = await openPage(status, { reducedMotion: 'reduce' });
      for (const at of [0, 10000, 11000, 15000]) {
        await runUntil(page, start.getTime() + at);
        assert.equal(await ringNow(page, selector), 'still', `${status.step} at ${at} ms`);
      }
      await closePage(page);
    }
  });
});

describe('failed view', () => {
  const defaultLead = 'RustDesk staat open, maar wij konden uw ID niet automatisch vinden. Neem het hieronder over.';
  const table = [
    ['RustDesk staat open, maar het ID kon niet automatisch worden uitgelezen', defaultLead],
    ['RustDesk downloaden mislukt; controleer je internetverbinding',
      'RustDesk downloaden mislukt; controleer je internetverbinding. Staat RustDesk toch open? Neem dan het ID hieronder over.'],
    ['', defaultLead],
  ];

  test('the lead follows the first error', async () => {
    for (const [error, lead] of table) {
      const page = await openPage({ step: 'error', error, manual: manualURL });
      assert.deepEqual(await visibleView(page), ['failed']);
      assert.equal(await text(page, 'errLead'), lead, error);
      assert.equal(await page.evaluate(() => document.getElementById('manual').getAttribute('href')), manualURL);
      await closePage(page);
    }
  });

  test('focus, log line and lead are set once, by the first error', async () => {
    const page = await openPage({ step: 'error', error: 'RustDesk downloaden mislukt (status 404)', manual: manualURL });
    const active = () => page.evaluate(() => document.activeElement && document.activeElement.id);
    assert.notEqual(await active(), 'manualId');
    await page.clock.runFor(49);
    assert.notEqual(await active(), 'manualId');
    await page.clock.runFor(1);
    assert.equal(await active(), 'manualId');
    assert.equal(await text(page, 'logHint'), 'Logbestand: /home/klant/.local/share/RIReravir/rireravir.log');

    await page.locator('#manualId').blur();
    await setStatus(page, { error: 'Het platform herkent dit ID niet. Neem het ID uit RustDesk over' });
    await page.clock.runFor(5000);
    await settle(page);
    assert.equal(await text(page, 'errLead'),
      'RustDesk downloaden mislukt (status 404). Staat RustDesk toch open? Neem dan het ID hieronder over.');
    assert.notEqual(await active(), 'manualId');
    assert.equal((await calls(page, 'zqLogPath')).length, 1);
    await closePage(page);
  });

  test('a rejected zqLogPath leaves the hint empty', async () => {
    const page = await openPage({ step: 'error' }, { flags: { rejectLogPath: true } });
    assert.equal((await calls(page, 'zqLogPath')).length, 1);
    assert.equal(await text(page, 'logHint'), '');
    await closePage(page);
  });

  test('a typed ID goes to the program as typed; the answer shows or hides the error line', async () => {
    const page = await openPage({ step: 'error', error: '', manual: manualURL });
    await page.clock.runFor(50);
    await page.keyboard.type('1234');
    await page.keyboard.press('Enter');
    await settle(page);
    assert.equal(await hidden(page, 'manualErr'), false);
    await page.fill('#manualId', '123 456 789');
    await page.click('#manualGo');
    await settle(page);
    assert.equal(await hidden(page, 'manualErr'), true);
    assert.equal(await page.inputValue('#manualId'), '123 456 789', 'the field keeps the text');
    assert.deepEqual((await calls(page, 'zqManualID')).map((c) => c.args), [['1234'], ['123 456 789']]);
    // Enter elsewhere does nothing (on the focused button it is a click).
    await page.evaluate(() => document.activeElement.blur());
    await page.keyboard.press('Enter');
    await settle(page);
    assert.equal((await calls(page, 'zqManualID')).length, 2);

    await setStatus(page, { step: 'ready', id: '123456789', continue: continueURL });
    await nextPoll(page);
    assert.deepEqual(await visibleView(page), ['ready']);
    await closePage(page);
  });

  test('waits for the typed ID asking every 5 s; an ID taken asks at once and every 700 ms again', async () => {
    const asked = async (page) => (await calls(page, 'zqStatus')).map((c) => c.at - start.getTime());
    const page = await openPage({ step: 'error', error: '', manual: manualURL });
    await page.clock.runFor(4999);
    assert.deepEqual(await asked(page), [0]);
    await page.clock.runFor(1);
    await settle(page);
    // Another answer in the same failure (the server check's finding) keeps the pace.
    await setStatus(page, { server: 'unreachable' });
    await runUntil(page, start.getTime() + 10000);
    assert.deepEqual(await asked(page), [0, 5000, 10000]);

    // A wrong ID moves nothing on; a right one is followed at once.
    await runUntil(page, start.getTime() + 11000);
    await page.fill('#manualId', '1234');
    await page.click('#manualGo');
    await settle(page);
    assert.deepEqual(await asked(page), [0, 5000, 10000]);
    await page.fill('#manualId', '123 456 789');
    await page.click('#manualGo');
    await settle(page);
    await page.clock.runFor(0);
    await settle(page);
    assert.deepEqual(await asked(page), [0, 5000, 10000, 11000]);
    await runUntil(page, start.getTime() + 12400);
    assert.deepEqual(await asked(page), [0, 5000, 10000, 11000, 11700, 12400]);

    // The platform refuses it: the failure view waits for the customer again.
    await setStatus(page, { step: 'pairing', id: '123456789' });
    await runUntil(page, start.getTime() + 13100);
    assert.deepEqual(await visibleView(page), ['paired']);
    await setStatus(page, { step: 'error', error: 'Het platform herkent dit ID niet. Neem het ID uit RustDesk over' });
    await runUntil(page, start.getTime() + 13800);
    assert.deepEqual(await visibleView(page), ['failed']);
    await runUntil(page, start.getTime() + 18800);
    assert.deepEqual((await asked(page)).slice(6), [13100, 13800, 18800]);
    await closePage(page);
  });

  test('program texts go in as text, never as markup', async () => {
    const markup = '<img src=x onerror="window.__ran=1"><b>vet</b>';
    const page = await openPage({ step: 'error', error: markup });
    assert.equal(await text(page, 'errLead'), `${markup}. Staat RustDesk toch open? Neem dan het ID hieronder over.`);
    assert.equal(await page.evaluate(() => document.querySelectorAll('#errLead *').length), 0);
    await closePage(page);

    const paired = await openPage({ step: 'paired', id: '<i>1</i>', remote: 'ready' });
    assert.equal(await paired.evaluate(() => document.querySelectorAll('#pId *').length), 0);
    assert.equal(await paired.evaluate(() => window.__ran), undefined);
    await closePage(paired);
  });

  test('the support link opens the manual page once and closes the window', async () => {
    const page = await openPage({ step: 'error', manual: manualURL });
    await page.click('#manual');
    await page.click('#manual');
    await settle(page);
    await page.clock.runFor(400);
    await settle(page);
    assert.deepEqual((await calls(page, 'zqOpen')).map((c) => c.args), [[manualURL]]);
    assert.equal((await calls(page, 'zqClose')).length, 1);
    assert.equal(new URL(page.url()).protocol, 'file:', 'the page itself never navigates');
    await closePage(page);
  });
});

describe('installed view', () => {
  test('tells what is going on and what to do, polls no more, and closes on the button', async () => {
    const page = await openPage({ step: 'installed' });
    assert.deepEqual(await visibleView(page), ['installed']);
    assert.match(await text(page, 'iWhat'), /^Neem contact op met de helpdesk via \S+ en vertel dat u deze melding ziet\./);
    const said = await page.evaluate(() => window.__bridge.said);
    assert.match(said[said.length - 1], /^RustDesk staat al op uw computer\. Die RustDesk laten wij zoals hij is\./);
    await page.clock.runFor(5000);
    await settle(page);
    assert.equal((await calls(page, 'zqStatus')).length, 1);
    await page.click('#iClose');
    await settle(page);
    assert.equal((await calls(page, 'zqClose')).length, 1);
    await closePage(page);
  });
});

describe('ready view', () => {
  test('counts down 6 s, opens the support page and closes 400 ms later', async () => {
    const page = await openPage({ step: 'ready', id: '123456789', continue: continueURL });
    assert.deepEqual(await visibleView(page), ['ready']);
    assert.equal(await text(page, 'id'), '123 456 789');
    assert.equal(await page.evaluate(() => document.getElementById('go').getAttribute('href')), continueURL);
    assert.match(await text(page, 'go'), /^Verder op \S+$/);
    await page.clock.runFor(100);
    assert.equal(await page.evaluate(() => document.querySelector('#bar > span').style.transition), 'width 6s linear');

    await page.clock.runFor(5899);
    await settle(page);
    assert.deepEqual(await calls(page, 'zqOpen'), []);
    await page.clock.runFor(1);
    await settle(page);
    assert.deepEqual((await calls(page, 'zqOpen')).map((c) => [c.args, c.at - start.getTime()]), [[[continueURL], 6000]]);
    await page.clock.runFor(399);
    assert.deepEqual(await calls(page, 'zqClose'), []);
    await page.clock.runFor(1);
    assert.deepEqual((await calls(page, 'zqClose')).map((c) => c.at - start.getTime()), [6400]);
    // Asked every 700 ms until the page opens, once right before it, and once after.
    assert.equal((await calls(page, 'zqStatus')).length, 11);
    await closePage(page);
  });

  test('an ID that RustDesk changes during the countdown is shown, told, and is the one opened', async () => {
    const page = await openPage({ step: 'ready', id: '123456789', continue: continueURL });
    const changedURL = continueURL.replace('123456789', '1987654321');
    await page.clock.runFor(1000);
    await setStatus(page, { id: '1987654321', continue: changedURL });
    await nextPoll(page);
    assert.equal(await text(page, 'id'), '1 987 654 321');
    assert.equal(await page.evaluate(() => document.getElementById('go').getAttribute('href')), changedURL);
    const said = await page.evaluate(() => window.__bridge.said);
    assert.equal(said[said.length - 1], 'Uw RustDesk-ID is gewijzigd. Uw RustDesk-ID is 1, 9 8 7, 6 5 4, 3 2 1. Het nieuwe ID staat op uw klembord.');
    // Changed again after the last poll: the address is asked for right before it opens.
    const lastURL = continueURL.replace('123456789', '1555666777');
    await page.clock.runFor(4000);  // 5700 ms: past the last poll before the page opens
    await setStatus(page, { id: '1555666777', continue: lastURL });
    await page.clock.runFor(300);
    await settle(page);
    assert.deepEqual((await calls(page, 'zqOpen')).map((c) => c.args[0]), [lastURL]);
    await closePage(page);
  });

  test('a click at 2 s opens at once; the countdown then opens nothing', async () => {
    const page = await openPage({ step: 'ready', id: '123456789', continue: continueURL });
    await page.clock.runFor(2000);
    await page.click('#go');
    await settle(page);
    await page.clock.runFor(400);
    await settle(page);
    await page.clock.runFor(6000);
    await settle(page);
    assert.deepEqual((await calls(page, 'zqOpen')).map((c) => [c.args, c.at - start.getTime()]), [[[continueURL], 2000]]);
    assert.deepEqual((await calls(page, 'zqClose')).map((c) => c.at - start.getTime()), [2400]);
    await closePage(page);
  });

  test('two quick clicks open one page; a rejected zqOpen still closes', async () => {
    const page = await openPage({ step: 'ready', id: '123456789', continue: continueURL });
    await page.evaluate(() => { window.__bridge.rejectOpen = true; });
    await page.click('#go');
    await page.click('#go');
    await settle(page);
    await page.clock.runFor(400);
    await settle(page);
    assert.equal((await calls(page, 'zqOpen')).length, 1);
    assert.equal((await calls(page, 'zqClose')).length, 1);
    assert.equal(new URL(page.url()).protocol, 'file:');
    await closePage(page);
  });

  // Whoever reads or steers by keyboard stops the countdown; the link still goes on.
  const bar = (page) => page.evaluate(() => {
    const b = document.getElementById('bar');
    const fill = b.firstElementChild;
    return { now: b.getAttribute('aria-valuenow'), text: b.getAttribute('aria-valuetext'),
      stopped: b.classList.contains('stopped'), transition: fill.style.transition,
      moving: fill.getAnimations().length, hint: document.getElementById('barHint').textContent };
  });
  const stoppers = [
    // how, what stops it, when
    ['a key press', (page) => page.keyboard.press('Shift'), 2500],
    ['focus moving', (page) => page.focus('#go'), 2500],
    // Before the bar's first frame, which would start its transition.
    ['an early key press', (page) => page.keyboard.press('a'), 0],
  ];
  for (const [how, stop, at] of stoppers) {
    test(`${how} stops the countdown, told once; the link opens the page once`, async () => {
      const page = await openPage({ step: 'ready', id: '123456789', continue: continueURL });
      await page.clock.runFor(at);
      await stop(page);
      await settle(page);
      const told = `Gestopt. Dit venster blijft open tot u kiest voor ${await text(page, 'go')}.`;
      const stopped = {
        now: String(Math.floor(at / 1000)), text: 'Gestopt', stopped: true, transition: 'none', moving: 0, hint: told,
      };
      assert.deepEqual(await bar(page), stopped);
      await screenshot(page, `ready-stopped-by-${how.replace(/ /g, '-')}`);
      assert.deepEqual(await axeViolations(page), []);
      // More keys and moves later: nothing new, nothing opens.
      await page.keyboard.press('Tab');
      await page.keyboard.press('Shift+Tab');
      await runUntil(page, start.getTime() + 20000);
      assert.deepEqual(await bar(page), stopped);
      assert.deepEqual(await calls(page, 'zqOpen'), []);
      assert.deepEqual(await calls(page, 'zqClose'), []);
      assert.deepEqual((await said(page)).filter((line) => line.startsWith('Gestopt')), [told]);
      await page.click('#go');
      await page.click('#go');
      await settle(page);
      await page.clock.runFor(400);
      await settle(page);
      assert.deepEqual((await calls(page, 'zqOpen')).map((c) => [c.args, c.at - start.getTime()]), [[[continueURL], 20000]]);
      assert.equal((await calls(page, 'zqClose')).length, 1);
      await closePage(page);
    });
  }

  test('without keyboard use the countdown runs as before', async () => {
    const page = await openPage({ step: 'ready', id: '123456789', continue: continueURL });
    // A mouse that moves, and clicks on text beside the link.
    await page.mouse.move(100, 100);
    await page.mouse.move(300, 400);
    await page.click('#id');
    await page.clock.runFor(5000);
    // The transition runs on real time, which the fake clock does not move.
    const running = await bar(page);
    delete running.moving;
    assert.deepEqual(running, {
      now: '5', text: 'Nog 1 seconde', stopped: false, transition: 'width 6s linear',
      hint: 'Uw browser opent zo de supportpagina; dit venster sluit dan vanzelf.',
    });
    await page.clock.runFor(1000);
    await settle(page);
    assert.deepEqual((await calls(page, 'zqOpen')).map((c) => c.at - start.getTime()), [6000]);
    assert.equal((await said(page)).filter((line) => line.startsWith('Gestopt')).length, 0);
    await closePage(page);
  });

  test('the Mac notice shows only for os "mac"', async () => {
    for (const [os, shown] of [['mac', true], ['windows', false], ['linux', false]]) {
      const page = await openPage({ step: 'ready', id: '123456789', continue: continueURL, os });
      const visible = await page.evaluate(() => !document.querySelector('.mac-only').classList.contains('hidden'));
      assert.equal(visible, shown, os);
      assert.equal(await page.locator('.mac-only').isVisible(), shown, os);
      await closePage(page);
    }
  });
});

describe('screenshots', () => {
  const views = [
    ['busy', { step: 'configuring' }],
    ['ready', { step: 'ready', id: '123456789', continue: continueURL }],
    ['paired', { step: 'paired', id: '123456789', remote: 'connected' }],
    ['paired-done', { step: 'paired', id: '123456789', remote: 'completed' }],
    ['paired-closed', { step: 'paired', id: '123456789', remote: 'completed', closed: '1' }],
    ['installed', { step: 'installed' }],
    ['failed', { step: 'error', error: 'RustDesk downloaden mislukt; controleer je internetverbinding', manual: manualURL }],
    ['ready-server-unreachable', { step: 'ready', id: '123456789', continue: continueURL, server: 'unreachable' }],
    ['paired-server-wrong-key', { step: 'paired', id: '123456789', remote: 'ready', server: 'wrong_key' }],
  ];
  for (const dark of [false, true]) {
    test(`every view, ${dark ? 'dark' : 'light'}: no accessibility violation`, async () => {
      for (const [name, status] of views) {
        const page = await openPage(status, { dark });
        await page.clock.runFor(100);
        if (name === 'failed') {
          await page.keyboard.type('1234');
          await page.keyboard.press('Enter');
          await settle(page);
        }
        // The house fonts come with the page.
        assert.equal(await page.evaluate(() => document.fonts.check('800 30px Overpass') &&
          document.fonts.check('300 16px Poppins') && document.fonts.check('500 16px Poppins')), true);
        const background = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
        assert.equal(background, dark ? 'rgb(23, 23, 23)' : 'rgb(244, 244, 246)');
        await screenshot(page, `${name}-${dark ? 'dark' : 'light'}`);
        assert.deepEqual(await axeViolations(page), [], name);
        await closePage(page);
      }
    });
  }
});


describe('server check', () => {
  const notices = (page) => page.evaluate(() => [...document.querySelectorAll('.server-notice')]
    .filter((el) => !el.classList.contains('hidden') && el.closest('section:not(.hidden)'))
    .map((el) => el.textContent));

  test('a check still running: its warning is shown once it is known, and told once', async () => {
    const page = await openPage({ step: 'ready', id: '123456789', continue: continueURL, server: 'checking' });
    await nextPoll(page);
    assert.deepEqual(await notices(page), []);
    const before = (await calls(page, 'zqStatus')).length;
    await setStatus(page, { server: 'unreachable' });
    await nextPoll(page);
    const warning = await notices(page);
    assert.equal(warning.length, 1);
    assert.match(warning[0], /^Let op: deze computer kan onze server/);
    assert.match(warning[0], /ander netwerk/);
    await page.clock.runFor(2000);
    await settle(page);
    // The ready view goes on asking (a changed ID must reach the page it
    // opens), but the warning is said once.
    assert.ok((await calls(page, 'zqStatus')).length > before);
    const said = await page.evaluate(() => window.__bridge.said.filter((t) => t.startsWith('Let op')));
    assert.equal(said.length, 1);
    await closePage(page);
  });

  test('a wrong key tells only that a setting must be fixed; a passed check shows nothing', async () => {
    const page = await openPage({ step: 'paired', id: '123456789', remote: 'ready', server: 'wrong_key' });
    await nextPoll(page);
    const warning = await notices(page);
    assert.equal(warning.length, 1);
    assert.match(warning[0], /instelling niet goed/);
    assert.doesNotMatch(warning[0], /sleutel|netwerk/);
    await closePage(page);
    const passed = await openPage({ step: 'ready', id: '123456789', continue: continueURL, server: 'ok' });
    await nextPoll(passed);
    assert.deepEqual(await notices(passed), []);
    await closePage(passed);
  });
});

const steps = ['RustDesk ophalen', 'Koppelen aan de beveiligde server van Zelquist', 'RustDesk openen', 'Uw ID opzoeken'];

describe('announcements', () => {
  // Status changes, each followed by one poll, and what the live region adds.
  test('each change is told once, the ID in groups; an unchanged status adds nothing', async () => {
    const page = await openPage();
    const table = [
      [{}, []],
      [{ step: 'downloading' }, [`${steps[0]}: bezig.`]],
      [{ step: 'downloading' }, []],
      [{ step: 'configuring' }, [`${steps[0]}: klaar. ${steps[1]}: bezig.`]],
      // A step that went by between two polls is told as finished.
      [{ step: 'waiting_id' }, [`${steps[1]}: klaar. ${steps[2]}: klaar. ${steps[3]}: bezig.`]],
      [{ step: 'pairing', id: '123456789' },
        ['Wij geven uw ID door… Een ogenblik. Uw RustDesk-ID is 1 2 3, 4 5 6, 7 8 9.']],
      [{ step: 'paired', remote: '' },
        ['Wij komen eraan. Uw verzoek is binnen. Houd dit venster open; wij maken zo verbinding.']],
      [{ remote: 'ready' }, []],
      [{ remote: 'connected' }, ['Wij maken nu verbinding. Klik in RustDesk op Toestaan zodra de vraag verschijnt.']],
      [{ remote: 'connected' }, []],
      [{ remote: 'completed' }, ['Klaar. U kunt ZQ Support sluiten. Bedankt!']],
      [{ remote: 'completed' }, []],
    ];
    let before = 0;
    for (const [patch, expected] of table) {
      await setStatus(page, patch);
      await nextPoll(page);
      const all = await said(page);
      assert.deepEqual(all.slice(before), expected, JSON.stringify(patch));
      before = all.length;
    }
    await closePage(page);
  });

  test('an error, typed IDs and a later rejection', async () => {
    const lead = 'Bijna klaar. RustDesk downloaden mislukt; controleer je internetverbinding. ' +
      'Staat RustDesk toch open? Neem dan het ID hieronder over.';
    const wrong = 'Dit lijkt geen RustDesk-ID. Het bestaat uit 6 tot 10 cijfers.';
    const page = await openPage({ step: 'error', error: 'RustDesk downloaden mislukt; controleer je internetverbinding' });
    // Told after the move into the field, so that the move does not cut it off.
    assert.deepEqual(await said(page), []);
    await page.clock.runFor(50);
    assert.deepEqual(await said(page), [lead]);
    assert.equal(await focused(page), 'manualId');
    await nextPoll(page);
    await nextPoll(page);
    assert.deepEqual(await said(page), [lead]);

    // Each wrong attempt is answered, also the same one twice.
    await page.keyboard.type('1234');
    await page.keyboard.press('Enter');
    await settle(page);
    await page.keyboard.press('Enter');
    await settle(page);
    assert.deepEqual(await said(page), [lead, wrong, wrong]);
    await page.fill('#manualId', '1234567890');
    await page.keyboard.press('Enter');
    await settle(page);
    assert.deepEqual(await said(page), [lead, wrong, wrong]);

    await setStatus(page, { step: 'pairing', id: '1234567890' });
    await nextPoll(page);
    await setStatus(page, { step: 'error', error: 'Het platform herkent dit ID niet. Neem het ID uit RustDesk over' });
    await nextPoll(page);
    await nextPoll(page);
    assert.deepEqual((await said(page)).slice(3), [
      'Wij geven uw ID door… Een ogenblik. Uw RustDesk-ID is 1, 2 3 4, 5 6 7, 8 9 0.',
      lead,
    ]);
    await closePage(page);
  });

  test('the ready view tells the ID and the countdown once; the bar tells the seconds left', async () => {
    const page = await openPage({ step: 'waiting_id' });
    await setStatus(page, { step: 'ready', id: '12345678', continue: continueURL });
    await nextPoll(page);
    const bar = () => page.evaluate(() => {
      const b = document.getElementById('bar');
      return [b.getAttribute('role'), b.getAttribute('aria-valuenow'), b.getAttribute('aria-valuetext')];
    });
    assert.deepEqual(await bar(), ['progressbar', '0', 'Nog 6 seconden']);
    await page.clock.runFor(2000);
    assert.deepEqual(await bar(), ['progressbar', '2', 'Nog 4 seconden']);
    await page.clock.runFor(3000);
    assert.deepEqual(await bar(), ['progressbar', '5', 'Nog 1 seconde']);
    assert.deepEqual(await said(page), [
      `${steps[0]}: klaar. ${steps[1]}: klaar. ${steps[2]}: klaar. ${steps[3]}: bezig.`,
      'Klaar voor hulp op afstand. Uw RustDesk-ID is 1 2, 3 4 5, 6 7 8. Het staat al op uw klembord. ' +
        'Over 6 seconden opent uw browser de supportpagina; dit venster sluit dan vanzelf.',
    ]);
    await closePage(page);
  });
});

describe('structure', () => {
  // What a screen reader finds in each view, in reading order (extract).
  const views = [
    ['busy', { step: 'configuring' }, [
      'heading: We maken uw computer klaar [level 1]',
      'list:',
      'listitem:', `StaticText: ${steps[0]}`, 'StaticText: : klaar',
      'listitem:', `StaticText: ${steps[1]}`, 'StaticText: : bezig',
      'listitem:', `StaticText: ${steps[2]}`, 'StaticText: : nog niet',
      'listitem:', `StaticText: ${steps[3]}`, 'StaticText: : nog niet',
    ]],
    ['ready', { step: 'ready', id: '123456789', continue: continueURL }, [
      'heading: Klaar voor hulp op afstand [level 1]',
      'term: Uw RustDesk-ID', 'definition:', 'StaticText: 1 2 3, 4 5 6, 7 8 9',
      /^link: Verder op \S+$/,
      'progressbar: Tijd tot de supportpagina opent',
    ]],
    ['paired', { step: 'paired', id: '1234567890', remote: 'completed' }, [
      'heading: Klaar [level 1]',
      'StaticText: U kunt ZQ Support sluiten. Bedankt!',
      'term: Uw RustDesk-ID', 'definition:', 'StaticText: 1, 2 3 4, 5 6 7, 8 9 0',
      'button: ZQ Support sluiten',
    ]],
    ['installed', { step: 'installed' }, [
      'heading: RustDesk staat al op uw computer [level 1]',
      'StaticText: Wat nu?',
      'button: ZQ Support sluiten',
    ]],
    ['failed', { step: 'error', manual: manualURL }, [
      'heading: Bijna klaar [level 1]',
      'textbox: Uw RustDesk-ID (Dit lijkt geen RustDesk-ID. Het bestaat uit 6 tot 10 cijfers. ' +
        'Dit staat in het RustDesk-venster onder ID, bijvoorbeeld 123 456 789.) [invalid]',
      'button: Verder met dit ID',
      'link: onze supportpagina',
    ]],
  ];

  test('one heading per view, states in words, labels tied to what they name', async () => {
    for (const [name, status, expected] of views) {
      const page = await openPage(status);
      if (name === 'failed') {
        await page.clock.runFor(50);
        await page.keyboard.type('1234');
        await page.keyboard.press('Enter');
        await settle(page);
      }
      const lines = await readOut(page);
      assert.equal(lines.filter((l) => l.startsWith('heading:')).length, 1, `${name}\n${lines.join('\n')}`);
      assertInOrder(lines, expected, name);
      // The ID is read in groups, not as the shown digits: those stay out of the tree.
      assert.ok(!lines.some((l) => /\d{3} \d{3}/.test(l) && !l.includes('bijvoorbeeld')), name);
      await closePage(page);
    }
  });

  test('the field is described by its hint, and by the error only while it shows', async () => {
    const page = await openPage({ step: 'error' });
    await page.clock.runFor(50);
    const field = async () => (await readOut(page)).find((l) => l.startsWith('textbox:'));
    const hint = 'Dit staat in het RustDesk-venster onder ID, bijvoorbeeld 123 456 789.';
    assert.equal(await field(), `textbox: Uw RustDesk-ID (${hint})`);
    await page.keyboard.type('12');
    await page.keyboard.press('Enter');
    await settle(page);
    assert.match(await field(), /^textbox: Uw RustDesk-ID \(Dit lijkt geen RustDesk-ID\..*\) \[invalid\]$/);
    await page.fill('#manualId', '123456');
    await page.keyboard.press('Enter');
    await settle(page);
    assert.equal(await field(), `textbox: Uw RustDesk-ID (${hint})`);
    await closePage(page);
  });
});

describe('keyboard only', () => {
  const schemes = [['light', {}], ['dark', { dark: true }], ['forced', { forcedColors: 'active' }]];

  // The focused element draws a ring that stands out from what lies behind it.
  async function assertRing(page, id, scheme) {
    assert.equal(await focused(page), id, scheme);
    const ring = await page.evaluate(() => {
      const el = document.activeElement;
      const style = getComputedStyle(el);
      let behind = el.parentElement;
      while (behind && rgbaAlpha(getComputedStyle(behind).backgroundColor) === 0) behind = behind.parentElement;
      function rgbaAlpha(css) { const m = css.match(/[\d.]+/g); return m.length > 3 ? Number(m[3]) : 1; }
      return { style: style.outlineStyle, width: parseFloat(style.outlineWidth), color: style.outlineColor,
        behind: getComputedStyle(behind ?? document.documentElement).backgroundColor };
    });
    assert.notEqual(ring.style, 'none', `${scheme} ${id}`);
    assert.ok(ring.width >= 2, `${scheme} ${id}: ${ring.width}px`);
    assert.ok(contrast(ring.color, ring.behind) >= 3, `${scheme} ${id}: ${ring.color} on ${ring.behind}`);
  }

  for (const [scheme, options] of schemes) {
    test(`failed, a typed ID, paired, closed (${scheme})`, async () => {
      const page = await openPage({ step: 'error', manual: manualURL }, options);
      await page.clock.runFor(50);
      await assertRing(page, 'manualId', scheme);
      await page.keyboard.type('1234');
      await page.keyboard.press('Enter');
      await settle(page);
      assert.equal(await hidden(page, 'manualErr'), false);
      // Escape empties the field and takes the error line away.
      await page.keyboard.press('Escape');
      assert.equal(await page.inputValue('#manualId'), '');
      assert.equal(await hidden(page, 'manualErr'), true);
      await page.keyboard.type('123 456 789');
      await page.keyboard.press('Tab');
      await assertRing(page, 'manualGo', scheme);
      await page.keyboard.press('Enter');
      await settle(page);
      assert.deepEqual((await calls(page, 'zqManualID')).map((c) => c.args), [['1234'], ['123 456 789']]);
      await page.keyboard.press('Tab');
      await assertRing(page, 'manual', scheme);
      if (scheme === 'forced') await screenshot(page, 'failed-focus-forced');

      // The focused link's view goes away: focus moves to the new heading.
      await setStatus(page, { step: 'pairing', id: '123456789' });
      await nextPoll(page);
      assert.equal(await focused(page), 'pTitle');
      await page.keyboard.press('Escape');
      await setStatus(page, { step: 'paired', remote: 'completed' });
      await nextPoll(page);
      assert.deepEqual(await calls(page, 'zqClose'), [], 'Escape closes nothing while the request runs');
      await page.keyboard.press('Tab');
      await assertRing(page, 'pClose', scheme);
      await screenshot(page, `paired-focus-${scheme}`);
      await page.keyboard.press('Enter');
      await settle(page);
      await page.keyboard.press('Escape');
      await settle(page);
      assert.equal((await calls(page, 'zqClose')).length, 2);
      await closePage(page);
    });

    test(`ready: Tab and Enter open the support page (${scheme})`, async () => {
      const page = await openPage({ step: 'ready', id: '123456789', continue: continueURL }, options);
      await page.clock.runFor(1000);
      await page.keyboard.press('Tab');
      await assertRing(page, 'go', scheme);
      await screenshot(page, `ready-focus-${scheme}`);
      await page.keyboard.press('Enter');
      await settle(page);
      assert.deepEqual((await calls(page, 'zqOpen')).map((c) => [c.args, c.at - start.getTime()]), [[[continueURL], 1000]]);
      await closePage(page);
    });
  }
});

const everyView = [
  ['busy', { step: 'configuring' }],
  ['ready', { step: 'ready', id: '123456789', continue: continueURL }],
  ['paired', { step: 'paired', id: '123456789', remote: 'connected' }],
  ['paired-done', { step: 'paired', id: '1234567890', remote: 'completed', closed: '1' }],
  ['installed', { step: 'installed' }],
  ['failed', { step: 'error', error: 'RustDesk downloaden mislukt; controleer je internetverbinding', manual: manualURL }],
];

async function fillFailed(page, name) {
  if (name !== 'failed') return;
  await page.clock.runFor(50);
  await page.keyboard.type('1234');
  await page.keyboard.press('Enter');
  await settle(page);
}

describe('reduced motion', () => {
  const turning = (page, selector) => page.evaluate((sel) =>
    getComputedStyle(document.querySelector(sel)).animationName !== 'none', selector);
  const filled = (page) => page.evaluate(() => {
    const fill = document.querySelector('#bar > span');
    return [fill.getBoundingClientRect().width / fill.parentElement.getBoundingClientRect().width,
      fill.getAnimations().length];
  });

  test('the ring turns and the bar slides only without the preference', async () => {
    for (const [reducedMotion, moves] of [['no-preference', true], ['reduce', false]]) {
      const busy = await openPage({ step: 'downloading' }, { reducedMotion });
      assert.equal(await turning(busy, '.now .ic'), moves, reducedMotion);
      await closePage(busy);
      const paired = await openPage({ step: 'paired', id: '123456789', remote: 'connected' }, { reducedMotion });
      assert.equal(await turning(paired, '#pIcon'), moves, reducedMotion);
      await closePage(paired);
    }
    const page = await openPage({ step: 'ready', id: '123456789', continue: continueURL });
    await page.clock.runFor(100);
    assert.equal((await filled(page))[1], 1, 'one transition runs');
    await closePage(page);
  });

  test('with reduced motion the bar fills in whole seconds and the countdown still opens at 6 s', async () => {
    const page = await openPage({ step: 'ready', id: '123456789', continue: continueURL }, { reducedMotion: 'reduce' });
    const seen = [];
    for (const ms of [0, 999, 1, 2000, 2999]) {
      await page.clock.runFor(ms);
      const [share, animations] = await filled(page);
      assert.equal(animations, 0);
      seen.push(Math.round(share * 6 * 100) / 100);
    }
    assert.deepEqual(seen, [0, 0, 1, 3, 5]);
    await screenshot(page, 'ready-reduced-motion-at-5s');
    await page.clock.runFor(1);
    await settle(page);
    assert.deepEqual((await calls(page, 'zqOpen')).map((c) => c.at - start.getTime()), [6000]);
    await closePage(page);
  });

  test('screenshots of every view', async () => {
    for (const [name, status] of everyView) {
      const page = await openPage(status, { reducedMotion: 'reduce' });
      await page.clock.runFor(100);
      await fillFailed(page, name);
      await screenshot(page, `${name}-reduced-motion`);
      await closePage(page);
    }
  });
});

describe('forced colours', () => {
  // Marks, borders and the progress keep a colour of their own on the
  // theme's background.
  const shapes = {
    busy: [['.done .ic', 'backgroundColor'], ['.now .ic', 'borderRightColor'],
      ['[data-s="launching"] .ic', 'borderTopColor'], ['.card', 'borderTopColor']],
    ready: [['#bar', 'borderTopColor'], ['#bar > span', 'backgroundColor'], ['#go', 'borderTopColor'],
      ['#ready .notice', 'borderTopColor']],
    paired: [['#pIcon', 'borderRightColor'], ['#pNotice', 'borderTopColor']],
    'paired-done': [['#pIcon', 'backgroundColor'], ['#pClose', 'borderTopColor']],
    installed: [['#iClose', 'borderTopColor']],
    failed: [['#manualId', 'borderTopColor'], ['#manualGo', 'borderTopColor']],
  };

  test('every view keeps its marks, borders and progress; screenshots', async () => {
    for (const [name, status] of everyView) {
      const page = await openPage(status, { forcedColors: 'active' });
      assert.equal(await page.evaluate(() => matchMedia('(forced-colors: active)').matches), true);
      await page.clock.runFor(3000);
      await fillFailed(page, name);
      for (const [selector, property] of shapes[name]) {
        const [color, behind] = await page.evaluate(([sel, prop]) => [
          getComputedStyle(document.querySelector(sel))[prop], getComputedStyle(document.body).backgroundColor,
        ], [selector, property]);
        assert.ok(rgba(color).a > 0 && contrast(color, behind) >= 3, `${name} ${selector} ${property}: ${color} on ${behind}`);
      }
      if (name === 'busy') {
        // The current step is the open ring; the waiting one is closed.
        const tops = await page.evaluate(() => ['.now .ic', '[data-s="launching"] .ic']
          .map((sel) => getComputedStyle(document.querySelector(sel)).borderTopColor));
        assert.deepEqual(tops.map((c) => rgba(c).a), [0, 1]);
      }
      await screenshot(page, `${name}-forced-colors`);
      await closePage(page);
    }
  });
});

describe('text at 200 %', () => {
  // Larger text in the fixed window, and the same page zoomed (half the CSS
  // pixels): every view may scroll down but nothing sticks out or is cut off.
  const sizes = [
    ['text-200', { textSize: 32 }, 60],
    ['zoom-200', { viewport: { width: 300, height: 360 } }, 30],
  ];
  test('every view fits the width and cuts nothing off', async () => {
    for (const [size, options, heading] of sizes) {
      for (const [name, status] of everyView) {
        const page = await openPage(status, options);
        await page.clock.runFor(100);
        await fillFailed(page, name);
        const report = await page.evaluate(() => {
          const width = document.documentElement.clientWidth;
          const out = [];
          if (document.documentElement.scrollWidth > width) out.push(`page ${document.documentElement.scrollWidth} > ${width}`);
          for (const el of document.querySelectorAll('main *')) {
            if (!el.getClientRects().length || el.closest('.sr') || el.tagName === 'INPUT') continue;
            const r = el.getBoundingClientRect();
            if (r.left < -0.5 || r.right > width + 0.5) out.push(`${el.tagName}#${el.id}.${el.className} ${r.left}..${r.right}`);
            const style = getComputedStyle(el);
            if (style.overflowX !== 'visible' && el.scrollWidth > el.clientWidth + 1) out.push(`${el.tagName}.${el.className} cut`);
          }
          return { out, heading: parseFloat(getComputedStyle(document.querySelector('main section:not(.hidden) h1')).fontSize) };
        });
        assert.equal(report.heading, heading, `${size} ${name}`);
        assert.deepEqual(report.out, [], `${size} ${name}`);
        await screenshot(page, `${name}-${size}`, { fullPage: true });
        await closePage(page);
      }
    }
  });
});
