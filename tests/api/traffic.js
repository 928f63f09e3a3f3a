// What the API tests send, and how: every documented operation plainly, with a head too
// large (431), and for the methods the replay takes, with a key of the wrong length and with
// keys whose stored answers are of each kind (a fixed text, a 404, a 405 with and without
// `Allow`); then paths and methods next to the documented ones. The contract test checks the
// answers itself; the validating-proxy test sends the same through the proxy.
'use strict';

const net = require('node:net');

const KNOWN_METHODS = ['GET', 'HEAD', 'POST', 'PUT', 'DELETE', 'CONNECT', 'OPTIONS', 'TRACE', 'PATCH'];
// The methods the replay passes through untouched.
const SAFE_METHODS = new Set(['GET', 'HEAD', 'TRACE', 'OPTIONS']);

const OTHER_KEY = 'any 36 bytes will do, not only UUIDs';
const PREFLIGHT = { Origin: 'https://app.example', 'Access-Control-Request-Method': 'PUT', 'Access-Control-Request-Headers': 'content-type, x-idempotency-key' };
const FILLER = { 'X-Filler': 'x'.repeat(5000) };  // the head passes 4096 bytes: 431

// Keys stored first, each with an answer of another kind, then replayed on every operation
// that the replay takes.
const STORED = [
  { key: '1b0e6a4c-6d2f-4c8e-9a0b-7f3d2e1c5a90', method: 'POST', path: '/v1/ansprechpartner/new' },
  { key: '2b0e6a4c-6d2f-4c8e-9a0b-7f3d2e1c5a90', method: 'PUT', path: '/v1/ansprechpartner/abc' },
  { key: '3b0e6a4c-6d2f-4c8e-9a0b-7f3d2e1c5a90', method: 'PATCH', path: '/v1/ansprechpartner/1', headers: { Origin: 'https://app.example' } },
  { key: '4b0e6a4c-6d2f-4c8e-9a0b-7f3d2e1c5a90', method: 'POST', path: '/dbg/monitor' },
];

// `paths`: the documented paths, each { template, operations (method -> operation), prefix }.
function requestsFor(paths) {
  const requests = [
    { method: 'GET', path: '/v1/ansprechpartner/all', expect: [{ id: 1, firstname: 'Ilvana', lastname: 'Drosch' }, { id: 2, firstname: 'Berolf', lastname: 'Quandtner' }] },
    { method: 'GET', path: '/v1/ansprechpartner/all', headers: { Origin: 'https://app.example', 'Access-Control-Request-Headers': 'x-a' } },
    { method: 'GET', path: '/V1/ANSPRECHPARTNER/ALL/', headers: { 'Accept-Encoding': 'gzip, deflate, br', 'X-Request-Id': 'client-chosen id' } },
    { method: 'HEAD', path: '/v1/ansprechpartner/all' },
    { method: 'GET', path: '/v1/ansprechpartner/1', expect: { id: 1, firstname: 'Ilvana', lastname: 'Drosch' } },
    { method: 'GET', path: '/v1/ansprechpartner/+2', expect: { id: 2, firstname: 'Berolf', lastname: 'Quandtner' } },
    { method: 'GET', path: '/v1/ansprechpartner/3' },
    { method: 'GET', path: '/v1/ansprechpartner/99999999999999999999' },
    { method: 'GET', path: '/v1/ansprechpartner/abc' },
    { method: 'GET', path: '/v1/ansprechpartner/%31' },
    { method: 'HEAD', path: '/v1/ansprechpartner/1' },
    { method: 'HEAD', path: '/v1/ansprechpartner/0' },
    { method: 'PUT', path: '/v1/ansprechpartner/99', headers: { 'Content-Type': 'application/json' }, body: '{"firstname":"x"}' },
    { method: 'DELETE', path: '/v1/ansprechpartner/-1' },
    { method: 'DELETE', path: '/v1/ansprechpartner/x1' },
    { method: 'POST', path: '/v1/ansprechpartner/new', headers: { 'Content-Type': 'application/json' }, body: '{}' },
    { method: 'PUT', path: '/v1/ansprechpartner/5', headers: { 'X-Idempotency-Key': OTHER_KEY } },
    { method: 'GET', path: '/dbg/monitor', headers: { Accept: 'application/json' } },
    { method: 'GET', path: '/dbg/monitor', headers: { Accept: 'application/json; charset=utf-8', 'Accept-Encoding': 'gzip' } },
    { method: 'GET', path: '/dbg/monitor' },
  ];
  for (const s of STORED) requests.push({ method: s.method, path: s.path, headers: { ...s.headers, 'X-Idempotency-Key': s.key }, stores: s.key });
  for (const entry of paths) {
    const concrete = entry.template.replace('{id}', '1');
    requests.push({ method: 'OPTIONS', path: concrete, headers: PREFLIGHT });
    requests.push({ method: 'OPTIONS', path: concrete, headers: { Origin: 'https://app.example' } });
    for (const method of Object.keys(entry.operations)) {
      requests.push({ method, path: concrete });
      requests.push({ method, path: concrete, headers: FILLER });
      if (SAFE_METHODS.has(method)) continue;
      requests.push({ method, path: concrete, headers: { 'X-Idempotency-Key': 'x'.repeat(35) } });
      requests.push({ method, path: concrete, headers: { 'X-Idempotency-Key': 'x'.repeat(37) } });
      for (const s of STORED) {
        requests.push({ method, path: concrete, headers: { Origin: 'https://app.example', 'X-Idempotency-Key': s.key }, replayOf: s.key });
      }
    }
    for (const method of KNOWN_METHODS.filter((m) => !entry.operations[m])) {
      requests.push({ method, path: concrete, otherMethod: true });
    }
  }
  // Paths next to the documented ones, and the first segments of them.
  const unlisted = new Set(['/', '/v2/ansprechpartner/all', '/debug', '/dbg', '/dbg/other']);
  for (const entry of paths.filter((e) => !e.prefix)) {
    const concrete = entry.template.replace('{id}', '1');
    unlisted.add(`${concrete}/x`);
    unlisted.add(concrete.replace(/\/[^/]+$/, '') || '/');
  }
  for (const p of unlisted) {
    for (const method of ['GET', 'POST', 'PATCH']) requests.push({ method, path: p, unlisted: true });
  }
  return requests;
}

