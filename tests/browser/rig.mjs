// What every browser test shares: keys in the private Secret Service, a virtual card, the issuing server, the host
// registered for the test's own HOME, and the demo scenario driven through the page. The tests run inside
// tests/support/with-pcscd-and-keyring.sh, so HOME is a temporary folder and pcscd and the keyring are private.
import { spawn, spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import path from 'node:path';
import assert from 'node:assert/strict';

export const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../..');
export const bin = process.env.FENU_BIN_DIR;
export const home = process.env.HOME;
export const EXTENSION_ID = 'oajbakpkfflmpdgplklcjmjnbjojndoj';
export const FIREFOX_ID = 'sample@fenu-bridge.org';

// The npm packages come from the build tree, where the test's fixture ran npm ci against the lock file.
export const requireFromModules = createRequire(path.join(process.env.FENU_NODE_MODULES, 'x.js'));

export function step(text) {
  console.log(`[${new Date().toISOString().slice(11, 23)}] ${text}`);
}

function run(argv, input) {
  const r = spawnSync(argv[0], argv.slice(1), { input, encoding: 'utf8' });
  assert.equal(r.status, 0, `${argv.join(' ')}: ${r.stderr}`);
  return r.stdout;
}

// Processes this test started; each is stopped (by its own id) when the test ends.
const started = new Set();
export function track(child) {
  started.add(child);
  child.on('exit', () => started.delete(child));
  return child;
}
export function stopAll() {
  for (const child of started) child.kill('SIGKILL');
}

export function exited(child) {
  return child.exitCode !== null || child.signalCode !== null
    ? Promise.resolve()
    : new Promise((resolve) => child.once('exit', resolve));
}

export class Rig {
  constructor(name) {
    this.name = name;
    assert.ok(bin, 'FENU_BIN_DIR is not set');
    assert.ok(process.env.PCSCLITE_CSOCK_NAME, 'run under tests/support/with-pcscd-and-keyring.sh');
    this.dir = fs.mkdtempSync(path.join(home, `${name}-`));
    this.hostPids = path.join(this.dir, 'host.pids');
    this.hostLog = path.join(this.dir, 'host.log');
    this.cardLogs = [path.join(this.dir, 'card0.log'), path.join(this.dir, 'card1.log')];
    this.cards = [null, null];
  }

  // Everything a browser needs before it starts: keys, the host registered for this HOME, a card in reader 0 and
  // the issuing server. A watchdog ends the test with the logs if it runs longer than ms.
  async prepare(ms) {
    this.watchdog = setTimeout(() => {
      console.error(`${this.name} test: out of time`);
      this.dumpLogs();
      stopAll();
      process.exit(1);
    }, ms);
    this.makeKeys();
    this.writeHostWrapper();
    this.register();
    await this.insertCard();
    await this.startIssuingServer();
  }

  // Stops what the test started, the watchdog included.
  finish() {
    stopAll();
    clearTimeout(this.watchdog);
  }

  // A signing key and an envelope key, made with fenu-bridge-issue and stored in the private Secret Service.
  makeKeys() {
    const issue = path.join(bin, 'fenu-bridge-issue');
    run([issue, 'keygen', 'signing', '--out', path.join(this.dir, 'signing')]);
    run([issue, 'keygen', 'envelope', '--id', 'demo-envelope', '--out', path.join(this.dir, 'envelope')]);
    for (const record of ['signing.json', 'envelope.json']) {
      run([path.join(bin, 'fenu-bridge-provision'), 'put'], fs.readFileSync(path.join(this.dir, record)));
    }
  }

  // The host the browser starts: fenu-bridge itself, behind a script that notes its process id (exec keeps it) so
  // the test can end the host, and keeps its diagnostic log.
  writeHostWrapper() {
    this.hostPath = path.join(this.dir, 'fenu-bridge-host');
    fs.writeFileSync(this.hostPath,
      `#!/bin/sh\necho $$ >> '${this.hostPids}'\nexec '${path.join(bin, 'fenu-bridge')}' "$@" 2>> '${this.hostLog}'\n`,
      { mode: 0o755 });
  }

  // Registers the host for this user (HOME) in the Chromium and Firefox per-user folders.
  register() {
    registerForUser({ hostPath: this.hostPath, extensionId: EXTENSION_ID, firefoxId: FIREFOX_ID });
  }

  hostPid() {
    const pids = fs.existsSync(this.hostPids) ? fs.readFileSync(this.hostPids, 'utf8').trim().split('\n') : [];
    return Number(pids[pids.length - 1]);
  }

  hostCount() {
    return fs.existsSync(this.hostPids) ? fs.readFileSync(this.hostPids, 'utf8').trim().split('\n').length : 0;
  }

  // A card in the reader that answers the demo bundle's READ BINARY with 00 07 "Foo!" and 90 00, after delayMs.
  async insertCard(delayMs = 0, reader = 0) {
    assert.equal(this.cards[reader], null);
    const log = this.cardLogs[reader];
    fs.writeFileSync(log, '');
    const answer = `00B0000006=0007466F6F219000${delayMs ? `@${delayMs}` : ''}`;
    this.cards[reader] = track(spawn(path.join(bin, 'fenu-vcard'),
      ['--port', process.env[`FENU_VPCD_PORT${reader}`], '--atr', '3B8080010101', '--quiet', '--record', log,
       '--exact', answer], { stdio: 'inherit' }));
  }

  async removeCard(reader = 0) {
    const card = this.cards[reader];
    this.cards[reader] = null;
    card.kill('SIGTERM');
    await exited(card);
  }

  // Resolves when the card has received the command (the reader driver's own traffic is "control" lines).
  async cardReceived(apdu, timeoutMs = 20000) {
    const until = Date.now() + timeoutMs;
    while (Date.now() < until) {
      if (fs.readFileSync(this.cardLogs[0], 'utf8').split('\n').some((line) => line.toUpperCase() === apdu)) return;
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
    assert.fail(`the card never received ${apdu}`);
  }

  // The issuing server on a free port, serving the demo page; resolves with its origin.
  async startIssuingServer() {
    const server = track(spawn(path.join(bin, 'fenu-bridge-issue-server'),
      ['--port', '0', '--www', path.join(root, 'demo/page'), '--signing-key', path.join(this.dir, 'signing.pem'),
       '--envelope-key', path.join(this.dir, 'envelope.json')], { stdio: ['ignore', 'pipe', 'inherit'] }));
    const port = await new Promise((resolve, reject) => {
      let text = '';
      server.stdout.on('data', (chunk) => {
        text += chunk;
        if (text.includes('\n')) resolve(Number(text.trim()));
      });
      server.once('exit', (code) => reject(new Error(`the issuing server ended with ${code}`)));
    });
    this.origin = `http://127.0.0.1:${port}`;
    return this.origin;
  }

  dumpLogs() {
    for (const file of [this.hostLog]) {
      if (fs.existsSync(file)) console.log(`--- ${path.basename(file)}\n${fs.readFileSync(file, 'utf8')}`);
    }
  }
}

// Registers the host for this user: org.fenu.bridge.json in the Chromium and Firefox folders below HOME.
export function registerForUser({ hostPath, extensionId, firefoxId }) {
  run([path.join(bin, 'fenu-bridge-register'), 'install', '--user', '--extension-id', extensionId,
       '--firefox-id', firefoxId, '--host', hostPath]);
}

// The demo scenario through the page. `page` adapts the browser driver: goto(url), click(selector),
// waitFor(fn, arg) (fn runs in the page and is polled until truthy; resolves with its value), open() (another tab,
// adapted the same way) and close(). `exited` is what the
// browser says when the host ends: Chromium's runtime.lastError, or the extension's own words where Firefox gives
// the port no error.
export async function runScenario(rig, page, { exited }) {
  const state = (selector) => page.waitFor((s) => document.querySelector(s).dataset.state, selector);
  const waitState = (selector, wanted) =>
    page.waitFor(([s, w]) => document.querySelector(s).dataset.state === w, [selector, wanted]);
  const text = (selector) => page.waitFor((s) => document.querySelector(s).textContent || ' ', selector);
  const eventCount = () => page.waitFor(() => String(document.querySelectorAll('#events li').length));
  const waitEvent = (pattern) =>
    page.waitFor((p) => [...document.querySelectorAll('#events li')].map((li) => li.textContent)
      .find((t) => new RegExp(p).test(t)), pattern);
  const clearError = () => page.waitFor(() => {
    const e = document.querySelector('#error');
    e.textContent = '';
    e.dataset.state = 'none';
    return true;
  });

  step('demo page');
  await page.goto(`${rig.origin}/`);

  step('list readers');
  await page.click('#list');
  await page.waitFor(() => document.querySelector('#readers').dataset.count === '2');
  const readers = await text('#readers');
  assert.match(readers, /0: Virtual PCD 00 00 card 3B8080010101/);
  assert.match(readers, /1: Virtual PCD 00 01 \(empty\)/);
  assert.equal(await state('#host-status'), 'running');
  assert.equal(rig.hostCount(), 1);

  step('connect reader 0');
  await page.click('#readers li[data-index="0"] button');
  await waitState('#connection', 'connected');
  assert.match(await text('#connection'), /reader 0; session nonce [A-Za-z0-9_-]{43}, next counter 1\./);

  step('sign and transmit: the fingerprint prompt, its acknowledgement, the parsed result');
  await page.click('#sign-transmit');
  await page.waitFor(() => !document.querySelector('#prompt').hidden);
  assert.match(await text('#prompt-data'), /RequireFingerPrint DEADBEEF/);
  assert.equal(await state('#result'), 'waiting');
  await page.click('#ack');
  await waitState('#result', 'done');
  assert.deepEqual(JSON.parse(await text('#result')), { cmdIdx: 0, cmdRes: { id: ['1792'], label: ['Foo!'] } });
  assert.match(await text('#connection'), /next counter 2\./);

  step('card removed and inserted again: events');
  const before = Number(await eventCount());
  await rig.removeCard();
  assert.equal(await waitEvent('^card removed: reader 0$'), 'card removed: reader 0');
  await rig.insertCard(30000);  // this card answers slowly, for the host killed mid-transaction below
  assert.equal(await waitEvent('^card inserted: reader 0 ATR 3B8080010101$'), 'card inserted: reader 0 ATR 3B8080010101');
  // A card for reader 1 too, used at the end; the host that reports it has surely begun to watch the readers.
  await rig.insertCard(0, 1);
  assert.equal(await waitEvent('^card inserted: reader 1'), 'card inserted: reader 1 ATR 3B8080010101');
  assert.ok(Number(await eventCount()) >= before + 3);

  step('disconnect');
  await page.click('#disconnect');
  await waitState('#connection', 'none');
  assert.equal(await state('#error'), 'none');

  step('the host ends: the page is told, and the next call starts a new host');
  const first = rig.hostPid();
  process.kill(first, 'SIGTERM');
  await waitState('#host-status', 'disconnected');
  assert.equal(await text('#host-status'), `disconnected: ${exited}`);
  await page.click('#list');
  await waitState('#host-status', 'running');
  assert.equal(rig.hostCount(), 2);
  assert.notEqual(rig.hostPid(), first);

  step('the host killed while the card works on a transmit: the page gets an error at once');
  await page.click('#readers li[data-index="0"] button');
  await waitState('#connection', 'connected');
  await clearError();
  await page.click('#sign-transmit');
  await page.waitFor(() => !document.querySelector('#prompt').hidden);
  await page.click('#ack');
  await rig.cardReceived('00B0000006');
  const killedAt = Date.now();
  process.kill(rig.hostPid(), 'SIGKILL');
  await waitState('#error', 'host_disconnected');
  const waited = Date.now() - killedAt;
  assert.ok(waited < 5000, `the page waited ${waited} ms`);
  assert.equal(await text('#error'), `transmit: host_disconnected: ${exited}`);
  assert.equal(await state('#result'), 'error');
  assert.equal(await state('#host-status'), 'disconnected');
  step(`the page saw the error ${waited} ms after the kill`);

  step('and the next call works again');
  await page.click('#list');
  await waitState('#host-status', 'running');
  assert.equal(rig.hostCount(), 3);

  step('a second page is refused the reader the first page holds, and gets it once the first page is closed');
  // Reader 1: reader 0's slow card still works on the killed host's command.
  await page.waitFor(() => !document.querySelector('#readers li[data-index="1"] button').disabled);
  await page.click('#readers li[data-index="1"] button');
  await waitState('#connection', 'connected');
  const other = await page.open();
  await other.goto(`${rig.origin}/`);
  await other.click('#list');
  await other.waitFor(() => document.querySelector('#readers').dataset.count === '2');
  await other.click('#readers li[data-index="1"] button');
  await other.waitFor(() => document.querySelector('#error').dataset.state === 'sharing_violation');
  await page.close();
  // The extension gives the reader back when it sees the page's port close, a moment after the tab is gone.
  let connected = false;
  for (let attempt = 0; attempt < 50 && !connected; attempt++) {
    await other.waitFor(() => {
      document.querySelector('#error').dataset.state = 'none';
      return true;
    });
    await other.click('#readers li[data-index="1"] button');
    const outcome = await other.waitFor(() => {
      if (document.querySelector('#connection').dataset.state === 'connected') return 'connected';
      const error = document.querySelector('#error').dataset.state;
      return error !== 'none' && error;
    });
    connected = outcome === 'connected';
    if (!connected) assert.equal(outcome, 'sharing_violation');
  }
  assert.ok(connected, 'the reader was never given back');
  assert.equal(rig.hostCount(), 3);
}
