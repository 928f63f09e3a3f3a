// Contract test: every operation that docs/openapi.yaml documents is called on a running
// service, and each answer is validated against the document: its status must be one the
// operation lists, every header it carries must be documented for that answer (and match
// its schema; required ones must be there), and its body must match the media type and the
// schema (JSON schema 2020-12, by ajv). Every documented answer must be seen at least once.
// Methods a documented path does not serve, and paths the document does not list, must get
// the answers the document gives for them (`x-other-methods`, `x-unlisted-paths`), so a
// route the service answers but the document leaves out fails the test.
//
// usage: node contract.test.js <build dir> <openapi.yaml> <port>
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const net = require('node:net');
const zlib = require('node:zlib');
const { installPackages } = require('./npm_packages');

const KNOWN_METHODS = ['GET', 'HEAD', 'POST', 'PUT', 'DELETE', 'CONNECT', 'OPTIONS', 'TRACE', 'PATCH'];
// Hop-by-hop: about this connection, not the answer.
const TRANSPORT_HEADERS = new Set(['connection']);
const COMPONENTS_ID = 'https://ansprechpartner.invalid/components';

const [buildDir, docPath, portText] = process.argv.slice(2);
const port = Number(portText);
const { require: npmRequire } = installPackages(buildDir);
const YAML = npmRequire('yaml');
const Ajv2020 = npmRequire('ajv/dist/2020').default;

const doc = YAML.parse(fs.readFileSync(docPath, 'utf8'));
const ajv = new Ajv2020({ allErrors: true, strict: true });
ajv.addFormat('int64', { type: 'number', validate: Number.isSafeInteger });
const toComponents = (schema) => JSON.parse(JSON.stringify(schema).replaceAll('"#/components/schemas/', `"${COMPONENTS_ID}#/$defs/`));
ajv.addSchema({ $id: COMPONENTS_ID, $defs: toComponents(doc.components.schemas) });
const validators = new Map();
function validatorFor(schema) {
  const key = JSON.stringify(schema);
  if (!validators.has(key)) validators.set(key, ajv.compile(toComponents(schema)));
  return validators.get(key);
}

// Follows a local $ref (other than into schemas, which ajv resolves).
function deref(object) {
  let o = object;
  while (o && typeof o.$ref === 'string') {
    o = o.$ref.slice(2).split('/').map((p) => p.replaceAll('~1', '/').replaceAll('~0', '~'))
      .reduce((node, part) => node[part], doc);
  }
  return o;
}

// ---- the document's paths, as the service's routing matches them

const paths = Object.entries(doc.paths).map(([template, item]) => {
  const names = [];
  const pattern = template.split('/').map((segment) => {
    const m = /^\{(\w+)\}$/.exec(segment);
    if (!m) return segment.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
    names.push(m[1]);
    return '([^/]+)';
  }).join('/');
  const regex = new RegExp(`^${pattern}${item['x-prefix-match'] ? '' : '$'}`);
  const operations = Object.fromEntries(KNOWN_METHODS.map((m) => [m, item[m.toLowerCase()]]).filter(([, op]) => op));
  const parameters = (item.parameters || []).map(deref);
  return { template, item, regex, names, operations, parameters };
});

// The documented path that takes a request path, with its parameter values; null for none.
function matchPath(requestPath) {
  let p = requestPath.split('?')[0].toLowerCase();
  if (p.length > 1) p = p.replace(/\/+$/, '');
  for (const entry of paths) {
    const m = entry.regex.exec(p) || (entry.item['x-prefix-match'] && p.startsWith(entry.template) ? [p] : null);
    if (!m) continue;
    const values = Object.fromEntries(entry.names.map((n, i) => [n, requestPath.split('?')[0].split('/')[entry.template.split('/').indexOf(`{${n}}`)]]));
    const ok = entry.parameters.filter((q) => q.in === 'path').every((q) => validatorFor(q.schema)(values[q.name]));
    if (ok) return entry;
  }
  return null;
}

// ---- a raw HTTP/1.1 client: exact header lines, any method

