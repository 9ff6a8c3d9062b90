// A technician's round with the real zq-desk and the real Linux program: log
// in, make a request, the program (named with its code, with the fake RustDesk)
// registers, the ID and the pre-flight appear on the open queue without a
// reload; take it, connect (the link's URL, nothing opened), mark connected,
// complete; after each step the program's log shows what it now tells the
// customer. Every view light and dark through axe-core, a screenshot per phase
// in build/artifacts.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { axeViolations, holdOutsideLinks, launchChromium, root } from '../page/chromium.mjs';
import {
  cannotRun, capture, customerCopy, findWindow, killProcessesUnder, sleep, startDesk, startInNamespace, waitFor,
} from '../e2e/linux_run.mjs';

const build = process.env.ZQ_BUILD_DIR ?? path.join(root, 'build/test-linux');
const desk = process.env.ZQ_DESK ?? path.join(build, 'desk/zq-desk');
const program = path.join(build, 'zq-support');
const fakeRustDesk = path.join(build, 'tools/fake-rustdesk/rustdesk');
const certDir = process.env.ZQ_TESTCA ?? path.join(root, 'build/testca');
// The test build of the program asks this port on localhost.
const port = Number(process.env.ZQ_TEST_PORT ?? 47443);
const origin = `https://localhost:${port}`;
const artifacts = process.env.ZQ_ARTIFACTS ?? path.join(root, 'build/artifacts');
// The program follows the request only while its window is open.
const skip = cannotRun([desk, program, fakeRustDesk, path.join(certDir, 'ca.pem')])
  || (!process.env.DISPLAY && 'needs a display (the layer gives it Xvfb)');

const password = 'een lang wachtwoord voor de test';

let site;
let browser;
let dir;
let customer;

before(async () => {
  if (skip) return;
  mkdirSync(artifacts, { recursive: true });
  site = await startDesk({ binary: desk, port, certDir, download: fakeRustDesk });
  site.addUser('anna', 'admin', 'Anna de Vries', password);
  browser = await launchChromium();
  dir = mkdtempSync(path.join(tmpdir(), 'zq-walk-'));
});

after(async () => {
  await browser?.close();
  if (customer?.exitCode === null) customer.kill('SIGKILL');
  if (dir) {
    killProcessesUnder(dir);
    rmSync(dir, { recursive: true, force: true });
  }
  site?.child.kill('SIGTERM');
  if (site) rmSync(site.dir, { recursive: true, force: true });
});

// The program's window beside the queue: its page polls every 700 ms, so it
// gets a moment to draw the new state.
async function windowShot(name) {
  await sleep(1500);
  const id = await waitFor('the program\'s window', findWindow);
  await waitFor('the window painted', () => capture(id, path.join(artifacts, `desk-walk-${name}-window.png`)));
}

// A photo of the page as it stands, light and dark, each through axe-core.
async function phase(page, name) {
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    await page.evaluate(() => document.fonts.ready);
    await page.screenshot({ path: path.join(artifacts, `desk-walk-${name}-${scheme}.png`), fullPage: true });
    assert.deepEqual(await axeViolations(page), [], `${name} (${scheme})`);
  }
  await page.emulateMedia({ colorScheme: 'light' });
}

async function logIn(page) {
  await page.fill('#name', 'anna');
  await page.fill('#password', password);
  await page.click('button[type=submit]');
  await page.waitForURL(`${origin}/desk/`);
  await page.waitForSelector('#who:not(:empty)');
}

