// zq-desk's customer pages in Chromium (Debian's): the support page with and
// without an ID, a refused form, the confirmation, a dead link; each in light
// and dark, checked by axe-core and photographed into build/artifacts. The
// site runs behind a stand-in proxy (plain HTTP on loopback), and the browser
// asks nothing of any other origin.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { axeViolations, launchChromium, root } from '../page/chromium.mjs';

const artifacts = process.env.ZQ_ARTIFACTS ?? path.join(root, 'build/artifacts');
const desk = process.env.ZQ_DESK ?? path.join(root, 'build/test-linux/desk/zq-desk');

let browser;
let server;
let origin;
let work;

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

async function listening(port) {
  for (let i = 0; i < 200; i++) {
    const ok = await new Promise((resolve) => {
      const c = net.connect(port, '127.0.0.1', () => { c.end(); resolve(true); });
      c.on('error', () => resolve(false));
    });
    if (ok) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error('zq-desk did not start');
}

before(async () => {
  work = mkdtempSync(path.join(tmpdir(), 'zq-desk-page-'));
  const port = await freePort();
  origin = `http://127.0.0.1:${port}`;
  const settings = path.join(work, 'zq-desk.conf');
  writeFileSync(settings, [
    `listen = 127.0.0.1:${port}`, 'public_url = https://support.test', 'trusted_proxy = 127.0.0.1',
    `database = ${work}/desk.sqlite`, `access_log = ${work}/access.log`, '',
  ].join('\n'));
  server = spawn('python3', [path.join(root, 'scripts/nsrun.py'), desk, '--settings', settings, 'serve'],
    { stdio: ['ignore', 'ignore', 'inherit'] });
  await listening(port);
  mkdirSync(artifacts, { recursive: true });
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  server?.kill('SIGTERM');
  rmSync(work, { recursive: true, force: true });
});


// Opens a view; every request the page makes must stay on the site, and no
// policy violation may show in the console.
async function view(dark, open) {
  const context = await browser.newContext({ colorScheme: dark ? 'dark' : 'light', viewport: { width: 720, height: 900 } });
  const page = await context.newPage();
  const elsewhere = [];
  const complaints = [];
  page.on('request', (r) => { if (!r.url().startsWith(origin)) elsewhere.push(r.url()); });
  // A refused form or a dead link is answered 422 or 404 on purpose: the
  // console's note about the page's own status is no complaint.
  page.on('console', (m) => {
    const own = m.text().startsWith('Failed to load resource') && m.location().url === page.url();
    if (m.type() === 'error' && !own) complaints.push(`${m.text()} (${m.location().url})`);
  });
  await open(page);
  await page.evaluate(() => document.fonts.ready);
  return { page, context, elsewhere, complaints };
}

const views = {
  'with-id': (page) => page.goto(`${origin}/support?bron=assistent&rustdesk_id=123456789#meekijken`),
  'without-id': (page) => page.goto(`${origin}/support?bron=assistent#meekijken`),
  'refused': async (page) => {
    await page.goto(`${origin}/support?bron=assistent#meekijken`);
    await page.fill('#rustdesk_id', '12');
    await page.fill('#klant', 'Jansen');
    await page.click('button[type=submit]');
    await page.waitForSelector('#probleem');
  },
  'sent': async (page) => {
    await page.goto(`${origin}/support?bron=assistent&rustdesk_id=1234567890#meekijken`);
    await page.fill('#klant', '<b>Jansen</b> & "zoon"');
    await page.click('button[type=submit]');
    await page.waitForSelector('text=Uw verzoek is binnen');
  },
  'dead-link': (page) => page.goto(`${origin}/d/ZZZZZZZ2`),
};

describe('support pages', () => {
  for (const [name, open] of Object.entries(views)) {
    for (const dark of [false, true]) {
      test(`${name} (${dark ? 'dark' : 'light'}): accessible, on the site only`, async () => {
        const { page, context, elsewhere, complaints } = await view(dark, open);
        try {
          await page.screenshot({ path: path.join(artifacts, `desk-${name}-${dark ? 'dark' : 'light'}.png`), fullPage: true });
          assert.deepEqual(await axeViolations(page), []);
          assert.deepEqual(elsewhere, []);
          assert.deepEqual(complaints, []);
        } finally {
          await context.close();
        }
      });
    }
  }

  test('the ID shows in groups and is read digit by digit', async () => {
    const { page, context } = await view(false, views['with-id']);
    try {
      assert.equal(await page.textContent('.id'), '123 456 789');
      assert.equal(await page.textContent('.id + .sr'), '1 2 3, 4 5 6, 7 8 9');
    } finally {
      await context.close();
    }
  });

  test('what the customer typed comes back as text', async () => {
    const { page, context } = await view(false, async (p) => {
      await p.goto(`${origin}/support?bron=assistent#meekijken`);
      await p.fill('#rustdesk_id', '12');
      await p.fill('#klant', '"><img src=x onerror=alert(1)>');
      await p.click('button[type=submit]');
      await p.waitForSelector('#probleem');
    });
    try {
      assert.equal(await page.inputValue('#klant'), '"><img src=x onerror=alert(1)>');
      assert.equal(await page.locator('img[src=x]').count(), 0);
    } finally {
      await context.close();
    }
  });
});
