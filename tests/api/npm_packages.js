// The npm packages of the API checks, as pinned by package-lock.json, installed with
// `npm ci` into <build dir>/api-tests (again only when the lock file changes; scripts/test
// applies the same rule when it installs them ahead of a run without network). Tests that
// run at the same time install one after the other, under a file lock.
'use strict';

const childProcess = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { createRequire } = require('node:module');

function targetOf(buildDir) { return path.join(buildDir, 'api-tests'); }

// The marker holds the lock file of the last install that finished; it is written only after
// npm ci succeeded, so a reader outside the file lock never takes a half-filled node_modules
// for a finished one.
function markerOf(target) { return path.join(target, '.installed-lock'); }

function current(target, lock) {
  const marker = markerOf(target);
  return fs.existsSync(path.join(target, 'node_modules')) && fs.existsSync(marker) &&
    fs.readFileSync(marker, 'utf8') === lock;
}

// Runs under the lock.
function install(target) {
  const lock = fs.readFileSync(path.join(__dirname, 'package-lock.json'), 'utf8');
  if (current(target, lock)) return;
  fs.rmSync(markerOf(target), { force: true });
  fs.copyFileSync(path.join(__dirname, 'package.json'), path.join(target, 'package.json'));
  fs.writeFileSync(path.join(target, 'package-lock.json'), lock);
  console.log('[api] npm ci in', target);
  childProcess.execFileSync('npm', ['ci', '--no-audit', '--no-fund', '--ignore-scripts'], { cwd: target, stdio: 'inherit' });
  fs.writeFileSync(markerOf(target), lock);
}

function installPackages(buildDir) {
  const target = targetOf(buildDir);
  const lock = fs.readFileSync(path.join(__dirname, 'package-lock.json'), 'utf8');
  if (!current(target, lock)) {
    fs.mkdirSync(target, { recursive: true });
    childProcess.execFileSync('flock', [path.join(target, '.install-lock'), process.execPath, __filename, target],
      { stdio: 'inherit' });
  }
  return { require: createRequire(path.join(target, 'package.json')), dir: target };
}

if (require.main === module) install(process.argv[2]);

module.exports = { installPackages };