// A refused request is closed with bytes of it still unread, so the answer may arrive together
// with a reset: what arrived counts, and a reset before the answer is tried again.
async function send(request) {
  for (let attempt = 1; ; attempt++) {
    try {
      return await sendOnce(request);
    } catch (e) {
      if (e.code !== 'ECONNRESET' || attempt === 5) throw e;
    }
  }
}

function sendOnce({ method, path, headers = {}, body = '' }) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1');
    const chunks = [];
    const lines = [`${method} ${path} HTTP/1.1`, 'Host: 127.0.0.1', 'Connection: close'];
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

// ---- validation of one answer against one documented response

function decode(answer, field) {
  const encoding = field('content-encoding');
  if (encoding === 'br') return zlib.brotliDecompressSync(answer.body);
  if (encoding === 'gzip') return zlib.gunzipSync(answer.body);
  if (encoding === 'deflate') return zlib.inflateSync(answer.body);
  return answer.body;
}

function checkAnswer(answer, response, { method, label }) {
  const problems = [];
  const values = (name) => answer.fields.filter(([n]) => n === name).map(([, v]) => v);
  const field = (name) => values(name)[0];
  const documented = new Map(Object.entries(response.headers || {}).map(([n, h]) => [n.toLowerCase(), deref(h)]));
  for (const [name, header] of documented) {
    const got = values(name);
    if (header.required && got.length === 0) problems.push(`missing header ${name}`);
    for (const value of got) {
      const v = validatorFor(header.schema);
      if (!v(value)) problems.push(`header ${name}: ${JSON.stringify(value)} ${ajv.errorsText(v.errors)}`);
    }
  }
  for (const [name] of answer.fields) {
    if (name !== 'content-type' && !documented.has(name) && !TRANSPORT_HEADERS.has(name)) {
      problems.push(`undocumented header ${name}`);
    }
  }
  const contentType = field('content-type');
  const content = response.content;
  const hasBody = (method !== 'HEAD' || response['x-body-on-head'] === true) && answer.status !== 204;
  if (hasBody && Number(field('content-length')) !== answer.body.length) {
    problems.push(`Content-Length ${field('content-length')} but ${answer.body.length} bytes`);
  }
  if (!content || !hasBody) {
    if (answer.body.length !== 0) problems.push(`a body where the document has none: ${answer.body}`);
    if (answer.status === 204 && (contentType !== undefined || field('content-length') !== undefined)) {
      problems.push('204 with Content-Type or Content-Length');
    }
  } else if (!content[contentType]) {
    problems.push(`Content-Type ${JSON.stringify(contentType)}, documented: ${Object.keys(content).join(' | ')}`);
  } else {
    const text = decode(answer, field).toString('utf8');
    let value = text;
    if (contentType.startsWith('application/json')) {
      try { value = JSON.parse(text); } catch (e) { problems.push(`no JSON: ${text}`); }
    }
    const v = validatorFor(content[contentType].schema);
    if (!v(value)) problems.push(`body ${text.slice(0, 200)}: ${ajv.errorsText(v.errors)}`);
  }
  if (problems.length) throw new Error(`${label}: status ${answer.status}\n  ${problems.join('\n  ')}`);
}

function statusKey(responses, status) {
  if (responses[String(status)]) return String(status);
  const range = `${String(status)[0]}XX`;
  return responses[range] ? range : null;
}

// ---- what the test sends

const KEY = '1b0e6a4c-6d2f-4c8e-9a0b-7f3d2e1c5a90';
const OTHER_KEY = 'any 36 bytes will do, not only UUIDs';
const PREFLIGHT = { Origin: 'https://app.example', 'Access-Control-Request-Method': 'PUT', 'Access-Control-Request-Headers': 'content-type, x-idempotency-key' };
const FILLER = { 'X-Filler': 'x'.repeat(5000) };  // the head passes 4096 bytes: 431

