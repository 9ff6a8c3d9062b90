// The technicians' pages in Chromium (Debian's) against a stand-in of the
// site's API (fake_desk.mjs), so each test decides when something changes:
// every view light and dark through axe-core and into build/artifacts; markup
// in a customer's name stays text; live updates, announced once; the polling
// fallback on the page's fake clock; the focus kept across updates; the
// buttons with their confirmation; accounts; logout.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { axeViolations, holdOutsideLinks, launchChromium, root } from '../page/chromium.mjs';
import { password, startFakeDesk } from './fake_desk.mjs';

const artifacts = process.env.ZQ_ARTIFACTS ?? path.join(root, 'build/artifacts');

let browser;
let desk;

before(async () => {
  mkdirSync(artifacts, { recursive: true });
  desk = await startFakeDesk();
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  await desk?.close();
});


// A browser of its own, logged in as name (unless name is null); collects
// console errors (a policy violation shows there) and requests elsewhere.
async function open({ dark = false, name = 'anna', clock = false, before: prepare } = {}) {
  const context = await browser.newContext({ colorScheme: dark ? 'dark' : 'light',
    viewport: { width: 1280, height: 860 } });
  const page = await context.newPage();
  const complaints = [];
  page.on('console', (m) => { if (m.type() === 'error') complaints.push(`${m.text()} (${m.location().url})`); });
  page.on('pageerror', (e) => complaints.push(e.message));
  page.on('request', (r) => { if (!r.url().startsWith(desk.origin)) complaints.push(`elsewhere: ${r.url()}`); });
  if (clock) await page.clock.install();
  await prepare?.(page);
  await page.goto(`${desk.origin}/desk/login`);
  if (name) {
    await page.fill('#name', name);
    await page.fill('#password', password);
    await page.click('button[type=submit]');
    await page.waitForURL(`${desk.origin}/desk/`);
    await page.waitForSelector('#who:not(:empty)');
  }
  return { page, context, complaints };
}

const rowOf = (page, customer) => page.locator('#rows tr', { hasText: customer });

