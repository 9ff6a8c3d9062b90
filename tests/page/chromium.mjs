// What the page tests share: where the tools are, and Debian's Chromium started
// headless without anything that reaches the network.
import path from 'node:path';
import { chromium } from 'playwright-core';

export const root = path.resolve(import.meta.dirname, '../..');
export const pageTool = process.env.ZQ_PAGE_TOOL ?? path.join(root, 'build/test-linux/zq-page');

export function launchChromium() {
  return chromium.launch({
    executablePath: process.env.ZQ_CHROMIUM ?? '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
}
