// The contract test's traffic through a validating proxy: Stoplight's prism (npm, pinned in
// package-lock.json) in front of the running service with `--errors`, so an answer or a request
// that breaks docs/openapi.yaml comes back as prism's problem report instead of the service's
// answer. Every request the proxy can route is sent through it (what it cannot: CONNECT, which
// no operation names, and paths the document does not list, or spells otherwise; the contract
// test checks those directly), and prism must report no violation, in its answers or its log.
// Two kinds of HEAD answer are checked directly only, for the proxy's sake: one of a JSON type
// (prism reads the body of every JSON answer, and a HEAD answer has none) and the server's own
// refusals, which carry their body even on HEAD, since they are sent before the request line
// is taken apart (Node's HTTP parser refuses that).
//
// usage: node prism_contract.test.js <build dir> <openapi.yaml> <service port>
'use strict';

const childProcess = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const { installPackages } = require('./npm_packages');
const { KNOWN_METHODS, requestsFor, describe, send } = require('./traffic');

const [buildDir, docPath, servicePort] = process.argv.slice(2);
const { require: npmRequire, dir } = installPackages(buildDir);
const YAML = npmRequire('yaml');
const doc = YAML.parse(fs.readFileSync(docPath, 'utf8'));

const paths = Object.entries(doc.paths).map(([template, item]) => ({
  template,
  prefix: item['x-prefix-match'],
  operations: Object.fromEntries(KNOWN_METHODS.map((m) => [m, item[m.toLowerCase()]]).filter(([, op]) => op)),
  regex: new RegExp(`^${template.replace(/\{\w+\}/g, '[^/]+')}$`),
}));

// As the proxy routes: exact paths, no letter case or trailing slash folded.
const routable = (request) => !request.unlisted && !request.otherMethod &&
  paths.some((p) => p.regex.test(request.path.split('?')[0]));

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
    server.on('error', reject);
  });
}

function startPrism(port) {
  const prism = childProcess.spawn(path.join(dir, 'node_modules', '.bin', 'prism'),
    ['proxy', docPath, `http://127.0.0.1:${servicePort}`, '--errors', '--cors=false', '--host', '127.0.0.1', '--port', String(port)],
    { stdio: ['ignore', 'pipe', 'pipe'] });
  const log = [];
  const ready = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`prism did not start in 60 s:\n${log.join('')}`)), 60000);
    const take = (chunk) => {
      log.push(chunk.toString());
      if (log.join('').includes('Prism is listening')) { clearTimeout(timer); resolve(); }
    };
    prism.stdout.on('data', take);
    prism.stderr.on('data', take);
    prism.on('exit', (code) => { clearTimeout(timer); reject(new Error(`prism exited with ${code}:\n${log.join('')}`)); });
  });
  return { prism, log, ready };
}

// Prism's verdict on one exchange: its problem report, or the violations it attached.
function violationsOf(answer) {
  const field = (name) => answer.fields.find(([n]) => n === name)?.[1];
  if (field('sl-violations')) return field('sl-violations');
  if ((field('content-type') || '').startsWith('application/problem+json')) return answer.body.toString();
  return null;
}

// Whether the proxy can read the service's answer to this HEAD request.
async function proxyReads(request) {
  const answer = await send(Number(servicePort), request);
  const type = answer.fields.find(([n]) => n === 'content-type')?.[1] || '';
  return !type.startsWith('application/json') && answer.body.length === 0;
}

async function main() {
  const port = await freePort();
  const { prism, log, ready } = startPrism(port);
  try {
    await ready;
    const requests = requestsFor(paths);
    const through = requests.filter(routable);
    const problems = [];
    let direct = 0;
    for (const request of through) {
      try {
        if (request.method === 'HEAD' && !(await proxyReads(request))) {
          direct++;
          continue;
        }
        const violations = violationsOf(await send(port, request));
        if (violations) problems.push(`${describe(request)}: ${violations}`);
      } catch (e) {
        problems.push(`${describe(request)}: ${e.message}`);
      }
    }
    const logged = log.join('').split('\n').filter((l) => /✖|violation/i.test(l));
    console.log(`[prism] ${through.length - direct} of ${requests.length} requests through the proxy, ` +
      `${problems.length} answers with violations, ${logged.length} log lines of errors`);
    if (problems.length || logged.length) {
      console.error([...problems, ...logged].join('\n'));
      process.exitCode = 1;
    }
  } finally {
    prism.kill('SIGTERM');
  }
}

main().catch((e) => { console.error(e); process.exit(1); });
