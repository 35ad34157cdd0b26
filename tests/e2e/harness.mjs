// Shared pieces of the browser tests: a real host on 127.0.0.1 with a throw-away configuration
// and data directory, headless Chromium, the sample workbooks and an independent xlsx check.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '..', '..');
export const artifactsDir = path.join(here, 'artifacts');

const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
const HOST_BIN = process.env.TARNWICK_BIN || path.join(repoRoot, 'build', 'bin', 'tarnwick');
const PYTHON = '/usr/bin/python3';
const XLSX_TYPE = 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet';

let playwright;
async function loadPlaywright() {
  if (!playwright) {
    try {
      playwright = await import('playwright-core');
    } catch (err) {
      throw new Error(`playwright-core is missing: run "npm ci" in ${here} (${err.message})`);
    }
  }
  return playwright;
}

export function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), `tarnwick-e2e-${prefix}-`));
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Starts the host with its own configuration file and application-data root under `root`
// and resolves once it has printed its start-up line.
export async function startHost(root) {
  if (!fs.existsSync(HOST_BIN)) throw new Error(`host binary not found: ${HOST_BIN}`);
  const port = await freePort();
  const env = {
    ...process.env,
    TARNWICK_PORT: String(port),
    TARNWICK_HOST: '127.0.0.1',
    CUSTOMS_CONFIG_FILE: path.join(root, 'config', 'host-config.json'),
    PROGRAMDATA: path.join(root, 'programdata'),
    XDG_DATA_HOME: path.join(root, 'xdg'),
  };
  delete env.PORT;
  delete env.HOST;
  delete env.TARNWICK_MAX_UPLOAD_MB;
  const proc = spawn(HOST_BIN, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  // Never leave a host behind, even when the test process ends early.
  const killOnExit = () => { if (proc.exitCode === null) proc.kill('SIGKILL'); };
  process.once('exit', killOnExit);
  let output = '';
  proc.stderr.on('data', (chunk) => { output += chunk; });
  const startup = await new Promise((resolve, reject) => {
    let buffered = '';
    const timer = setTimeout(() => reject(new Error(`host did not start within 20 s:\n${output}`)), 20000);
    proc.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`host exited with ${code} before its start-up line:\n${output}`));
    });
    proc.stdout.on('data', (chunk) => {
      buffered += chunk;
      output += chunk;
      const line = buffered.split('\n').find((l) => l.trim().startsWith('{'));
      if (line) {
        clearTimeout(timer);
        proc.removeAllListeners('exit');
        resolve(JSON.parse(line));
      }
    });
  });
  return {
    url: `http://127.0.0.1:${port}`,
    port,
    startup,
    output: () => output,
    stop() {
      process.removeListener('exit', killOnExit);
      if (proc.exitCode === null) proc.kill('SIGTERM');
    },
  };
}

// What the page's Content-Security-Policy refused; any entry fails the run when it ends.
const cspViolations = [];
process.on('exit', () => {
  if (cspViolations.length > 0) {
    console.error(`Content-Security-Policy violations:\n${cspViolations.join('\n')}`);
    process.exitCode = 1;
  }
});

function watchPolicy(page) {
  page.on('console', (message) => {
    if (/Content Security Policy/i.test(message.text())) cspViolations.push(message.text());
  });
}

export async function launchBrowser() {
  const browser = await startBrowser();
  // Every page of the run reports what the policy refused.
  const newContext = browser.newContext.bind(browser);
  browser.newContext = async (...args) => {
    const context = await newContext(...args);
    context.on('page', watchPolicy);
    return context;
  };
  const newPage = browser.newPage.bind(browser);
  browser.newPage = async (...args) => {
    const page = await newPage(...args);
    watchPolicy(page);
    return page;
  };
  return browser;
}

async function startBrowser() {
  const { chromium } = await loadPlaywright();
  // launch() gives every run a fresh, temporary profile directory. A UTF-8 locale lets the
  // browser keep non-ASCII download names (under the C locale it falls back to "download").
  return chromium.launch({
    executablePath: CHROMIUM,
    env: { ...process.env, LANG: 'C.UTF-8', LC_ALL: 'C.UTF-8' },
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
      '--disable-quic',
    ],
  });
}

// The three sample source workbooks shipped in examples/.
export function exampleWorkbooks() {
  const dir = path.join(repoRoot, 'examples');
  const names = fs.existsSync(dir) ? fs.readdirSync(dir).filter((n) => n.toLowerCase().endsWith('.xlsx')) : [];
  const pick = (patterns) => {
    const name = names.find((n) => patterns.some((p) => p.test(n)));
    if (!name) throw new Error(`no sample workbook matching ${patterns.join(' or ')} in ${dir}`);
    return path.join(dir, name);
  };
  return {
    merge: pick([/merge/i, /合并/]),
    record: pick([/record/i, /备案/]),
    purchase: pick([/purchase/i, /采购/]),
  };
}

