// The sample extension in Debian's Firefox ESR (headless, through puppeteer-core over WebDriver BiDi, installed as
// a temporary add-on), with the host registered in the per-user folder of this test's HOME: the same demo
// scenario as in Chromium, the page reaching the extension through its content script.
import fs from 'node:fs';
import path from 'node:path';
import { Rig, root, step, requireFromModules, runScenario } from './rig.mjs';

const puppeteer = requireFromModules('puppeteer-core');

const rig = new Rig('firefox');
let browser = null;

try {
  await rig.prepare(100000);

  // The Firefox variant: the shared scripts with the Firefox manifest.
  const extension = path.join(rig.dir, 'firefox-extension');
  fs.mkdirSync(extension);
  for (const file of ['background.js', 'content.js']) {
    fs.copyFileSync(path.join(root, 'extension', file), path.join(extension, file));
  }
  fs.copyFileSync(path.join(root, 'extension/firefox/manifest.json'), path.join(extension, 'manifest.json'));

  step('firefox-esr with the temporary add-on');
  browser = await puppeteer.launch({
    browser: 'firefox',
    executablePath: '/usr/bin/firefox-esr',
    headless: true,
    protocol: 'webDriverBiDi',
    extraPrefsFirefox: {
      'app.update.enabled': false,
      'browser.shell.checkDefaultBrowser': false,
      'datareporting.policy.dataSubmissionEnabled': false,
      'extensions.update.enabled': false,
      'network.captive-portal-service.enabled': false,
    },
  });
  await browser.installExtension(extension);
  const open = async () => {
    const page = await browser.newPage();
    page.on('console', (m) => console.log(`page: ${m.text()}`));
    return {
      goto: async (url) => {
        await page.goto(url);
        // The content script marks the page when it is there.
        await page.waitForFunction(() => document.documentElement.dataset.fenuBridge === 'content-script',
          { timeout: 20000 });
      },
      click: (selector) => page.click(selector),
      waitFor: async (fn, arg) => (await page.waitForFunction(fn, { timeout: 20000, polling: 50 }, arg)).jsonValue(),
      open,
      close: () => page.close(),
    };
  };
  await runScenario(rig, await open(), { exited: 'Native host disconnected.' });
  step('firefox: passed');
} catch (e) {
  console.error(e);
  rig.dumpLogs();
  process.exitCode = 1;
} finally {
  if (browser) await browser.close().catch(() => {});
  rig.finish();
}