const requests = [
  { method: 'GET', path: '/v1/ansprechpartner/all', expect: [{ id: 1, firstname: 'Ilvana', lastname: 'Drosch' }, { id: 2, firstname: 'Berolf', lastname: 'Quandtner' }] },
  { method: 'GET', path: '/v1/ansprechpartner/all', headers: { Origin: 'https://app.example', 'Access-Control-Request-Headers': 'x-a' } },
  { method: 'GET', path: '/V1/ANSPRECHPARTNER/ALL/', headers: { 'Accept-Encoding': 'gzip, deflate, br', 'X-Request-Id': 'client-chosen id' } },
  { method: 'HEAD', path: '/v1/ansprechpartner/all' },
  { method: 'GET', path: '/v1/ansprechpartner/1', expect: { id: 1, firstname: 'Ilvana', lastname: 'Drosch' } },
  { method: 'GET', path: '/v1/ansprechpartner/+2', expect: { id: 2, firstname: 'Berolf', lastname: 'Quandtner' } },
  { method: 'GET', path: '/v1/ansprechpartner/3' },
  { method: 'GET', path: '/v1/ansprechpartner/99999999999999999999' },
  { method: 'HEAD', path: '/v1/ansprechpartner/1' },
  { method: 'HEAD', path: '/v1/ansprechpartner/0' },
  { method: 'PUT', path: '/v1/ansprechpartner/99', body: '{"firstname":"x"}' },
  { method: 'PUT', path: '/v1/ansprechpartner/1', headers: { 'X-Idempotency-Key': 'x'.repeat(37) } },
  { method: 'DELETE', path: '/v1/ansprechpartner/-1' },
  { method: 'DELETE', path: '/v1/ansprechpartner/1', headers: { 'X-Idempotency-Key': 'x'.repeat(35) } },
  { method: 'POST', path: '/v1/ansprechpartner/new', body: '{}' },
  { method: 'POST', path: '/v1/ansprechpartner/new', headers: { 'X-Idempotency-Key': 'short' } },
  { method: 'POST', path: '/v1/ansprechpartner/new', headers: { 'X-Idempotency-Key': KEY } },
  // The same key on another method and path: the stored answer of the POST, not a DELETE's.
  { method: 'DELETE', path: '/v1/ansprechpartner/2', headers: { 'X-Idempotency-Key': KEY }, replayOf: 'POST /v1/ansprechpartner/new' },
  { method: 'PUT', path: '/v1/ansprechpartner/5', headers: { 'X-Idempotency-Key': OTHER_KEY } },
  { method: 'GET', path: '/dbg/monitor', headers: { Accept: 'application/json' } },
  { method: 'GET', path: '/dbg/monitor', headers: { Accept: 'application/json; charset=utf-8', 'Accept-Encoding': 'gzip' } },
  { method: 'GET', path: '/dbg/monitor' },
];
for (const entry of paths) {
  const concrete = entry.template.replace('{id}', '1');
  requests.push({ method: 'OPTIONS', path: concrete, headers: PREFLIGHT });
  requests.push({ method: 'OPTIONS', path: concrete });
  for (const method of Object.keys(entry.operations)) requests.push({ method, path: concrete, headers: FILLER });
  for (const method of KNOWN_METHODS.filter((m) => !entry.operations[m])) {
    requests.push({ method, path: concrete, otherMethod: true });
  }
}
// Paths next to the documented ones, and the first segments of them.
const unlisted = new Set(['/', '/v2/ansprechpartner/all', '/v1/ansprechpartner/abc', '/v1/ansprechpartner/%31', '/debug', '/dbg', '/dbg/other']);
for (const entry of paths.filter((e) => !e.item['x-prefix-match'])) {
  const concrete = entry.template.replace('{id}', '1');
  unlisted.add(`${concrete}/x`);
  unlisted.add(concrete.replace(/[^/]+$/, 'x'));
  unlisted.add(concrete.replace(/\/[^/]+$/, '') || '/');
}
for (const p of unlisted) {
  for (const method of ['GET', 'POST', 'PATCH']) requests.push({ method, path: p, unlisted: true });
}

// ---- run

