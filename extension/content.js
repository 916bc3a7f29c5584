// Firefox has no externally_connectable: this content script carries a page's messages to the background and back
// over window.postMessage, tagged so that neither side mistakes other traffic for ours.
'use strict';

(() => {
  const api = globalThis.browser ?? globalThis.chrome;
  const origin = window.location.origin;
  let port = null;

  function toPage(message) {
    window.postMessage({ fenu: 'from-extension', message }, origin);
  }

  function open() {
    if (port) return port;
    port = api.runtime.connect({ name: 'fenu-page' });
    port.onMessage.addListener(toPage);
    port.onDisconnect.addListener(() => {
      port = null;
      toPage({ extensionDisconnected: true });
    });
    return port;
  }

  window.addEventListener('message', (event) => {
    if (event.source !== window || event.origin !== origin) return;
    const data = event.data;
    if (!data || data.fenu !== 'to-extension') return;
    open().postMessage(data.message);
  });

  // Lets the page tell that the bridge is there before it sends anything.
  if (document.documentElement) document.documentElement.dataset.fenuBridge = 'content-script';
})();