describe('a technician\'s round with the real site and the real program', () => {
  test('log in, request, register, take, connect, connected, completed', { skip, timeout: 240000 }, async () => {
    const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 860 } });
    const page = await context.newPage();
    const complaints = [];
    page.on('console', (m) => { if (m.type() === 'error') complaints.push(`${m.text()} (${m.location().url})`); });
    page.on('pageerror', (e) => complaints.push(e.message));
    page.on('request', (r) => { if (!r.url().startsWith(origin)) complaints.push(`elsewhere: ${r.url()}`); });
    try {
      // Verbinden is a plain link to RustDesk: held back so nothing opens.
      await holdOutsideLinks(page);
      // Without a session the queue sends to the login.
      await page.goto(`${origin}/desk/`);
      assert.equal(page.url(), `${origin}/desk/login`);
      await phase(page, 'login');
      await logIn(page);

      await page.click('#new-request');
      await page.fill('#customer', 'Jansen, ticket 4711');
      await page.fill('#note', 'Printer doet het niet');
      await page.click('#new-form button[type=submit]');
      await page.waitForSelector('#made-code:not(:empty)');
      const code = await page.textContent('#made-code');
      assert.equal(await page.textContent('#made-link'), `${origin}/d/${code}`);
      await phase(page, 'new-request');
      await page.click('#new-made [data-close]');
      const row = page.locator('#rows tr', { hasText: code });
      await row.getByRole('cell', { name: 'Wacht op de klant' }).waitFor();
      await phase(page, 'queue-waiting');

      // The customer starts the copy named with the code; the queue stays open.
      const copy = customerCopy(dir, program, code);
      const env = { ...process.env, ...copy.env, FAKE_RUSTDESK_DELAY_MS: '300' };
      customer = startInNamespace(copy.exe, env, 'ignore');
      const exited = new Promise((resolve) => customer.on('exit', resolve));
      const log = () => (existsSync(copy.logFile) ? readFileSync(copy.logFile, 'utf8') : '');
      const logShows = (pattern) => waitFor(`the program's log: ${pattern}`, () => pattern.test(log()))
        .catch((e) => { throw new Error(`${e.message}\n--- log:\n${log()}`); });
      const loads = [];
      page.on('framenavigated', (f) => { if (f === page.mainFrame()) loads.push(f.url()); });

      await row.locator('.rid').filter({ hasText: /^\d{3} \d{3} \d{3}/ }).waitFor({ timeout: 45000 });
      const id = (await row.locator('.rid').textContent()).replace(/ /g, '');
      await row.locator('.checks li').first().waitFor({ timeout: 45000 });
      assert.ok((await row.locator('.checks li').allTextContents()).every((t) => /\p{L}/u.test(t)),
        'findings in words');
      await logShows(/koppelen gelukt/);
      assert.deepEqual(loads, [], 'no reload');
      await phase(page, 'queue-id');
      await windowShot('queue-id');

      await row.getByRole('button', { name: 'Overnemen' }).click();
      await row.getByRole('cell', { name: 'Anna de Vries' }).waitFor();
      await row.getByRole('link', { name: 'Verbinden' }).click();
      assert.equal(await page.evaluate(() => window.opened), `rustdesk://connection/new/${id}`);

      await row.getByRole('button', { name: 'Verbonden' }).click();
      await row.getByRole('cell', { name: 'Verbonden', exact: true }).waitFor();
      await logShows(/status: connected/);
      await phase(page, 'queue-connected');
      await windowShot('queue-connected');

      const record = await context.newPage();
      await record.goto(`${origin}/desk/requests/${code}`);
      await record.waitForSelector('#audit tr >> nth=3');
      const actions = await record.locator('#audit tr').allTextContents();
      assert.ok(actions.some((a) => a.includes('anna')), actions.join('\n'));
      await phase(record, 'request');

      await row.getByRole('button', { name: 'Afgerond' }).click();
      await row.waitFor({ state: 'detached' });
      await logShows(/status: completed, stoppen met volgen/);
      await phase(page, 'queue-completed');
      await windowShot('queue-completed');
      await record.waitForSelector('#facts >> text=Afgerond');
      await record.close();

      customer.kill('SIGTERM');
      await exited;
      assert.deepEqual(complaints, []);
    } finally {
      await context.close();
    }
  });

  test('markup typed as a customer\'s name comes back as text from the real site', { skip }, async () => {
    const context = await browser.newContext({ ignoreHTTPSErrors: true });
    const page = await context.newPage();
    try {
      await page.goto(`${origin}/desk/login`);
      await logIn(page);
      const evil = '<img src=x onerror="window.pwned=1">';
      await page.click('#new-request');
      await page.fill('#customer', evil);
      await page.click('#new-form button[type=submit]');
      await page.waitForSelector('#made-code:not(:empty)');
      const code = await page.textContent('#made-code');
      await page.click('#new-made [data-close]');
      const row = page.locator('#rows tr', { hasText: code });
      assert.equal(await row.locator('td.customer > span').textContent(), evil);
      await page.goto(`${origin}/desk/requests/${code}`);
      await page.waitForSelector('#facts dd');
      assert.match(await page.textContent('#facts'), /<img src=x onerror/);
      assert.equal(await page.locator('img[src=x]').count(), 0);
      assert.equal(await page.evaluate(() => window.pwned), undefined);
    } finally {
      await context.close();
    }
  });
});
