// docs/openapi.yaml checked by Redocly's linter with its strict recommended rules
// (every warning counts as an error). It runs in docs/, where .redocly.lint-ignore.yaml names
// the few operations a rule does not fit.
// usage: node lint.test.js <source dir> <build dir>
'use strict';

const childProcess = require('node:child_process');
const path = require('node:path');
const { installPackages } = require('./npm_packages');

const [sourceDir, buildDir] = process.argv.slice(2);
const { dir } = installPackages(buildDir);
const redocly = path.join(dir, 'node_modules', '.bin', 'redocly');
const result = childProcess.spawnSync(redocly,
  ['lint', '--extends=recommended-strict', '--format=stylish', 'openapi.yaml'],
  { cwd: path.join(sourceDir, 'docs'), stdio: 'inherit', env: { ...process.env, REDOCLY_TELEMETRY: 'off', REDOCLY_SUPPRESS_UPDATE_NOTICE: 'true' } });
process.exit(result.status === null ? 1 : result.status);
