// The whole system on its embedded default: zq-desk, the help desk's site on
// SQLite, with an administrator made by `zq-desk user add`; a browser on its
// queue page makes a request; the Linux program, named with its pairing code,
// fetches the fake RustDesk from the site, registers the ID and follows the
// request while the technician, in the same browser, takes it, connects,
// marks it connected and completed. On a desktop both windows show; under
// Xvfb (scripts/demo.sh) every phase is saved as one picture: the customer's
// window beside the queue.
import { execFile, spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import {
  capture, customerCopy, findWindow, killProcessesUnder, root, sleep, startDesk, startInNamespace,
} from '../../tests/e2e/linux_run.mjs';
import { holdOutsideLinks, launchChromium } from '../../tests/page/chromium.mjs';

const run = promisify(execFile);
const build = process.env.ZQ_BUILD_DIR ?? path.join(root, 'build/test-linux');
const certDir = process.env.ZQ_TESTCA ?? path.join(root, 'build/testca');
const port = Number(process.env.ZQ_TEST_PORT ?? 47443);
const origin = `https://localhost:${port}`;
const shots = process.env.ZQ_DEMO_SHOTS ?? path.join(root, 'build/demo');
const headless = process.env.ZQ_DEMO_HEADLESS === '1';

const dir = mkdtempSync(path.join(tmpdir(), 'zq-demo-'));
const children = [];
let desk;
let browser;
function cleanup() {
  for (const child of children) {
    try { child.kill('SIGKILL'); } catch { /* gone */ }
  }
  // The fake RustDesk the program started from its working folder.
  killProcessesUnder(dir);
  rmSync(dir, { recursive: true, force: true });
  if (desk) rmSync(desk.dir, { recursive: true, force: true });
}
process.on('exit', cleanup);
process.on('SIGINT', () => process.exit(130));

// 1. The support site and its first administrator, with a password made for
// this run only.
desk = await startDesk({ binary: path.join(build, 'desk/zq-desk'), port, certDir,
  download: path.join(build, 'tools/fake-rustdesk/rustdesk') });
children.push(desk.child);
console.log(`support site: ${origin} (zq-desk on SQLite)`);
// The help desk's RustDesk server as the program's check meets it: a stand-in
// on the ports the test build checks, so the check finds what a help desk's
// own server would show.
children.push(spawn('python3', [path.join(root, 'tools/rustdesk-standin/standin.py'), '--mode', 'key',
  '--port', String(port - 10000), '--relay-port', String(port - 20000)], { stdio: 'ignore' }));
const password = randomBytes(18).toString('base64url');
desk.addUser('beheer', 'admin', 'Helpdesk Demo', password);
console.log('help desk: account "beheer" made with zq-desk user add (administrator)');

// 2. The technician's browser: log in, open the queue, make a request.
browser = await launchChromium({ headless });
const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1100, height: 720 } });
const page = await context.newPage();
// Verbinden would start RustDesk on this PC: the demo prints the link instead.
await holdOutsideLinks(page);
await page.goto(`${origin}/desk/login`);
await page.fill('#name', 'beheer');
await page.fill('#password', password);
await page.click('button[type=submit]');
await page.waitForURL(`${origin}/desk/`);
await page.click('#new-request');
await page.fill('#customer', 'Demo, ticket 4711');
await page.fill('#note', 'Printer doet het niet');
await page.click('#new-form button[type=submit]');
await page.waitForSelector('#made-code:not(:empty)');
const code = await page.textContent('#made-code');
console.log(`help desk: request ${code} opened (${await page.textContent('#made-link')})`);
await sleep(headless ? 0 : 2000);
await page.click('#new-made [data-close]');
page.on('console', (m) => { if (m.text().startsWith('open ')) console.log(`help desk: Verbinden opens ${m.text().slice(5)}`); });
const row = page.locator('#rows tr', { hasText: code });

