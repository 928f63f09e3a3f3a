// Contract test: every operation that docs/openapi.yaml documents is called on a running
// service (tests/api/traffic.js says what is sent), and each answer is validated against the
// document: its status must be one the operation lists, every header it carries must be
// documented for that answer (and match its schema; required ones must be there), and its body
// must match the media type and the schema (JSON schema 2020-12, by ajv). Every documented
// answer must be seen at least once. A replay must equal the stored answer, with the current
// and the stored `X-Request-Id` and each security header twice; no other answer repeats a
// header. Methods an operation cannot name (`x-other-methods`) and paths the document does not
// list (`x-unlisted-paths`) must get the answers the document gives for them, so a route the
// service answers but the document leaves out fails the test.
//
// usage: node contract.test.js <build dir> <openapi.yaml> <port>
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const zlib = require('node:zlib');
const { installPackages } = require('./npm_packages');
const { KNOWN_METHODS, requestsFor, describe, send: sendTo } = require('./traffic');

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

// Concrete paths before templated ones, as the document's readers match them.
const byPrecedence = [...paths].sort((a, b) => a.names.length - b.names.length);

// The documented path that takes a request path, with its parameter values; null for none.
function matchPath(requestPath) {
  let p = requestPath.split('?')[0].toLowerCase();
  if (p.length > 1) p = p.replace(/\/+$/, '');
  for (const entry of byPrecedence) {
    const m = entry.regex.exec(p) || (entry.item['x-prefix-match'] && p.startsWith(entry.template) ? [p] : null);
    if (!m) continue;
    const values = Object.fromEntries(entry.names.map((n, i) => [n, requestPath.split('?')[0].split('/')[entry.template.split('/').indexOf(`{${n}}`)]]));
    const ok = entry.parameters.filter((q) => q.in === 'path').every((q) => validatorFor(q.schema)(values[q.name]));
    if (ok) return entry;
  }
  return null;
}

const send = (request) => sendTo(port, request);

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

// The methods a path serves, as `Allow` names them: its operations whose success is not only a
// replay, but for OPTIONS.
function servedMethods(entry) {
  return KNOWN_METHODS.filter((m) => {
    const op = entry.operations[m];
    if (!op || m === 'OPTIONS') return false;
    return Object.entries(op.responses).some(([k, r]) => k.startsWith('2') && r.$ref !== '#/components/responses/Replayed');
  }).join(', ');
}

const requests = requestsFor(paths.map((e) => ({ template: e.template, operations: e.operations, prefix: e.item['x-prefix-match'] })));
const SECURITY_HEADERS = ['x-xss-protection', 'x-content-type-options', 'x-frame-options', 'cross-origin-embedder-policy',
  'cross-origin-opener-policy', 'cross-origin-resource-policy', 'origin-agent-cluster', 'referrer-policy',
  'x-dns-prefetch-control', 'x-download-options', 'x-permitted-cross-domain-policies'];

// ---- run

function countsOf(answer) {
  const counts = new Map();
  for (const [name] of answer.fields) counts.set(name, (counts.get(name) || 0) + 1);
  return counts;
}

// A replay answers as the stored request did, under the current request's and the stored ids.
function checkReplay(answer, earlier, label) {
  if (!earlier) throw new Error(`${label}: its key was not stored by this run (a service that ran the test before?)`);
  assert.equal(answer.status, earlier.status, `${label}: replayed status`);
  assert.equal(answer.body.toString(), earlier.body.toString(), `${label}: replayed body`);
  const counts = countsOf(answer);
  assert.equal(counts.get('x-request-id'), 2, `${label}: a replay carries the current and the stored X-Request-Id`);
  for (const name of SECURITY_HEADERS) assert.equal(counts.get(name), 2, `${label}: ${name} twice`);
}

function checkNoRepeats(answer, label) {
  const repeated = [...countsOf(answer)].filter(([, n]) => n > 1).map(([name]) => name);
  assert.deepEqual(repeated, [], `${label}: headers repeated outside a replay`);
}

function checkOne(request, answer, seen, stored) {
  const label = describe(request);
  const entry = matchPath(request.path);
  if (request.unlisted || !entry) {
    assert.equal(entry, null, `${label}: expected to be unlisted, but ${entry && entry.template} takes it`);
    const key = statusKey(doc['x-unlisted-paths'], answer.status);
    if (!key) throw new Error(`${label}: a path the document does not list answered ${answer.status}`);
    checkAnswer(answer, deref(doc['x-unlisted-paths'][key]), { method: request.method, label });
    checkNoRepeats(answer, label);
    seen.add(`x-unlisted-paths ${key}`);
    return;
  }
  const operation = entry.operations[request.method];
  const responses = operation ? operation.responses : entry.item['x-other-methods'];
  const where = operation ? `${entry.template} ${request.method}` : `${entry.template} x-other-methods`;
  if (!operation && !request.otherMethod) throw new Error(`${label}: no operation for ${request.method} ${entry.template}`);
  const key = statusKey(responses, answer.status);
  if (!key) throw new Error(`${label}: status ${answer.status} is not documented for ${where}`);
  const response = deref(responses[key]);
  checkAnswer(answer, response, { method: request.method, label });
  seen.add(`${where} ${key}`);
  if (request.replayOf) {
    checkReplay(answer, stored.get(request.replayOf), label);
    return;
  }
  checkNoRepeats(answer, label);
  if (request.stores) stored.set(request.stores, answer);
  const allow = answer.fields.find(([n]) => n === 'allow');
  if (allow) assert.equal(allow[1], servedMethods(entry), `${label}: Allow`);
  if (request.expect) assert.deepEqual(JSON.parse(answer.body), request.expect, label);
  const requestId = answer.fields.filter(([n]) => n === 'x-request-id').map(([, v]) => v);
  if (request.headers && request.headers['X-Request-Id']) assert.deepEqual(requestId, [request.headers['X-Request-Id']], label);
}

async function main() {
  const seen = new Set();
  const stored = new Map();
  const failures = [];
  for (const request of requests) {
    try {
      checkOne(request, await send(request), seen, stored);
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