describe('the technicians\' pages', () => {
  before(() => {
    desk.add({ customer: 'Jansen, ticket 4711', note: 'Printer doet het niet' });
    desk.add({
      customer: 'Bakker', rustdeskID: '123456789', platform: 'windows',
      checks: [
        { name: 'tcp_21116', value: 'ok', text: 'Server bereikbaar' },
        { name: 'udp_21116', value: 'timeout', text: 'UDP-poort 21116 geeft geen antwoord' },
      ],
    });
    desk.add({ customer: 'De Groot', rustdeskID: '987654321', state: 'connected',
      takenBy: { name: 'bram', displayName: 'Bram Smit' } });
  });

  const views = {
    login: async () => open({ name: null }),
    'login-refused': async (dark) => {
      const v = await open({ dark, name: null });
      await v.page.fill('#name', 'anna');
      await v.page.fill('#password', 'wrong password!');
      await v.page.click('button[type=submit]');
      await v.page.waitForSelector('#login-error:not([hidden])');
      // The refused login's 401 is the answer the page expects.
      v.complaints.splice(0);
      return v;
    },
    queue: async (dark) => {
      const v = await open({ dark });
      await v.page.waitForSelector('#rows tr >> nth=2');
      return v;
    },
    'new-request': async (dark) => {
      const v = await open({ dark });
      await v.page.click('#new-request');
      await v.page.fill('#customer', 'Visser');
      await v.page.fill('#note', 'Belt terug na de lunch');
      return v;
    },
    'new-request-made': async (dark) => {
      const v = await open({ dark });
      await v.page.click('#new-request');
      await v.page.fill('#customer', 'Mulder');
      await v.page.click('#new-form button[type=submit]');
      await v.page.waitForSelector('#made-code:not(:empty)');
      return v;
    },
    'revoke-confirm': async (dark) => {
      const v = await open({ dark });
      await rowOf(v.page, 'Bakker').getByRole('button', { name: 'Intrekken' }).click();
      await v.page.waitForSelector('#revoke-dialog[open]');
      return v;
    },
    request: async (dark) => {
      const v = await open({ dark });
      await v.page.click('text=Bakker >> xpath=ancestor::tr >> a.code');
      await v.page.waitForSelector('#audit tr');
      return v;
    },
    accounts: async (dark) => {
      const v = await open({ dark });
      await v.page.click('a[data-nav=accounts]');
      await v.page.waitForSelector('#accounts tr >> nth=1');
      return v;
    },
  };

  for (const [name, make] of Object.entries(views)) {
    for (const dark of [false, true]) {
      test(`${name} (${dark ? 'dark' : 'light'}): accessible, nothing refused by the policy`, async () => {
        const { page, context, complaints } = await make(dark);
        try {
          await page.evaluate(() => document.fonts.ready);
          await page.screenshot({ path: path.join(artifacts, `desk-tech-${name}-${dark ? 'dark' : 'light'}.png`),
            fullPage: true });
          assert.deepEqual(await axeViolations(page), []);
          assert.deepEqual(complaints, []);
        } finally {
          await context.close();
        }
      });
    }
  }

  test('the queue shows the ID in groups, the findings in words, the state and who took it', async () => {
    const { page, context } = await open();
    try {
      const bakker = rowOf(page, 'Bakker');
      await bakker.waitFor();
      assert.equal(await bakker.locator('.rid').textContent(), '123 456 789');
      assert.deepEqual(await bakker.locator('.checks li').allTextContents(),
        ['Server bereikbaar', 'UDP-poort 21116 geeft geen antwoord']);
      assert.deepEqual(await bakker.locator('.checks li.bad').allTextContents(),
        ['UDP-poort 21116 geeft geen antwoord']);
      assert.match(await bakker.textContent(), /Klaar om te verbinden/);
      const groot = rowOf(page, 'De Groot');
      assert.match(await groot.textContent(), /Verbonden.*Bram Smit/);
      assert.equal(await groot.locator('a', { hasText: 'Verbinden' }).getAttribute('href'),
        'rustdesk://connection/new/987654321');
      // Without an ID there is nothing to connect to.
      assert.equal(await rowOf(page, 'Jansen').locator('a:visible', { hasText: 'Verbinden' }).count(), 0);
    } finally {
      await context.close();
    }
  });

  test('markup in what a customer or technician typed shows as text and runs nothing', async () => {
    const evil = '<img src=x onerror="window.pwned=1">';
    const r = desk.add({ customer: evil, note: `<b>${evil}</b>`, rustdeskID: '111222333' });
    const { page, context, complaints } = await open();
    try {
      const row = rowOf(page, 'onerror');
      await row.waitFor();
      assert.equal(await row.locator('td.customer > span').first().textContent(), evil);
      assert.equal(await row.locator('.note').textContent(), `<b>${evil}</b>`);
      await row.getByRole('button', { name: 'Intrekken' }).click();
      assert.match(await page.textContent('#revoke-text'), /<img src=x onerror/);
      await page.click('#revoke-dialog [data-close]');
      await page.goto(`${desk.origin}/desk/requests/${r.code}`);
      await page.waitForSelector('#facts dd');
      assert.match(await page.textContent('#facts'), /<img src=x onerror/);
      assert.equal(await page.locator('img[src=x]').count(), 0);
      assert.equal(await page.evaluate(() => window.pwned), undefined);
      assert.deepEqual(complaints, []);
    } finally {
      await context.close();
      desk.update(r.code, { state: 'revoked' });
    }
  });

  test('a change arrives without a reload and is announced once; the waiting time counts silently', async () => {
    const { page, context } = await open({ clock: true });
    try {
      await page.waitForSelector('#rows tr >> nth=2');
      await page.waitForFunction(() => /Live/.test(document.getElementById('stream-state').textContent));
      await page.evaluate(() => {
        window.said = [];
        new MutationObserver(() => window.said.push(document.getElementById('announce').textContent))
          .observe(document.getElementById('announce'), { childList: true, characterData: true, subtree: true });
      });
      const r = desk.add({ customer: 'Nieuwe klant' });
      await rowOf(page, 'Nieuwe klant').waitFor();
      await page.waitForFunction(() => window.said.length > 0);
      assert.deepEqual(await page.evaluate(() => window.said), ['Nieuwe aanvraag: Nieuwe klant']);
      desk.update(r.code, { rustdeskID: '444555666' });
      await page.waitForFunction(() => window.said.length > 1);
      assert.equal(await rowOf(page, 'Nieuwe klant').locator('.rid').textContent(), '444 555 666');
      assert.deepEqual(await page.evaluate(() => window.said.slice(1)), ['Nieuwe klant: klaar om te verbinden']);
      const wait = rowOf(page, 'Nieuwe klant').locator('.wait');
      const first = await wait.textContent();
      await page.clock.runFor(65000);
      assert.notEqual(await wait.textContent(), first);
      assert.match(await wait.textContent(), /^1 min 0\d s$/);
      assert.equal(await page.evaluate(() => window.said.length), 2, 'the clock ticking says nothing');
      desk.update(r.code, { state: 'completed' });
      await page.waitForFunction(() => window.said.length > 2);
      assert.equal(await rowOf(page, 'Nieuwe klant').count(), 0);
    } finally {
      await context.close();
    }
  });

  test('with the stream cut, a change still shows within the polling interval; the stream back ends the polling',
    async () => {
      let cut = true;
      const { page, context } = await open({
        clock: true,
        before: (p) => p.route('**/desk/api/events', (route) => (cut ? route.abort() : route.continue())),
      });
      try {
        await page.waitForSelector('#rows tr >> nth=2');
        await page.waitForFunction(() => /weg/.test(document.getElementById('stream-state').textContent));
        const r = desk.add({ customer: 'Klant zonder stroom' });
        await page.clock.runFor(4000);
        assert.equal(await rowOf(page, 'Klant zonder stroom').count(), 0, 'not before the interval');
        await page.clock.runFor(1000);
        await rowOf(page, 'Klant zonder stroom').waitFor();
        assert.match(await page.textContent('#announce'), /Nieuwe aanvraag: Klant zonder stroom/);
        cut = false;
        await page.clock.runFor(5000);
        await page.waitForFunction(() => /Live/.test(document.getElementById('stream-state').textContent));
        desk.update(r.code, { rustdeskID: '777888999' });
        await rowOf(page, '777 888 999').waitFor();
        desk.update(r.code, { state: 'revoked' });
      } finally {
        await context.close();
      }
    });

  test('the focus stays on its button while the queue changes around it', async () => {
    const { page, context } = await open({ name: 'bram' });
    try {
      const bakker = rowOf(page, 'Bakker');
      const take = bakker.getByRole('button', { name: 'Overnemen' });
      await take.focus();
      const r = desk.add({ customer: 'Iemand anders' });
      await rowOf(page, 'Iemand anders').waitFor();
      assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Overnemen: Bakker');
      // Taking it hides the button; the focus moves to the row's next action.
      await page.keyboard.press('Enter');
      await bakker.getByText('Bram Smit').waitFor();
      assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Verbinden: Bakker');
      desk.update(r.code, { state: 'revoked' });
    } finally {
      await context.close();
    }
  });

  test('the buttons: take, connect by the link, connected, completed; revoking asks first', async () => {
    const r = desk.add({ customer: 'Knoppen', rustdeskID: '246813579' });
    const { page, context } = await open({ before: holdOutsideLinks });
    try {
      const row = rowOf(page, 'Knoppen');
      await row.getByRole('button', { name: 'Overnemen' }).click();
      await row.getByText('Anna de Vries').waitFor();
      await row.getByRole('link', { name: 'Verbinden' }).click();
      assert.equal(await page.evaluate(() => window.opened), 'rustdesk://connection/new/246813579');
      await row.getByRole('button', { name: 'Verbonden' }).click();
      await row.getByRole('cell', { name: 'Verbonden', exact: true }).waitFor();
      await row.getByRole('button', { name: 'Intrekken' }).click();
      await page.click('#revoke-dialog [data-close]');
      assert.equal(r.state, 'connected', 'not revoked without the confirmation');
      await row.getByRole('button', { name: 'Afgerond' }).click();
      await row.waitFor({ state: 'detached' });
      assert.equal(r.state, 'completed');
      assert.deepEqual(r.audit.map((a) => a.action), ['request_new', 'take', 'connected', 'completed']);
      assert.ok(desk.posts.every((p) => p.csrf), 'every POST carried the session\'s CSRF token');
      // Finished elsewhere before this page heard of it: the refusal stays in sight.
      const late = desk.add({ customer: 'Te laat', rustdeskID: '135792468' });
      await rowOf(page, 'Te laat').waitFor();
      late.state = 'completed';
      await rowOf(page, 'Te laat').getByRole('button', { name: 'Verbonden' }).click();
      await rowOf(page, 'Te laat').waitFor({ state: 'detached' });
      assert.equal(await page.textContent('#problem'), 'Te laat: Dat kan niet meer bij deze aanvraag (nu: afgerond).');
      const other = desk.add({ customer: 'Weg ermee' });
      await rowOf(page, 'Weg ermee').getByRole('button', { name: 'Intrekken' }).click();
      await page.click('#revoke-yes');
      await rowOf(page, 'Weg ermee').waitFor({ state: 'detached' });
      assert.equal(other.state, 'revoked');
    } finally {
      await context.close();
    }
  });

  test('a new request gives the code and the link to read out, and copies the link', async () => {
    const { page, context } = await open();
    try {
      await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: desk.origin });
      await page.click('#new-request');
      await page.click('#new-form button[type=submit]');
      assert.match(await page.textContent('#new-error'), /Vul de naam/);
      await page.fill('#customer', 'Smits');
      await page.click('#new-form button[type=submit]');
      await page.waitForSelector('#made-code:not(:empty)');
      const code = await page.textContent('#made-code');
      assert.equal(await page.textContent('#made-link'), `https://support.test/d/${code}`);
      await page.click('#copy-link');
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), `https://support.test/d/${code}`);
      await page.click('#new-made [data-close]');
      await rowOf(page, 'Smits').waitFor();
      desk.update(code, { state: 'revoked' });
    } finally {
      await context.close();
    }
  });

  test('accounts: add, disable, a new password; technicians do not see the page\'s link', async () => {
    const { page, context } = await open();
    try {
      await page.goto(`${desk.origin}/desk/accounts`);
      await page.fill('#add-name', 'cas');
      await page.fill('#add-display', 'Cas Jong');
      await page.fill('#add-password', 'kort');
      await page.click('#add-form button[type=submit]');
      assert.match(await page.textContent('#add-error'), /minstens 12/);
      await page.fill('#add-password', 'een lang wachtwoord');
      await page.click('#add-form button[type=submit]');
      const cas = page.locator('#accounts tr', { hasText: 'cas' });
      await cas.waitFor();
      await cas.getByRole('button', { name: 'Uitschakelen' }).click();
      await cas.getByRole('button', { name: 'Inschakelen' }).waitFor();
      assert.equal(desk.accounts.get('cas').active, false);
      await cas.getByRole('button', { name: 'Nieuw wachtwoord' }).click();
      await page.fill('#new-password', 'nog een lang wachtwoord');
      await page.click('#password-form button[type=submit]');
      await page.waitForFunction(() => /nieuw wachtwoord/.test(document.getElementById('done').textContent));
      assert.equal(desk.accounts.get('cas').password, 'nog een lang wachtwoord');
    } finally {
      await context.close();
    }
    const tech = await open({ name: 'bram' });
    try {
      assert.equal(await tech.page.locator('a[data-nav=accounts]').isVisible(), false);
    } finally {
      await tech.context.close();
    }
  });

  test('logging out ends the session: the queue sends back to the login', async () => {
    const { page, context } = await open();
    try {
      await page.click('#logout');
      await page.waitForURL(`${desk.origin}/desk/login`);
      await page.goto(`${desk.origin}/desk/`);
      assert.equal(page.url(), `${desk.origin}/desk/login`);
    } finally {
      await context.close();
    }
  });
});
