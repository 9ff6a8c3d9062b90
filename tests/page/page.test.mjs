// The status page as the window shows it (the composed page from zq-page), in
// Chromium, with a scripted bridge and a fake clock.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { chromium } from 'playwright-core';

const root = path.resolve(import.meta.dirname, '../..');
const pageTool = process.env.ZQ_PAGE_TOOL ?? path.join(root, 'build/test-linux/zq-page');
const artifacts = process.env.ZQ_ARTIFACTS ?? path.join(root, 'build/artifacts');
const browserPath = process.env.ZQ_CHROMIUM ?? '/usr/bin/chromium';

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
  browser = await chromium.launch({
    executablePath: browserPath,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
});

after(async () => {
  await browser?.close();
});

// The program's side of the bridge, scripted. Every call is recorded with the
// page's (fake) time; window.__bridge steers the answers.
function scriptedBridge({ status, flags }) {
  const b = {
    status: { step: 'starting', id: '', error: '', continue: '', manual: '', os: 'windows', remote: '', ...status },
    calls: [],
    rejectStatus: false,
    rejectOpen: false,
    rejectLogPath: false,
    ...flags,
  };
  window.__bridge = b;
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

async function openPage(status = {}, { dark = false, flags = {} } = {}) {
  const context = await browser.newContext({
    viewport: { width: 600, height: 720 },
    colorScheme: dark ? 'dark' : 'light',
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

async function calls(page, name) {
  const all = await page.evaluate(() => window.__bridge.calls);
  return name ? all.filter((c) => c.name === name) : all;
}

const visibleView = (page) => page.evaluate(() =>
  ['busy', 'ready', 'paired', 'failed'].filter((v) => !document.getElementById(v).classList.contains('hidden')));
const text = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);
const hidden = (page, id) => page.evaluate((i) => document.getElementById(i).classList.contains('hidden'), id);
const marks = (page) => page.evaluate(() =>
  [...document.querySelectorAll('#steps [data-s]')].map((r) => r.className));

async function closePage(page) {
  assert.deepEqual(page.errors, [], 'no script errors');
  assert.deepEqual(page.requests, [], 'no network requests');
  await page.context().close();
}

async function screenshot(page, name) {
  await page.screenshot({ path: path.join(artifacts, `page-${name}.png`) });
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
    await page.clock.runFor(2000);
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

describe('ready view', () => {
  test('counts down 6 s, opens the support page and closes 400 ms later', async () => {
    const page = await openPage({ step: 'ready', id: '123456789', continue: continueURL });
    assert.deepEqual(await visibleView(page), ['ready']);
    assert.equal(await text(page, 'id'), '123 456 789');
    assert.equal(await page.evaluate(() => document.getElementById('go').getAttribute('href')), continueURL);
    assert.match(await text(page, 'go'), /^Verder op \S+$/);
    await page.clock.runFor(100);
    assert.equal(await page.evaluate(() => document.querySelector('#bar > span').style.transition), 'width 6s linear');

    // Polling has ended; a change of address after the first showing is not followed.
    await setStatus(page, { continue: `${supportBase}/elders` });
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
    assert.equal((await calls(page, 'zqStatus')).length, 1);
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
    ['failed', { step: 'error', error: 'RustDesk downloaden mislukt; controleer je internetverbinding', manual: manualURL }],
  ];
  for (const dark of [false, true]) {
    test(`every view, ${dark ? 'dark' : 'light'}`, async () => {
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
        await closePage(page);
      }
    });
  }
});
