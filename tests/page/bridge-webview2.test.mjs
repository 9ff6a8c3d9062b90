// The bridge's script exactly as a WebView2 host is given it (from zq-page
// --bridge), in Chromium, with a stand-in for window.chrome.webview that
// answers each posted call through the settle call the program writes.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { launchChromium, pageTool } from './chromium.mjs';

const scripts = JSON.parse(execFileSync(pageTool, ['--bridge']).toString());
const names = ['zqStatus', 'zqOpen', 'zqManualID', 'zqLogPath', 'zqClose'];

let browser;

before(async () => {
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
});

// The program's side: every posted text is kept; an answer is given, when the
// test says so, as the program gives it: a script run in the page. Each
// function takes as many arguments as the program's, and answers with what
// it was sent.
function webViewStandIn() {
  const arity = { zqStatus: 0, zqOpen: 1, zqManualID: 1, zqLogPath: 0, zqClose: 0 };
  const host = { posted: [], held: [], hold: false };
  host.answer = (text) => {
    const call = JSON.parse(text);
    const ok = call.args.length === arity[call.name];
    const value = ok ? { name: call.name, args: call.args } : 'function arguments mismatch';
    // What scriptSafeJSON writes: ASCII, with <, > and & escaped.
    const json = JSON.stringify(value).replace(/[\u007f-\uffff<>&]/g,
      (c) => '\\u' + c.charCodeAt(0).toString(16).padStart(4, '0'));
    (0, eval)(`window.__zqBridge.settle(${call.seq},${ok},${json});`);
  };
  host.release = (order) => {
    const held = host.held;
    host.held = [];
    for (const i of order) host.answer(held[i]);
  };
  window.__host = host;
  window.chrome = {
    webview: {
      postMessage(text) {
        if (typeof text !== 'string') throw new TypeError('not a text');
        host.posted.push(text);
        if (host.hold) host.held.push(text);
        else setTimeout(() => host.answer(text), 0);
      },
    },
  };
}

async function openPage() {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.addInitScript(webViewStandIn);
  for (const script of scripts) await page.addInitScript(script);
  // The page's own first statement already finds the functions.
  await page.goto('data:text/html,<!doctype html><script>window.__early = typeof zqStatus;</script>');
  return { page, close: () => context.close() };
}

test('the script a host is given binds the five names in order, before the page runs', { timeout: 30000 }, async () => {
  assert.equal(scripts.length, 1 + names.length);
  names.forEach((name, i) => assert.ok(scripts[i + 1].startsWith(`window["${name}"] = function`), scripts[i + 1]));
  const { page, close } = await openPage();
  try {
    assert.equal(await page.evaluate(() => window.__early), 'function');
    // The page cannot swap the machinery out.
    assert.equal(await page.evaluate(() => {
      try { window.__zqBridge = { settle() {} }; } catch (e) { /* strict pages throw */ }
      return Object.isFrozen(window.__zqBridge) && typeof window.__zqBridge.settle;
    }), 'function');
  } finally {
    await close();
  }
});

test('calls round trip: the exact message posted, the answer settled into the promise', { timeout: 30000 }, async () => {
  const { page, close } = await openPage();
  try {
    const result = await page.evaluate(async () => ({
      open: await zqOpen('https://support.test/?a=1&b=</script>'),
      typed: await zqManualID('123 456 789 \u2028 ü'),
      status: await zqStatus(),
      posted: window.__host.posted,
    }));
    assert.deepEqual(result.posted, [
      '{"seq":1,"name":"zqOpen","args":["https://support.test/?a=1&b=</script>"]}',
      '{"seq":2,"name":"zqManualID","args":["123 456 789 \u2028 ü"]}',
      '{"seq":3,"name":"zqStatus","args":[]}',
    ]);
    assert.deepEqual(result.open, { name: 'zqOpen', args: ['https://support.test/?a=1&b=</script>'] });
    assert.deepEqual(result.typed, { name: 'zqManualID', args: ['123 456 789 \u2028 ü'] });
    assert.deepEqual(result.status, { name: 'zqStatus', args: [] });
  } finally {
    await close();
  }
});

test('a wrong number of arguments rejects with the program\'s text; a failing post rejects at once', { timeout: 30000 }, async () => {
  const { page, close } = await openPage();
  try {
    const result = await page.evaluate(async () => {
      const outcome = (p) => p.then((v) => ['resolved', v], (e) => ['rejected', e]);
      const missing = await outcome(zqOpen());
      const extra = await outcome(zqStatus('x'));
      const saved = window.chrome.webview.postMessage;
      window.chrome.webview.postMessage = () => { throw new Error('kanaal dicht'); };
      const broken = await outcome(zqLogPath());
      window.chrome.webview.postMessage = saved;
      const after = await outcome(zqLogPath());
      return { missing, extra, broken, after };
    });
    assert.deepEqual(result.missing, ['rejected', 'function arguments mismatch']);
    assert.deepEqual(result.extra, ['rejected', 'function arguments mismatch']);
    assert.deepEqual(result.broken, ['rejected', 'kanaal dicht']);
    assert.deepEqual(result.after, ['resolved', { name: 'zqLogPath', args: [] }]);
  } finally {
    await close();
  }
});

test('each answer settles its own call, whatever order the answers come in; stray ones settle nothing', { timeout: 30000 }, async () => {
  const { page, close } = await openPage();
  try {
    const result = await page.evaluate(async () => {
      window.__host.hold = true;
      const settled = [];
      const calls = ['a', 'b', 'c'].map((x) => zqOpen(x).then((v) => settled.push(v.args[0])));
      const seqs = window.__host.held.map((t) => JSON.parse(t).seq);
      window.__host.release([2, 0, 1]);
      // Settled twice, or a call never made: nothing happens.
      window.__zqBridge.settle(seqs[0], false, 'te laat');
      window.__zqBridge.settle(999, true, null);
      await Promise.all(calls);
      // Answered in the order of the calls, the promises settle in that order.
      window.__host.hold = true;
      const inOrder = [];
      const more = ['d', 'e', 'f'].map((x) => zqOpen(x).then((v) => inOrder.push(v.args[0])));
      window.__host.release([0, 1, 2]);
      await Promise.all(more);
      return { seqs, settled, inOrder };
    });
    assert.deepEqual(result.seqs, [1, 2, 3]);
    assert.deepEqual(result.settled, ['c', 'a', 'b']);
    assert.deepEqual(result.inOrder, ['d', 'e', 'f']);
  } finally {
    await close();
  }
});