async function main() {
  const seen = new Set();
  const stored = new Map();
  const failures = [];
  for (const request of requests) {
    const label = `${request.method} ${request.path}${request.headers ? ' ' + JSON.stringify(Object.fromEntries(Object.entries(request.headers).map(([k, v]) => [k, v.length > 40 ? v.slice(0, 20) + '…' : v]))) : ''}`;
    try {
      const answer = await send(request);
      const entry = matchPath(request.path);
      if (request.unlisted || !entry) {
        assert.equal(entry, null, `${label}: expected to be unlisted, but ${entry && entry.template} takes it`);
        const key = statusKey(doc['x-unlisted-paths'], answer.status);
        if (!key) throw new Error(`${label}: a path the document does not list answered ${answer.status}`);
        checkAnswer(answer, deref(doc['x-unlisted-paths'][key]), { method: request.method, label });
        seen.add(`x-unlisted-paths ${key}`);
        continue;
      }
      const viaOperation = request.replayOf ? request.replayOf.split(' ') : [request.method, request.path];
      const opEntry = request.replayOf ? matchPath(viaOperation[1]) : entry;
      if (!opEntry) throw new Error(`${label}: replays ${request.replayOf}, which the document does not list`);
      const operation = opEntry.operations[viaOperation[0]];
      if (request.otherMethod || !operation) {
        const key = statusKey(entry.item['x-other-methods'], answer.status);
        if (!key) throw new Error(`${label}: ${request.method} is not documented for ${entry.template}, yet it answered ${answer.status}`);
        const response = deref(entry.item['x-other-methods'][key]);
        checkAnswer(answer, response, { method: request.method, label });
        if (response.headers && response.headers.Allow) {
          const documented = KNOWN_METHODS.filter((m) => entry.operations[m] && m !== 'OPTIONS').join(', ');
          assert.equal(answer.fields.find(([n]) => n === 'allow')?.[1], documented, `${label}: Allow`);
        }
        seen.add(`${entry.template} x-other-methods ${key}`);
        continue;
      }
      const key = statusKey(operation.responses, answer.status);
      if (!key) throw new Error(`${label}: status ${answer.status} is not documented for ${viaOperation[0]} ${opEntry.template}`);
      const response = deref(operation.responses[key]);
      checkAnswer(answer, response, { method: viaOperation[0] === 'HEAD' ? 'HEAD' : request.method, label });
      seen.add(`${opEntry.template} ${viaOperation[0]} ${key}`);
      if (request.expect) assert.deepEqual(JSON.parse(answer.body), request.expect, label);
      const requestId = answer.fields.filter(([n]) => n === 'x-request-id').map(([, v]) => v);
      if (request.headers && request.headers['X-Request-Id']) assert.deepEqual(requestId, [request.headers['X-Request-Id']], label);
      if (request.headers && request.headers['X-Idempotency-Key'] && answer.status === 200) {
        const earlier = stored.get(request.headers['X-Idempotency-Key']);
        if (earlier) {
          assert.equal(answer.body.toString(), earlier.body.toString(), `${label}: replayed body`);
          assert.equal(requestId.length, 2, `${label}: a replay carries the current and the stored X-Request-Id`);
        } else {
          stored.set(request.headers['X-Idempotency-Key'], answer);
        }
      }
    } catch (e) {
      failures.push(e.message);
    }
  }
  for (const entry of paths) {
    for (const [method, operation] of Object.entries(entry.operations)) {
      for (const key of Object.keys(operation.responses)) {
        if (!seen.has(`${entry.template} ${method} ${key}`)) failures.push(`never seen: ${method} ${entry.template} answering ${key}`);
      }
    }
    for (const key of Object.keys(entry.item['x-other-methods'] || {})) {
      if (!seen.has(`${entry.template} x-other-methods ${key}`)) failures.push(`never seen: ${entry.template} x-other-methods ${key}`);
    }
  }
  if (!seen.has('x-unlisted-paths 404')) failures.push('never seen: an unlisted path');
  console.log(`[api] ${requests.length} requests, ${seen.size} documented answers seen`);
  if (failures.length) {
    console.error(`[api] ${failures.length} problems:\n${failures.join('\n')}`);
    process.exit(1);
  }
  console.log('[api] every answer matches the document');
}

main().catch((e) => { console.error(e); process.exit(1); });