// 3. The customer's copy, named with its pairing code, in a fresh home.
const copy = customerCopy(dir, path.join(build, 'zq-support'), code);
const logFile = copy.logFile;
const program = startInNamespace(copy.exe, { ...process.env, ...copy.env, FAKE_RUSTDESK_DELAY_MS: '4000' },
  'ignore');
children.push(program);
const exited = new Promise((resolve) => program.on('exit', (c) => resolve(c)));
console.log(`customer: ${path.basename(copy.exe)}`);

const log = () => (existsSync(logFile) ? readFileSync(logFile, 'utf8') : '');
if (headless) {
  rmSync(shots, { recursive: true, force: true });
  mkdirSync(shots, { recursive: true });
}

// One picture per phase: the customer's window (once it has painted) beside the queue.
let n = 0;
let windowId = '';
async function snap(label) {
  if (!headless) return;
  const name = `${String(++n).padStart(2, '0')}-${label}`;
  const win = path.join(dir, `${name}-window.png`);
  const queue = path.join(dir, `${name}-queue.png`);
  const until = Date.now() + 15000;
  let painted = false;
  while (!painted && Date.now() < until) {
    windowId ||= await findWindow();
    painted = Boolean(windowId) && await capture(windowId, win).catch(() => false);
    if (!painted) await sleep(250);
  }
  await page.screenshot({ path: queue });
  const parts = painted ? [win, queue] : [queue];
  await run('convert', [...parts, '-background', '#f4f4f6', '-gravity', 'north', '+append',
    path.join(shots, `${name}.png`)]);
  console.log(`  screenshot ${name}.png${painted ? '' : ' (the window had not painted yet)'}`);
}

// 4. Follow the program's log and the queue; the technician acts once each
// phase has had a moment on screen (the program's page polls every 700 ms).
const settle = 1500;
const steps = [
  // The fake RustDesk takes a few seconds to show its ID: the queue still waits.
  { label: 'wachten', ready: async () => Boolean(await findWindow()) },
  {
    label: 'id-binnen',
    ready: async () => /\d/.test(await row.locator('.rid').textContent({ timeout: 1000 }).catch(() => '')),
    act: async () => {
      await row.getByRole('button', { name: 'Overnemen' }).click();
      await row.getByRole('link', { name: 'Verbinden' }).click();
      await row.getByRole('button', { name: 'Verbonden' }).click();
      console.log(`help desk: ${code} taken, connected`);
    },
  },
  {
    label: 'verbonden',
    ready: async () => /status: connected/.test(log()),
    act: async () => {
      await row.getByRole('button', { name: 'Afgerond' }).click();
      console.log(`help desk: ${code} completed`);
    },
  },
  { label: 'afgerond', ready: async () => /stoppen met volgen/.test(log()) && !(await row.count()) },
];
const deadline = Date.now() + 120000;
let shown = 0;
let step = 0;
while (Date.now() < deadline && step < steps.length && program.exitCode === null) {
  const lines = log().trim().split('\n').filter(Boolean);
  for (; shown < lines.length; shown++) console.log(`  log: ${lines[shown].slice(20)}`);
  if (await steps[step].ready()) {
    await sleep(settle);
    await snap(steps[step].label);
    await sleep(headless ? 0 : 3000);
    await steps[step].act?.();
    step++;
  }
  await sleep(200);
}

// 5. The customer closes the window; the browser closes; nothing is left running.
if (program.exitCode === null) program.kill('SIGTERM');
const status = await Promise.race([exited, sleep(5000).then(() => 'still running')]);
await browser.close();
const ok = step === steps.length;
console.log(ok ? 'demo: the help desk took, connected and completed the request; the customer saw each step'
  : `demo: stopped before "${steps[step].label}"`);
if (headless) console.log(`screenshots of every phase (the customer's window beside the queue): ${shots}`);
if (status === 'still running') console.log('demo: the program did not close; ended it');
cleanup();
process.exit(ok ? 0 : 1);
