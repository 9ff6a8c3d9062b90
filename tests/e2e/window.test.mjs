// The whole Linux program in a real window (under Xvfb): zq-support against the
// support-site simulator and the fake RustDesk, with a fake xdg-open first on
// PATH. Screenshots of every view, light and dark, land in build/artifacts.
//
// Run by scripts/test-layers/50-e2e-window.sh, which provides the display.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import {
  cannotRun, capture, customerCopy, findWindow, killProcessesUnder, root, run, simulatorControl,
  simulatorScript, sleep, startInNamespace, startSimulator, waitFor,
} from './linux_run.mjs';

const build = process.env.ZQ_BUILD_DIR ?? path.join(root, 'build/test-linux');
const program = path.join(build, 'zq-support');
const fakeRustDesk = path.join(build, 'tools/fake-rustdesk/rustdesk');
const certDir = process.env.ZQ_TESTCA ?? path.join(root, 'build/testca');
const port = Number(process.env.ZQ_TEST_PORT ?? 47443);
const base = `https://localhost:${port}`;
const artifacts = process.env.ZQ_ARTIFACTS ?? path.join(root, 'build/artifacts');
const skip = cannotRun([program, fakeRustDesk, simulatorScript, path.join(certDir, 'ca.pem')]);

// How long the program gets to end by itself (a loaded machine is slow).
const patience = 45000;

let simulator;

const control = (route, body) => simulatorControl(base, certDir, route, body);

class Run {
  constructor({ name, dark = false, code = '', display = true }) {
    this.name = name;
    this.dark = dark;
    this.dir = mkdtempSync(path.join(tmpdir(), 'zq-e2e-'));
    const copy = customerCopy(this.dir, program, code);
    this.openLog = copy.openLog;
    this.logFile = copy.logFile;
    const env = {
      ...process.env,
      ...copy.env,
      FAKE_RUSTDESK_DELAY_MS: '300',
      GTK_THEME: dark ? 'Adwaita:dark' : 'Adwaita',
    };
    if (!display) {
      delete env.DISPLAY;
      delete env.WAYLAND_DISPLAY;
    }
    this.output = '';
    this.child = startInNamespace(copy.exe, env, ['ignore', 'pipe', 'pipe']);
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
    this.windowId ??= await waitFor('the window', findWindow);
    return this.windowId;
  }

  // The page polls every 700 ms; give it time to draw the new state first. A
  // window whose page has not painted yet is one flat colour: try again.
  async screenshot(view) {
    await sleep(1500);
    const id = await this.window();
    const file = path.join(artifacts, `window-${view}-${this.dark ? 'dark' : 'light'}.png`);
    await waitFor(`the page painted in the window (${view})`, () => capture(id, file));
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
    killProcessesUnder(this.dir);
    return result;
  }

  cleanup() {
    rmSync(this.dir, { recursive: true, force: true });
  }
}

describe('the program in its window', () => {
  before(async () => {
    if (skip) return;
    mkdirSync(artifacts, { recursive: true });
    simulator = await startSimulator({ port, certDir, download: fakeRustDesk, bindWait: 120, ms: 150000 });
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
