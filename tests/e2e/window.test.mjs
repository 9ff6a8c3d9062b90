// The whole Linux program in a real window (under Xvfb): zq-support against the
// support-site simulator and the fake RustDesk, with a fake xdg-open first on
// PATH. Screenshots of every view, light and dark, land in build/artifacts.
//
// Run by scripts/test-layers/50-e2e-window.sh, which provides the display.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, execFileSync, spawn } from 'node:child_process';
import {
  chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync,
  readlinkSync, rmSync, writeFileSync,
} from 'node:fs';
import https from 'node:https';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';

const run = promisify(execFile);
const root = path.resolve(import.meta.dirname, '../..');
const build = process.env.ZQ_BUILD_DIR ?? path.join(root, 'build/test-linux');
const program = path.join(build, 'zq-support');
const fakeRustDesk = path.join(build, 'tools/fake-rustdesk/rustdesk');
const simulatorScript = path.join(root, 'tools/simulator/simulator.py');
const certDir = process.env.ZQ_TESTCA ?? path.join(root, 'build/testca');
const port = Number(process.env.ZQ_TEST_PORT ?? 47443);
const base = `https://localhost:${port}`;
const artifacts = process.env.ZQ_ARTIFACTS ?? path.join(root, 'build/artifacts');
const nsrun = path.join(root, 'scripts/nsrun.py');
const missing = [program, fakeRustDesk, simulatorScript, path.join(certDir, 'ca.pem')].filter((f) => !existsSync(f));
// Each run of the program gets a PID namespace of its own: it ends every process
// called rustdesk it can see, and must see only its own.
const namespaces = (() => {
  try {
    execFileSync('python3', [nsrun, 'true'], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
})();
const skip = missing.length ? `needs ${missing.join(', ')}`
  : !namespaces ? 'needs PID namespaces (scripts/nsrun.py, as root)' : false;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
// How long the program and the page get to reach each point (a loaded machine is slow).
const patience = 45000;

let simulator;

async function control(route, body) {
  const data = JSON.stringify(body ?? {});
  return new Promise((resolve, reject) => {
    const req = https.request(`${base}${route}`, {
      method: 'POST',
      ca: readFileSync(path.join(certDir, 'ca.pem')),
      headers: { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(data) },
    }, (res) => {
      res.resume();
      res.on('end', () => (res.statusCode === 200 ? resolve() : reject(new Error(`${route}: ${res.statusCode}`))));
    });
    req.on('error', reject);
    req.end(data);
  });
}

async function waitFor(what, check, ms = patience) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

// Processes whose program lies in dir (the fake RustDesk the program started).
function processesUnder(dir) {
  const found = [];
  for (const pid of readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    try {
      if (readlinkSync(`/proc/${pid}/exe`).startsWith(dir)) found.push(Number(pid));
    } catch { /* gone or not ours to read */ }
  }
  return found;
}

class Run {
  constructor({ name, dark = false, code = '', display = true }) {
    this.name = name;
    this.dark = dark;
    this.dir = mkdtempSync(path.join(tmpdir(), 'zq-e2e-'));
    const fakeBin = path.join(this.dir, 'bin');
    mkdirSync(fakeBin);
    this.openLog = path.join(this.dir, 'xdg-open.log');
    writeFileSync(path.join(fakeBin, 'xdg-open'), `#!/bin/sh\necho "$(date +%s%3N) $*" >> '${this.openLog}'\n`);
    chmodSync(path.join(fakeBin, 'xdg-open'), 0o755);
    // The program's own file name carries the pairing code.
    this.exe = path.join(this.dir, code ? `ZQ-Support-${code}` : 'zq-support');
    copyFileSync(program, this.exe);
    chmodSync(this.exe, 0o755);
    this.logFile = path.join(this.dir, 'data/RIReravir/rireravir.log');
    const env = {
      ...process.env,
      HOME: path.join(this.dir, 'home'),
      XDG_DATA_HOME: path.join(this.dir, 'data'),
      XDG_CONFIG_HOME: path.join(this.dir, 'config'),
      PATH: `${fakeBin}:${process.env.PATH}`,
      FAKE_RUSTDESK_DELAY_MS: '300',
      GTK_THEME: dark ? 'Adwaita:dark' : 'Adwaita',
    };
    if (!display) {
      delete env.DISPLAY;
      delete env.WAYLAND_DISPLAY;
    }
    this.output = '';
    this.child = spawn('python3', [nsrun, '--linger', 'rustdesk', this.exe], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    this.child.stdout.on('data', (d) => { this.output += d; });
    this.child.stderr.on('data', (d) => { this.output += d; });
    this.exited = new Promise((resolve) => this.child.on('exit', (code, signal) => resolve({ code, signal, at: Date.now() })));
  }

  log() {
    return existsSync(this.logFile) ? readFileSync(this.logFile, 'utf8') : '';
  }

  async logShows(pattern) {
    try {
      await waitFor(`log line ${pattern}`, () => pattern.test(this.log()));
    } catch (e) {
      e.message += `\n--- log:\n${this.log()}--- output:\n${this.output}`;
      throw e;
    }
  }

  opened() {
    if (!existsSync(this.openLog)) return [];
    return readFileSync(this.openLog, 'utf8').trim().split('\n').filter(Boolean).map((line) => {
      const [at, ...url] = line.split(' ');
      return { at: Number(at), url: url.join(' ') };
    });
  }

  async window() {
    this.windowId ??= await waitFor('the window', async () => {
      try {
        const { stdout } = await run('xdotool', ['search', '--name', '^ZQ Support$']);
        return stdout.trim().split('\n')[0];
      } catch {
        return '';
      }
    });
    return this.windowId;
  }

  // The page polls every 700 ms; give it time to draw the new state first. A
  // window whose page has not painted yet is one flat colour: try again.
  async screenshot(view) {
    await sleep(1500);
    const id = await this.window();
    const file = path.join(artifacts, `window-${view}-${this.dark ? 'dark' : 'light'}.png`);
    await waitFor(`the page painted in the window (${view})`, async () => {
      await run('import', ['-window', id, file]);
      const { stdout } = await run('identify', ['-format', '%k', file]);
      return Number(stdout) > 16;
    });
    const { stdout } = await run('identify', ['-format', '%w %h', file]);
    assert.equal(stdout, '600 720', 'the client area');
    return file;
  }

  async keys(...args) {
    const id = await this.window();
    if (!this.focused) {
      // Without a window manager nothing gives the window the keyboard; a key
      // sent while the focus moves in may be lost.
      await run('xdotool', ['windowfocus', '--sync', id]);
      await sleep(500);
      this.focused = true;
    }
    await run('xdotool', [...args]);
  }

  async click(x, y) {
    const id = await this.window();
    await run('xdotool', ['mousemove', '--window', id, String(x), String(y), 'click', '1']);
  }

  async end() {
    const result = await Promise.race([this.exited, sleep(patience).then(() => null)]);
    if (!result) this.child.kill('SIGKILL');
    for (const pid of processesUnder(this.dir)) {
      try { process.kill(pid, 'SIGKILL'); } catch { /* already gone */ }
    }
    return result;
  }

  cleanup() {
    rmSync(this.dir, { recursive: true, force: true });
  }
}

async function startSimulator() {
  const dir = mkdtempSync(path.join(tmpdir(), 'zq-e2e-sim-'));
  const ready = path.join(dir, 'ready');
  const child = spawn('python3', [simulatorScript, '--port', String(port), '--bind-wait', '120',
    '--cert-dir', certDir, '--ready-file', ready, '--download-file', fakeRustDesk], { stdio: 'ignore' });
  await waitFor('the simulator', () => existsSync(ready), 150000);
  return { child, dir };
}

describe('the program in its window', () => {
  before(async () => {
    if (skip) return;
    mkdirSync(artifacts, { recursive: true });
    simulator = await startSimulator();
  });
  after(() => {
    simulator?.child.kill('SIGTERM');
    if (simulator) rmSync(simulator.dir, { recursive: true, force: true });
  });

  for (const dark of [false, true]) {
    const scheme = dark ? 'dark' : 'light';

    test(`busy, then ready: counts down, opens the support page, closes and exits 0 (${scheme})`, { skip }, async () => {
      await control('/_control/reset');
      // The download stays busy until the busy view has been photographed.
      await control('/_control/download', { hold: 1 });
      const r = new Run({ name: 'ready', dark });
      try {
        await r.window();
        await r.screenshot('busy');
        assert.doesNotMatch(r.log(), /RustDesk: /, 'still downloading');
        await control('/_control/release');
        await r.logShows(/ID gevonden \(9 cijfers\)/);
        const readyAt = Date.now();
        await r.screenshot('ready');
        assert.deepEqual(r.opened(), [], 'the countdown is still running');
        const exit = await r.end();
        assert.deepEqual(exit && [exit.code, exit.signal], [0, null], r.output);
        const opened = r.opened();
        assert.equal(opened.length, 1);
        assert.equal(opened[0].url, `${base}/support?bron=assistent&rustdesk_id=123456789#meekijken`);
        // About 6 s after the view showed; the window went about 0.4 s after the browser was asked.
        assert.ok(opened[0].at - readyAt > 3000, `opened ${opened[0].at - readyAt} ms after ready`);
        assert.ok(exit.at - opened[0].at < 5000, `closed ${exit.at - opened[0].at} ms after opening`);
      } finally {
        await r.end();
        r.cleanup();
      }
    });

    test(`a failed run shows the failure view; a typed ID moves it on (${scheme})`, { skip }, async () => {
      await control('/_control/reset');
      await control('/_control/download', { status: 404 });
      const r = new Run({ name: 'failed', dark });
      try {
        await r.logShows(/RustDesk klaarzetten mislukt/);
        await r.window();
        await sleep(1000);
        // The cursor is in the ID field by itself: typing needs no click first.
        await r.keys('type', '--delay', '40', '1234');
        await r.keys('key', 'Return');
        await r.screenshot('failed');
        assert.match(r.log(), /RustDesk downloaden mislukt/);
        assert.doesNotMatch(r.log(), /ID handmatig ingevuld/);
        await r.keys('key', 'ctrl+a');
        await r.keys('type', '--delay', '40', '123 456 789');
        await r.keys('key', 'Return');
        await r.logShows(/ID handmatig ingevuld \(9 cijfers\)/);
        const exit = await r.end();
        assert.deepEqual(exit && [exit.code, exit.signal], [0, null], r.output);
        assert.deepEqual(r.opened().map((o) => o.url), [`${base}/support?bron=assistent&rustdesk_id=123456789#meekijken`]);
      } finally {
        await r.end();
        r.cleanup();
      }
    });

    test(`paired: follows the request until it is finished, then closes on the button (${scheme})`, { skip }, async () => {
      await control('/_control/reset');
      await control('/_control/script', {
        pairing: [{ status: 200, body: JSON.stringify({ status: 'ready' }) }],
        status: [{ status: 200, body: JSON.stringify({ status: 'ready' }) },
          { status: 200, body: JSON.stringify({ status: 'connected' }) },
          { status: 200, body: JSON.stringify({ status: 'completed' }) }],
      });
      const r = new Run({ name: 'paired', dark, code: 'ABCDEFGH' });
      try {
        await r.logShows(/koppelen gelukt/);
        await r.screenshot('paired');
        await r.logShows(/status: connected/);
        await r.screenshot('paired-connected');
        await r.logShows(/status: completed/);
        await r.screenshot('paired-done');
        // "ZQ Support sluiten" sits below the ID card.
        await r.click(120, 380);
        const exit = await r.end();
        assert.deepEqual(exit && [exit.code, exit.signal], [0, null], r.output);
        assert.deepEqual(r.opened(), []);
      } finally {
        await r.end();
        r.cleanup();
      }
    });
  }

  test('without a display the window-less path runs and opens the support page', { skip }, async () => {
    await control('/_control/reset');
    const r = new Run({ name: 'nodisplay', display: false });
    try {
      const exit = await r.end();
      assert.deepEqual(exit && [exit.code, exit.signal], [0, null], r.output);
      assert.deepEqual(r.opened().map((o) => o.url), [`${base}/support?bron=assistent&rustdesk_id=123456789#meekijken`],
        r.log());
    } finally {
      await r.end();
      r.cleanup();
    }
  });
});
