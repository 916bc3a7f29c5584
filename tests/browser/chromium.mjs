// The sample extension in Debian's Chromium (headless, through playwright-core), with the host registered in the
// per-user folder of this test's HOME: the demo page lists readers, connects, runs a signed command with its
// prompt, sees card events, and sees the host end and be killed mid-transaction.
import path from 'node:path';
import { Rig, root, home, step, requireFromModules, runScenario } from './rig.mjs';

const { chromium } = requireFromModules('playwright-core');

const rig = new Rig('chromium');
let context = null;

try {
  await rig.prepare(100000);

  step('chromium with the unpacked extension');
  const extension = path.join(root, 'extension');
  // The default profile's folder under HOME, so the per-user NativeMessagingHosts folder is the one read.
  context = await chromium.launchPersistentContext(path.join(home, '.config/chromium'), {
    executablePath: '/usr/bin/chromium',
    headless: false,
    args: ['--headless=new', '--disable-background-networking', '--disable-component-update', '--disable-sync',
           '--no-first-run', '--disable-quic', '--no-sandbox', '--disable-gpu',
           `--disable-extensions-except=${extension}`, `--load-extension=${extension}`],
  });
  const worker = context.serviceWorkers()[0] || await context.waitForEvent('serviceworker');
  if (!worker.url().startsWith('chrome-extension://oajbakpkfflmpdgplklcjmjnbjojndoj/')) {
    throw new Error(`the extension has the id of ${worker.url()}`);
  }
  const open = async () => {
    const page = await context.newPage();
    page.on('console', (m) => console.log(`page: ${m.text()}`));
    return {
      goto: (url) => page.goto(url),
      click: (selector) => page.click(selector),
      waitFor: async (fn, arg) => (await page.waitForFunction(fn, arg, { timeout: 20000 })).jsonValue(),
      open,
      close: () => page.close(),
    };
  };
  await runScenario(rig, await open(), { exited: 'Native host has exited.' });
  step('chromium: passed');
} catch (e) {
  console.error(e);
  rig.dumpLogs();
  process.exitCode = 1;
} finally {
  if (context) await context.close().catch(() => {});
  rig.finish();
}
