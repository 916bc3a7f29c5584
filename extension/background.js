// The sample extension's background: ONE native port to fenu-bridge, shared by every page that talks to us.
//
// A page connects a runtime port (Chromium: chrome.runtime.connect(ID) from a page that externally_connectable
// allows; Firefox: through content.js) and sends {call, op, ...}; it gets back {call, result} or {call, error},
// {call, prompt} while a transmit waits for an acknowledgement, {event} for card and reader changes, and
// {hostDisconnected:{message}} when the host went away. Each page is its own caller on the host ("N.suffix"), so
// the host keeps the pages' connections apart.
'use strict';

const api = globalThis.browser ?? globalThis.chrome;
const HOST_NAME = 'org.fenu.bridge';
const COMMANDS = { list: 1, connect: 2, disconnect: 3, transmit: 4, version: 10 };

let native = null;  // the one native port, or null until the next call opens it
let nextCaller = 1;
let nextSuffix = 1;
const pages = new Set();
const pending = new Map();  // host correlation id -> { page, call }

function allowedOrigin(url) {
  try {
    const u = new URL(url);
    return u.protocol === 'http:' && (u.hostname === '127.0.0.1' || u.hostname === 'localhost');
  } catch {
    return false;
  }
}

function post(page, message) {
  try {
    page.port.postMessage(message);
  } catch {
    // The page went away meanwhile; its port's onDisconnect cleans up.
  }
}

function openNative() {
  if (native) return native;
  const port = api.runtime.connectNative(HOST_NAME);
  port.onMessage.addListener(onNativeMessage);
  port.onDisconnect.addListener((p) => onNativeDisconnect(port, p));
  native = port;
  return port;
}

// The host ended, could not be started, or was killed: every waiting call fails now, every page is told, and the
// next call starts a new host.
function onNativeDisconnect(port, p) {
  // Chromium reports why in runtime.lastError (which must be read here), Firefox in the port's error.
  const lastError = api.runtime.lastError;
  if (native !== port) return;
  native = null;
  const message = (p && p.error && p.error.message) || (lastError && lastError.message) || 'Native host disconnected.';
  const failed = [...pending.values()];
  pending.clear();
  for (const { page, call } of failed) {
    if (page) post(page, { call, error: { code: 'host_disconnected', message } });
  }
  for (const page of pages) {
    page.readers.clear();
    post(page, { hostDisconnected: { message } });
  }
}

function onNativeMessage(message) {
  if (message === null || typeof message !== 'object') return;
  if (!('i' in message)) {
    if ('e' in message) for (const page of pages) post(page, { event: message });
    return;
  }
  const entry = pending.get(message.i);
  if (!entry) return;
  if (message.p && !message.error) {
    if (entry.page) post(entry.page, { call: entry.call, prompt: { d: message.d, p: message.p } });
    return;  // the transmit's reply comes after the acknowledgement
  }
  pending.delete(message.i);
  if (entry.done) entry.done(message);
  if (!entry.page) return;
  if (message.error) return post(entry.page, { call: entry.call, error: message.error });
  const result = { ...message };
  delete result.i;  // the host's correlation id is the extension's business
  post(entry.page, { call: entry.call, result });
}

// `caller` is the page's own unless a page that has gone sends its last requests.
function sendToHost(page, call, request, done, caller = page.caller) {
  const id = `${caller}.${nextSuffix++}`;
  let port;
  try {
    port = openNative();
  } catch (e) {
    if (page) post(page, { call, error: { code: 'host_unavailable', message: String(e && e.message || e) } });
    return;
  }
  pending.set(id, { page, call, done });
  try {
    port.postMessage({ i: id, ...request });
  } catch (e) {
    pending.delete(id);
    if (page) post(page, { call, error: { code: 'host_disconnected', message: String(e && e.message || e) } });
  }
}

function readerOf(message) {
  if (typeof message.readerId === 'string') return { readerId: message.readerId };
  if (Number.isInteger(message.r) && message.r >= 0) return { r: message.r };
  return null;
}

function readerKey(reader) {
  return 'readerId' in reader ? `id:${reader.readerId}` : `r:${reader.r}`;
}

function refuse(page, call, message) {
  post(page, { call, error: { code: 'invalid_request', message } });
}

function onPageMessage(page, message) {
  if (message === null || typeof message !== 'object' || !Number.isInteger(message.call)) return;
  const { call, op } = message;
  switch (op) {
    case 'list':
    case 'version':
      return sendToHost(page, call, { c: COMMANDS[op] });
    case 'connect':
    case 'disconnect': {
      const reader = readerOf(message);
      if (!reader) return refuse(page, call, 'A reader index "r" or a "readerId" is required.');
      const request = { c: COMMANDS[op], ...reader };
      if (op === 'connect' && (message.p === 'shared' || message.p === 'exclusive')) request.p = message.p;
      return sendToHost(page, call, request, (reply) => {
        if (reply.error) return;
        if (op === 'connect') page.readers.set(readerKey(reader), reader);
        else page.readers.delete(readerKey(reader));
      });
    }
    case 'transmit': {
      // The issuing service's request as it signed it; only the host correlation id is ours to set.
      const signed = message.request;
      if (!signed || typeof signed !== 'object' || typeof signed.a !== 'string' || typeof signed.signature !== 'object') {
        return refuse(page, call, 'A signed transmit request is required.');
      }
      const reader = readerOf(signed);
      if (!reader) return refuse(page, call, 'The signed request names no reader.');
      return sendToHost(page, call, { c: COMMANDS.transmit, ...reader, a: signed.a, signature: signed.signature });
    }
    case 'ack': {
      // Acknowledges the prompt of this page's transmit `target`.
      for (const [id, entry] of pending) {
        if (entry.page === page && entry.call === message.target) {
          try {
            openNative().postMessage({ i: id, a: typeof message.text === 'string' ? message.text : '' });
          } catch (e) {
            return post(page, { call, error: { code: 'host_disconnected', message: String(e && e.message || e) } });
          }
          return post(page, { call, result: {} });
        }
      }
      return refuse(page, call, 'No transmit of this page waits for an acknowledgement.');
    }
    default:
      return refuse(page, call, 'Unknown operation.');
  }
}

// A page that goes away gives back the readers it still holds, so another page can connect to them.
function onPageGone(page) {
  pages.delete(page);
  for (const [id, entry] of pending) if (entry.page === page) entry.page = null;
  if (!native) return;
  for (const reader of page.readers.values()) {
    sendToHost(null, 0, { c: COMMANDS.disconnect, ...reader }, undefined, page.caller);
  }
  page.readers.clear();
}

function attach(port) {
  const page = { port, caller: nextCaller++, readers: new Map() };
  pages.add(page);
  port.onMessage.addListener((message) => onPageMessage(page, message));
  port.onDisconnect.addListener(() => {
    void api.runtime.lastError;
    onPageGone(page);
  });
}

// Chromium: pages of the origins in externally_connectable connect to us directly.
if (api.runtime.onConnectExternal) {
  api.runtime.onConnectExternal.addListener((port) => {
    if (!allowedOrigin(port.sender && (port.sender.origin || port.sender.url))) return port.disconnect();
    attach(port);
  });
}

// Firefox (and any browser without externally_connectable): pages reach us through content.js.
api.runtime.onConnect.addListener((port) => {
  const sender = port.sender || {};
  if (sender.id !== api.runtime.id || !allowedOrigin(sender.url)) return port.disconnect();
  attach(port);
});