function describe(request) {
  const headers = request.headers ? ' ' + JSON.stringify(Object.fromEntries(Object.entries(request.headers)
    .map(([k, v]) => [k, v.length > 40 ? v.slice(0, 20) + '…' : v]))) : '';
  return `${request.method} ${request.path}${headers}`;
}

// ---- a raw HTTP/1.1 client: exact header lines, any method

// A refused request is closed with bytes of it still unread, so the answer may arrive together
// with a reset: what arrived counts, and a reset before the answer is tried again.
async function send(port, request) {
  for (let attempt = 1; ; attempt++) {
    try {
      return await sendOnce(port, request);
    } catch (e) {
      if (e.code !== 'ECONNRESET' || attempt === 5) throw e;
    }
  }
}

function sendOnce(port, { method, path, headers = {}, body = '' }) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1');
    const chunks = [];
    const lines = [`${method} ${path} HTTP/1.1`, `Host: 127.0.0.1:${port}`, 'Connection: close'];
    for (const [name, value] of Object.entries(headers)) lines.push(`${name}: ${value}`);
    if (body) lines.push(`Content-Length: ${Buffer.byteLength(body)}`);
    socket.setTimeout(10000, () => socket.destroy(new Error(`no answer to ${method} ${path} in 10 s`)));
    socket.on('connect', () => socket.write(`${lines.join('\r\n')}\r\n\r\n${body}`));
    socket.on('data', (chunk) => chunks.push(chunk));
    let failure = null;
    socket.on('error', (e) => { failure = e; });
    socket.on('close', () => {
      const raw = Buffer.concat(chunks);
      const end = raw.indexOf('\r\n\r\n');
      if (end < 0) return reject(failure || new Error(`incomplete answer to ${method} ${path}: ${raw}`));
      const [statusLine, ...headerLines] = raw.subarray(0, end).toString('latin1').split('\r\n');
      const status = Number(statusLine.split(' ')[1]);
      const fields = headerLines.map((l) => [l.slice(0, l.indexOf(':')).toLowerCase(), l.slice(l.indexOf(':') + 1).trim()]);
      resolve({ status, fields, body: raw.subarray(end + 4) });
    });
  });
}

module.exports = { KNOWN_METHODS, SAFE_METHODS, requestsFor, describe, send };
