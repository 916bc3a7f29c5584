// The demo page: lists readers, connects, has the issuing service (the server that serves this page) sign a
// bundle for the connection's nonce and counter, transmits it, shows the fingerprint prompt and its
// acknowledgement, the result, card events, and what happens when the host goes away.
'use strict';

const $ = (id) => document.getElementById(id);
let connection = null;  // { r, nonce, counter }

function setState(element, state, text) {
  element.dataset.state = state;
  element.textContent = text;
}

function showError(where, e) {
  setState($('error'), e.code || 'error', `${where}: ${e.code || 'error'}: ${e.message}`);
}

function addEvent(text) {
  const li = document.createElement('li');
  li.textContent = text;
  $('events').append(li);
}

function setConnection(value) {
  connection = value;
  $('sign-transmit').disabled = !value;
  $('disconnect').disabled = !value;
  if (!value) return setState($('connection'), 'none', 'No connection.');
  setState($('connection'), 'connected',
           `Connected to reader ${value.r}; session nonce ${value.nonce}, next counter ${value.counter}.`);
}

const bridge = new FenuBridge({
  onEvent(e) {
    const names = { 1: 'card inserted', 2: 'card removed', 3: 'readers added', 4: 'readers removed' };
    const where = 'r' in e ? `reader ${e.r}` : (e.n || []).join(', ');
    addEvent(`${names[e.e] || `event ${e.e}`}: ${where}${e.d ? ` ATR ${e.d}` : ''}`);
    // The list on show is stale now; a fresh one also gives the host's indexes as they are now.
    listReaders();
  },
  onPrompt(call, prompt) {
    $('prompt-data').textContent = `${prompt.p && prompt.p.key} ${prompt.d}`;
    $('prompt').hidden = false;
    $('prompt').dataset.call = String(call);
  },
  onHostDisconnected(message) {
    setState($('host-status'), 'disconnected', `disconnected: ${message}`);
    $('prompt').hidden = true;
    setConnection(null);
    addEvent(`host disconnected: ${message}`);
  },
});

function hostAnswered() {
  setState($('host-status'), 'running', 'running');
}

async function listReaders() {
  try {
    const readers = await bridge.listReaders();
    hostAnswered();
    const list = $('readers');
    list.replaceChildren();
    readers.forEach((reader, index) => {
      const li = document.createElement('li');
      li.dataset.index = String(index);
      li.dataset.atr = reader.a;
      li.textContent = `${index}: ${reader.n} ${reader.a ? `card ${reader.a}` : '(empty)'} `;
      const button = document.createElement('button');
      button.textContent = 'Connect';
      button.className = 'connect';
      button.disabled = !reader.a;
      button.addEventListener('click', () => connect(index));
      li.append(button);
      list.append(li);
    });
    list.dataset.count = String(readers.length);
  } catch (e) {
    showError('list readers', e);
  }
}

async function connect(r) {
  try {
    const reply = await bridge.connect({ r });
    hostAnswered();
    setConnection({ r, nonce: reply.sessionNonce, counter: reply.nextSessionCounter });
  } catch (e) {
    showError('connect', e);
  }
}

async function signAndTransmit() {
  const { r, nonce, counter } = connection;
  setState($('result'), 'waiting', 'waiting for the card…');
  let request;
  try {
    const body = { requestId: '1.demo', nonce, counter, readerIndex: r };
    const bundle = $('bundle').value.trim();
    if (bundle) body.bundle = JSON.parse(bundle);
    const answer = await fetch('/sign', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
    });
    request = await answer.json();
    if (!answer.ok) throw Object.assign(new Error(JSON.stringify(request)), { code: 'issuing_service' });
  } catch (e) {
    setState($('result'), 'error', '');
    return showError('sign', e);
  }
  try {
    const reply = await bridge.transmit(request);
    connection.counter += 1;
    setState($('result'), 'done', JSON.stringify(JSON.parse(reply.d), null, 2));
  } catch (e) {
    // These come after the command was accepted, so its counter is used up.
    if (['timeout', 'card_protocol_error', 'parse_error'].includes(e.code)) connection.counter += 1;
    setState($('result'), 'error', '');
    showError('transmit', e);
  } finally {
    $('prompt').hidden = true;
    if (connection) setConnection(connection);
  }
}

async function acknowledge() {
  $('prompt').hidden = true;
  try {
    await bridge.acknowledge(Number($('prompt').dataset.call), 'fingerprint accepted');
  } catch (e) {
    showError('acknowledge', e);
  }
}

async function disconnect() {
  try {
    await bridge.disconnect({ r: connection.r });
    setConnection(null);
  } catch (e) {
    showError('disconnect', e);
  }
}

$('list').addEventListener('click', listReaders);
$('sign-transmit').addEventListener('click', signAndTransmit);
$('ack').addEventListener('click', acknowledge);
$('disconnect').addEventListener('click', disconnect);
document.body.dataset.bridge = bridge.kind;