// Opens a workbook with openpyxl (an independent reader) and returns its sheet names.
export function workbookSheetNames(file) {
  const script = [
    'import json, sys, zipfile, openpyxl',
    'assert zipfile.is_zipfile(sys.argv[1]), "not a zip archive"',
    'wb = openpyxl.load_workbook(sys.argv[1])',
    'print(json.dumps(wb.sheetnames, ensure_ascii=False))',
  ].join('\n');
  const run = spawnSync(PYTHON, ['-c', script, file], { encoding: 'utf8' });
  if (run.status !== 0) throw new Error(`openpyxl could not read ${file}: ${run.stderr}`);
  return JSON.parse(run.stdout);
}

export function ensureArtifactsDir() {
  fs.mkdirSync(artifactsDir, { recursive: true });
  return artifactsDir;
}

// The window sizes every state of the page is checked at: a laptop, a large screen, a phone.
export const SCREENS = [
  { width: 1366, height: 768 },
  { width: 1920, height: 1080 },
  { width: 390, height: 844 },
];

// Text and style of a status box, and whether it is hidden.
export function readBox(page, selector) {
  return page.$eval(selector, (el) => ({
    text: el.textContent,
    style: el.className.replace('status-box', '').trim(),
    hidden: el.hidden,
  }));
}

// Whether the element is on screen, give or take the fraction of a pixel that scrolling rounds away.
export function inView(page, selector) {
  return page.$eval(selector, (el) => {
    const r = el.getBoundingClientRect();
    return r.height > 0 && r.top >= -1 && r.bottom <= window.innerHeight + 1;
  });
}

// Waits until the box shows `lines` (not the busy text), then checks text, style and that it
// is on screen.
export async function expectNotice(page, selector, lines, style, timeout = 15000) {
  const text = Array.isArray(lines) ? lines.join('\n') : lines;
  await page
    .waitForFunction(([sel, want]) => document.querySelector(sel)?.textContent === want, [selector, text], { timeout })
    .catch(() => {});
  assert.deepEqual(await readBox(page, selector), { text, style, hidden: false });
  assert.equal(await inView(page, selector), true, `${selector} is in view`);
}

// The same workbook with a different zip comment: equal to the reader, another file (another
// SHA-256) to the upload library, so it is stored under its own name.
export function workbookVariant(file, tag) {
  const bytes = fs.readFileSync(file);
  const eocd = bytes.length - 22;
  if (bytes.readUInt32LE(eocd) !== 0x06054b50 || bytes.readUInt16LE(eocd + 20) !== 0) {
    throw new Error(`${file} does not end in a zip directory without comment`);
  }
  const comment = Buffer.from(tag, 'utf8');
  const out = Buffer.concat([bytes, comment]);
  out.writeUInt16LE(comment.length, eocd + 20);
  return out;
}

// A host with its data directory set up by `admin`, an operator account `clerk`, and the sample
// workbooks saved as the shared source; `api` makes the administrator's requests without any
// page. stopWorkspace closes the given browser contexts, the browser and the host.
export async function startWorkspace(prefix, admin, clerk) {
  const files = exampleWorkbooks();
  const root = tempDir(prefix);
  const host = await startHost(root);
  const browser = await launchBrowser();
  const api = (await browser.newContext()).request;
  const expectOk = async (r) => {
    if (r.status() !== 200) throw new Error(`${r.url()}: ${r.status()} ${await r.text()}`);
  };
  await expectOk(await api.post(`${host.url}/setup/init`, { data: { ...admin, dataDir: path.join(root, 'data') } }));
  await expectOk(await api.post(`${host.url}/login`, { data: admin }));
  await expectOk(await api.post(`${host.url}/api/users`, { data: { ...clerk, role: 'operator' } }));
  const part = (kind) => ({ name: path.basename(files[kind]), mimeType: XLSX_TYPE, buffer: fs.readFileSync(files[kind]) });
  await expectOk(await api.post(`${host.url}/source/upload`, {
    multipart: { merge: part('merge'), record: part('record'), purchase: part('purchase') },
  }));
  return { files, root, host, browser, api };
}

export async function stopWorkspace(workspace, contexts) {
  for (const context of contexts) await context.close().catch(() => {});
  if (!workspace) return;
  if (workspace.browser) await workspace.browser.close();
  if (workspace.host) workspace.host.stop();
  if (workspace.root) fs.rmSync(workspace.root, { recursive: true, force: true });
}
