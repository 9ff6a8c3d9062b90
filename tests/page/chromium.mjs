// What the page tests (and the demo) share: where the tools are, Debian's
// Chromium without anything that reaches the network (headless unless the demo
// shows it on a desktop), and axe-core's check.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { chromium } from 'playwright-core';

export const root = path.resolve(import.meta.dirname, '../..');
export const pageTool = process.env.ZQ_PAGE_TOOL ?? path.join(root, 'build/test-linux/zq-page');

export function launchChromium({ headless = true } = {}) {
  return chromium.launch({
    headless,
    executablePath: process.env.ZQ_CHROMIUM ?? '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
}

const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

// axe-core's findings on the page as it stands, one line each: rule and where.
export async function axeViolations(page) {
  await page.evaluate(axeSource);
  return page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ['violations'] });
    return r.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
  });
}

// Holds back every click on a link that leaves the site, on every page page
// opens from now on (Verbinden's rustdesk:// link would start a program): the
// page keeps the last one in window.opened and says it on the console.
export function holdOutsideLinks(page) {
  return page.addInitScript(() => document.addEventListener('click', (e) => {
    const a = e.target.closest('a');
    if (a && !a.href.startsWith(location.origin)) {
      e.preventDefault();
      window.opened = a.href;
      console.log(`open ${a.href}`);
    }
  }, true));
}
