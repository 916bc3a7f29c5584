// A page's side of the sample extension: one object with promise-returning calls. In Chromium the page talks to
// the extension directly (externally_connectable); in Firefox through the extension's content script.
'use strict';

// The sample extension's id in Chromium, fixed by the "key" in extension/manifest.json.
const FENU_EXTENSION_ID = 'oajbakpkfflmpdgplklcjmjnbjojndoj';

class FenuBridgeError extends Error {
  constructor(error) {
    super(error.message || error.code);
    this.code = error.code;
    this.detail = error.detail;
  }
}

class FenuBridge {
  // handlers: onEvent(event), onPrompt(call, prompt), onHostDisconnected(message)
  constructor(handlers = {}) {
    this.handlers = handlers;
    this.nextCall = 1;
    this.calls = new Map();  // call -> { resolve, reject }
    this.transport = null;
  }

  get kind() {
    return globalThis.chrome && chrome.runtime && chrome.runtime.connect ? 'chromium' : 'content-script';
  }

  open() {
    if (this.transport) return this.transport;
    if (this.kind === 'chromium') {
      const port = chrome.runtime.connect(FENU_EXTENSION_ID);
      port.onMessage.addListener((m) => this.receive(m));
      port.onDisconnect.addListener(() => {
        void chrome.runtime.lastError;
        this.transport = null;
        this.lost('The extension closed the connection.');
      });
      this.transport = { send: (m) => port.postMessage(m) };
    } else {
      const listener = (event) => {
        if (event.source !== window || !event.data || event.data.fenu !== 'from-extension') return;
        const m = event.data.message;
        if (m && m.extensionDisconnected) {
          window.removeEventListener('message', listener);
          this.transport = null;
          this.lost('The extension closed the connection.');
        } else {
          this.receive(m);
        }
      };
      window.addEventListener('message', listener);
      this.transport = {
        send: (m) => window.postMessage({ fenu: 'to-extension', message: m }, window.location.origin),
      };
    }
    return this.transport;
  }

  lost(message) {
    const waiting = [...this.calls.values()];
    this.calls.clear();
    for (const { reject } of waiting) reject(new FenuBridgeError({ code: 'extension_disconnected', message }));
  }

  receive(m) {
    if (!m || typeof m !== 'object') return;
    if (m.event) return this.handlers.onEvent && this.handlers.onEvent(m.event);
    if (m.hostDisconnected) return this.handlers.onHostDisconnected && this.handlers.onHostDisconnected(m.hostDisconnected.message);
    const entry = this.calls.get(m.call);
    if (!entry) return;
    if (m.prompt) return this.handlers.onPrompt && this.handlers.onPrompt(m.call, m.prompt);
    this.calls.delete(m.call);
    if (m.error) entry.reject(new FenuBridgeError(m.error));
    else entry.resolve(m.result);
  }

  request(op, fields = {}) {
    const call = this.nextCall++;
    return new Promise((resolve, reject) => {
      this.calls.set(call, { resolve, reject });
      try {
        this.open().send({ call, op, ...fields });
      } catch (e) {
        this.calls.delete(call);
        this.transport = null;
        reject(new FenuBridgeError({ code: 'extension_unavailable', message: String(e && e.message || e) }));
      }
    });
  }

  listReaders() { return this.request('list').then((r) => r.d); }
  connect(reader, share) { return this.request('connect', share ? { ...reader, p: share } : reader); }
  disconnect(reader) { return this.request('disconnect', reader); }
  // request: the transmit request the issuing service signed; the answer's "d" is the bundle's result text.
  transmit(request) { return this.request('transmit', { request }); }
  acknowledge(call, text) { return this.request('ack', { target: call, text }); }
}
