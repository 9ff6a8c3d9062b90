// The whole system on its embedded default: zq-desk, the help desk's site on
// SQLite, makes a request; the Linux program, named with its pairing code,
// fetches the fake RustDesk from it, registers the ID and follows the request
// while the help desk (this script, through zq-desk's commands) connects and
// finishes. Shows the customer's window on a desktop, or runs under Xvfb
// (scripts/demo.sh) and saves a screenshot of every phase.
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import {
  capture, customerCopy, findWindow, killProcessesUnder, root, sleep, startDesk, startInNamespace,
} from '../../tests/e2e/linux_run.mjs';

const build = process.env.ZQ_BUILD_DIR ?? path.join(root, 'build/test-linux');
const certDir = process.env.ZQ_TESTCA ?? path.join(root, 'build/testca');
const port = Number(process.env.ZQ_TEST_PORT ?? 47443);
const shots = process.env.ZQ_DEMO_SHOTS ?? path.join(root, 'build/demo');
const headless = process.env.ZQ_DEMO_HEADLESS === '1';

const dir = mkdtempSync(path.join(tmpdir(), 'zq-demo-'));
const children = [];
let desk;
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

// 1. The support site, and a request from the help desk for this customer.
desk = await startDesk({ binary: path.join(build, 'desk/zq-desk'), port, certDir,
  download: path.join(build, 'tools/fake-rustdesk/rustdesk') });
children.push(desk.child);
console.log(`support site: https://localhost:${port} (zq-desk on SQLite)`);
const made = await desk.command('request', 'new', '--customer', 'Demo, ticket 4711');
const code = made.match(/^code (\S+)$/m)[1];
console.log(`help desk: request ${code} opened (${made.match(/^link (\S+)$/m)[1]})`);

// 2. The customer's copy, named with its pairing code, in a fresh home.
const copy = customerCopy(dir, path.join(build, 'zq-support'), code);
const logFile = copy.logFile;
const program = startInNamespace(copy.exe, { ...process.env, ...copy.env, FAKE_RUSTDESK_DELAY_MS: '1500' },
  'ignore');
children.push(program);
const exited = new Promise((resolve) => program.on('exit', (c) => resolve(c)));
console.log(`customer: ${path.basename(copy.exe)}`);

// 3. Follow the log; under Xvfb keep a screenshot whenever the window changes.
const log = () => (existsSync(logFile) ? readFileSync(logFile, 'utf8') : '');
let shown = 0;
let windowId = '';
let n = 0;
if (headless) {
  rmSync(shots, { recursive: true, force: true });
  mkdirSync(shots, { recursive: true });
}
// Named after the phase the picture shows: a slow first paint may miss a phase.
async function snap() {
  if (!headless) return '';
  const until = Date.now() + 15000;
  while (Date.now() < until) {
    const label = phase();
    const name = `${String(n + 1).padStart(2, '0')}-${label}.png`;
    const file = path.join(shots, name);
    try {
      windowId ||= await findWindow();
      if (windowId && await capture(windowId, file) && phase() === label) {
        n++;
        console.log(`  screenshot ${name}`);
        return label;
      }
    } catch { /* the window is not up yet */ }
    rmSync(file, { force: true });
    await sleep(250);
  }
  console.log('  screenshot: the page did not paint in time');
  return '';
}
function phase() {
  const text = log();
  if (/stoppen met volgen/.test(text)) return 'klaar';
  if (/status: connected/.test(text)) return 'verbinden';
  if (/koppelen gelukt/.test(text)) return 'gekoppeld';
  if (/poging \d+ om het ID/.test(text)) return 'id-zoeken';
  if (/RustDesk: /.test(text)) return 'instellen';
  return 'ophalen';
}
// The help desk acts once the ID is there: connects a few seconds later, and
// finishes a little after that.
let helpDesk = 'waiting';
let helpDeskAt = 0;
async function actAsHelpDesk() {
  if (helpDesk === 'waiting' && /koppelen gelukt/.test(log())) {
    helpDesk = 'paired';
    helpDeskAt = Date.now();
  } else if (helpDesk === 'paired' && Date.now() - helpDeskAt > 4000) {
    await desk.command('request', 'connected', code);
    console.log(`help desk: ${code} connected`);
    helpDesk = 'connected';
    helpDeskAt = Date.now();
  } else if (helpDesk === 'connected' && Date.now() - helpDeskAt > 6000) {
    await desk.command('request', 'completed', code);
    console.log(`help desk: ${code} completed`);
    helpDesk = 'completed';
  }
}
// The page polls every 700 ms: a phase is photographed once it has had time to show.
const settle = 1500;
const deadline = Date.now() + 120000;
let current = '';
let since = Date.now();
let taken = '';
while (Date.now() < deadline && program.exitCode === null) {
  const lines = log().trim().split('\n').filter(Boolean);
  for (; shown < lines.length; shown++) console.log(`  log: ${lines[shown].slice(20)}`);
  await actAsHelpDesk();
  const p = phase();
  if (p !== current) {
    current = p;
    since = Date.now();
  }
  if (taken !== current && Date.now() - since >= settle) {
    taken = (await snap()) || current;
    if (taken === 'klaar') break;
  }
  await sleep(200);
}

// 4. The customer closes the window; nothing is left running.
if (program.exitCode === null) program.kill('SIGTERM');
const status = await Promise.race([exited, sleep(5000).then(() => 'still running')]);
const ok = phase() === 'klaar';
console.log(ok ? 'demo: the help desk connected and finished ("Klaar")' : 'demo: did not reach "Klaar"');
if (headless) console.log(`screenshots of every phase: ${shots}`);
if (status === 'still running') console.log('demo: the program did not close; ended it');
cleanup();
process.exit(ok ? 0 : 1);
