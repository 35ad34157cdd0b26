// The browser page driven in headless Chromium against the real host: one host with a fresh
// configuration, walked through setup, login, sources, exports, history, data directories and
// logout, plus the states that need an intercepted answer (locked setup, many SKUs without price,
// markup in stored values).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import {
  ensureArtifactsDir,
  exampleWorkbooks,
  launchBrowser,
  startHost,
  tempDir,
  workbookSheetNames,
} from './harness.mjs';

const KINDS = ['merge', 'record', 'purchase'];
const WAIT = 15000;
const EXPORT_WAIT = 90000;

// Text and style of a status box, and whether it is hidden.
function readBox(page, selector) {
  return page.$eval(selector, (el) => ({
    text: el.textContent,
    style: el.className.replace('status-box', '').trim(),
    hidden: el.hidden,
  }));
}

async function waitForText(page, selector, expected, timeout = WAIT) {
  await page
    .waitForFunction(
      ([sel, want, isPattern]) => {
        const el = document.querySelector(sel);
        if (!el) return false;
        return isPattern ? new RegExp(want).test(el.textContent) : el.textContent === want;
      },
      typeof expected === 'string' ? [selector, expected, false] : [selector, expected.source, true],
      { timeout },
    )
    .catch(() => {});
}

// Waits for the status box to show `lines` and checks text and style.
async function expectStatus(page, lines, style, timeout = WAIT) {
  const text = Array.isArray(lines) ? lines.join('\n') : lines;
  await waitForText(page, '#status', text, timeout);
  assert.deepEqual(await readBox(page, '#status'), { text, style, hidden: false });
}

async function visiblePanel(page) {
  return page.$$eval(['#setupPanel', '#lockedSetupPanel', '#loginPanel', '#appPanel'].join(','), (els) =>
    els.filter((el) => !el.hidden).map((el) => el.id),
  );
}

async function listOptions(page, kind) {
  return page.$$eval(`#${kind}FileSelect option`, (opts) => opts.map((o) => ({ value: o.value, text: o.textContent })));
}

function kb(bytes) {
  return Math.round(bytes / 1024);
}

describe('browser page against a real host', () => {
  let root;
  let host;
  let browser;
  let context;
  let page;
  const uploadRequests = [];
  let jobReads = []; // bodies of the job status answers, in order
  let inFlight = 0;
  const jobRecords = async () => (await Promise.all(jobReads)).filter(Boolean);

  // Resolves once no request of the page has been running for a short while.
  async function settled() {
    for (let quiet = 0; quiet < 3; ) {
      await new Promise((resolve) => setTimeout(resolve, 50));
      quiet = inFlight === 0 ? quiet + 1 : 0;
    }
  }
  const dataDir = (name) => path.join(root, name);
  const state = {};
  let files;

  before(async () => {
    files = exampleWorkbooks();
    root = tempDir('page');
    host = await startHost(root);
    browser = await launchBrowser();
    context = await browser.newContext({
      acceptDownloads: true,
      locale: 'zh-CN',
      viewport: { width: 1280, height: 900 },
    });
    page = await context.newPage();
    page.on('request', (req) => {
      inFlight += 1;
      if (new URL(req.url()).pathname === '/source/upload') uploadRequests.push(req);
    });
    page.on('requestfinished', () => { inFlight -= 1; });
    page.on('requestfailed', () => { inFlight -= 1; });
    page.on('response', (res) => {
      if (new URL(res.url()).pathname.startsWith('/generate/status/')) jobReads.push(res.json().catch(() => null));
    });
  });

  after(async () => {
    if (browser) await browser.close();
    if (host) host.stop();
    if (root) fs.rmSync(root, { recursive: true, force: true });
  });

  it('shows the locked setup panel when setup is not allowed from this browser', async () => {
    const other = await browser.newContext();
    const p = await other.newPage();
    await p.route('**/api/status', async (route) => {
      const response = await route.fetch();
      const json = { ...(await response.json()), configured: false, setupAllowed: false, authenticated: false };
      await route.fulfill({ response, json });
    });
    await p.goto(host.url);
    await expectStatus(p, '等待主机本机初始化。', 'error');
    assert.deepEqual(await visiblePanel(p), ['lockedSetupPanel']);
    assert.equal(
      await p.textContent('#lockedSetupPanel .status-box'),
      '首次初始化只能在主机电脑本机打开 http://127.0.0.1:5320 后完成。',
    );
    assert.equal(await p.isVisible('#logoutBtn'), false);
    await other.close();
  });

  it('sets the host up with a generated password', async () => {
    await page.goto(host.url);
    await expectStatus(page, '请先初始化主机。密钥会在主机本机生成并保存。', 'busy');
    assert.deepEqual(await visiblePanel(page), ['setupPanel']);
    await page.focus('#setupPassword');
    await page.screenshot({ path: path.join(ensureArtifactsDir(), 'setup-1280.png'), fullPage: true });

    const status = await (await page.request.get(`${host.url}/api/status`)).json();
    assert.equal(await page.textContent('#hostText'), `业务同事访问地址：http://${status.localIp}:${status.port}`);
    assert.equal(await page.inputValue('#setupDataDir'), status.defaultDataDir);
    assert.equal(await page.inputValue('#setupForm [name=username]'), 'admin');

    await page.click('#randomPasswordBtn');
    const first = await page.inputValue('#setupPassword');
    await page.click('#randomPasswordBtn');
    const password = await page.inputValue('#setupPassword');
    assert.match(first, /^[A-Za-z0-9]{24}$/);
    assert.match(password, /^[A-Za-z0-9]{24}$/);
    assert.notEqual(first, password);
    assert.equal(await page.getAttribute('#setupPassword', 'type'), 'text');

    // A refused setup shows the host's message and leaves the panel in place.
    await page.fill('#setupDataDir', dataDir('data1'));
    await page.fill('#setupPassword', 'short');
    await page.click('#setupBtn');
    await expectStatus(page, '密码至少 12 位', 'error');
    assert.deepEqual(await visiblePanel(page), ['setupPanel']);

    await page.fill('#setupPassword', password);
    await page.click('#setupBtn');
    await expectStatus(page, `主机已初始化。数据目录：${dataDir('data1')}`, '');
    assert.deepEqual(await visiblePanel(page), ['loginPanel']);
    state.password = password;
  });

  it('refuses a wrong password and then logs in', async () => {
    await page.fill('#loginForm [name=username]', 'admin');
    await page.fill('#loginForm [name=password]', `${state.password}x`);
    await page.click('#loginBtn');
    await expectStatus(page, '账号或密码不正确', 'error');
    assert.deepEqual(await visiblePanel(page), ['loginPanel']);
    assert.equal(await page.isVisible('#logoutBtn'), false);

    await page.fill('#loginForm [name=password]', state.password);
    await page.click('#loginBtn');
    await expectStatus(page, ['已登录：admin（admin）', `数据目录：${dataDir('data1')}`], '');
    assert.deepEqual(await visiblePanel(page), ['appPanel']);
    assert.equal(await page.isVisible('#logoutBtn'), true);
    assert.equal(await page.inputValue('#dataDirInput'), dataDir('data1'));
    assert.equal(await page.isVisible('#dataDirNotice'), false);

    await waitForText(page, '#historyList', '暂无历史导出文件。');
    assert.equal(await page.textContent('#historyList'), '暂无历史导出文件。');
    assert.deepEqual(await readBox(page, '#sourceInfo'), {
      text: '还没有共享数据源。请先上传 1、2、3 三个数据表。',
      style: 'busy',
      hidden: false,
    });
    assert.equal(await page.isDisabled('#submitBtn'), true);
    for (const kind of KINDS) assert.deepEqual(await listOptions(page, kind), [{ value: '', text: '上传新文件' }]);

    const status = await (await page.request.get(`${host.url}/api/status`)).json();
    const templates = await page.$$eval('#templateSelect option', (opts) => opts.map((o) => [o.value, o.textContent]));
    assert.deepEqual(templates, status.templates.map((t) => [t.id, t.label]));
    assert.equal(await page.inputValue('#templateSelect'), status.templates.find((t) => t.isDefault).id);
    state.templates = status.templates;
  });

  it('sends nothing when a kind has neither a file nor a library entry', async () => {
    await page.setInputFiles('#mergeFileInput', files.merge);
    await page.setInputFiles('#purchaseFileInput', files.purchase);
    await page.click('#sourceBtn');
    await expectStatus(page, '请为以下数据表选择已上传文件或上传新文件：2. 备案总表', 'error');
    assert.equal(uploadRequests.length, 0);
    assert.equal(await page.isDisabled('#sourceBtn'), false);
  });

  it('shows why the host refused a save, or its status when it gave no reason', async () => {
    await page.setInputFiles('#recordFileInput', {
      name: '备案.xls',
      mimeType: 'application/vnd.ms-excel',
      buffer: fs.readFileSync(files.record),
    });
    await page.click('#sourceBtn');
    await expectStatus(page, '2.备案总表需上传 .xlsx：备案.xls', 'error');
    assert.equal(await page.isDisabled('#sourceBtn'), false);

    await page.route('**/source/upload', (route) => route.fulfill({ status: 502, json: {} }));
    try {
      await page.click('#sourceBtn');
      await expectStatus(page, '保存失败：502', 'error');
    } finally {
      await page.unroute('**/source/upload');
    }
    assert.equal((await readBox(page, '#sourceInfo')).style, 'busy', 'no source yet');
    uploadRequests.length = 0;
  });

  it('saves the shared source from three uploaded workbooks', async () => {
    await page.setInputFiles('#recordFileInput', files.record);
    await page.click('#sourceBtn');
    await waitForText(page, '#status', /^共享数据源已保存：/, 60000);
    const status = await readBox(page, '#status');
    assert.equal(status.style, 'ok');
    assert.equal(uploadRequests.length, 1);
    const sourceId = status.text.slice('共享数据源已保存：'.length);
    assert.match(sourceId, /^\d{8}-\d{6}-[0-9a-f]{8}$/);

    const info = await readBox(page, '#sourceInfo');
    assert.equal(info.style, 'ok');
    const lines = info.text.split('\n');
    assert.equal(lines[0], `当前数据源：${sourceId}`);
    assert.match(lines[1], /^上传时间：\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
    assert.equal(lines[2], '上传人：admin');
    assert.deepEqual(
      lines.slice(3),
      KINDS.map((k) => `- ${path.basename(files[k])}（${kb(fs.statSync(files[k]).size)} KB）`),
    );
    assert.equal(await page.isDisabled('#submitBtn'), false);

    // Each list offers the new library entry and has it chosen; the file fields keep their files.
    state.fileIds = {};
    for (const kind of KINDS) {
      const options = await listOptions(page, kind);
      assert.equal(options.length, 2);
      const chosen = await page.inputValue(`#${kind}FileSelect`);
      assert.equal(chosen, options[1].value);
      assert.ok(options[1].text.startsWith(`${path.basename(files[kind])}（${kb(fs.statSync(files[kind]).size)} KB，`));
      assert.equal(await page.$eval(`#${kind}FileInput`, (el) => el.files.length), 1);
      state.fileIds[kind] = chosen;
    }
    state.sourceId = sourceId;
  });

  it('follows an export to 100 % and downloads a valid workbook', async () => {
    jobReads = [];
    await page.click('#submitBtn');
    await page.waitForSelector('#downloadWrap:not([hidden])', { timeout: EXPORT_WAIT });
    const final = (await jobRecords()).at(-1);
    assert.equal(final.status, 'completed');
    const result = final.result;

    assert.equal(await page.textContent('#progressPercent'), '100%');
    assert.equal(await page.textContent('#progressText'), '生成完成');
    assert.equal(await page.$eval('#progressBar', (el) => el.style.width), '100%');

    const missing = result.validation.missingPriceSkus || [];
    const formulaErrors = (result.validation.formulaErrors || []).length;
    const defaultLabel = state.templates.find((t) => t.isDefault).label;
    assert.equal(result.template.label, defaultLabel);
    const priceLine =
      missing.length === 0
        ? '价格未匹配：0'
        : `价格未匹配：${missing.length} 个 SKU，已在输出表标红（${missing.slice(0, 10).join(', ')}${
            missing.length > 10 ? ` 等 ${missing.length} 个` : ''
          }）`;
    await expectStatus(
      page,
      [`生成完成：${result.outputName}`, `导出模板：${defaultLabel}`, priceLine, `公式错误：${formulaErrors}`],
      missing.length > 0 ? 'busy' : 'ok',
    );

    const rows = await page.$$eval('#summary .summary-row', (els) =>
      els.map((el) => [el.children[0].textContent, el.children[1].textContent]),
    );
    const expectedRows = Object.entries(result.validation.sheets).map(([name, s]) => [
      name,
      `${s.dataRows ?? 0} 行 / 数量 ${s.totalQty ?? '-'}`,
    ]);
    if (missing.length > 0) expectedRows.unshift(['价格未匹配', `${missing.length} 个 SKU，已标红`]);
    assert.deepEqual(rows, expectedRows);
    assert.ok(expectedRows.length > 0);

    assert.equal(await page.textContent('#downloadLink'), `下载：${result.outputName}`);
    assert.equal(await page.getAttribute('#downloadLink', 'href'), result.downloadUrl);
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#downloadLink')]);
    assert.equal(download.suggestedFilename(), result.outputName);
    const saved = path.join(root, 'download.xlsx');
    await download.saveAs(saved);
    const sheetNames = workbookSheetNames(saved);
    for (const name of Object.keys(result.validation.sheets)) assert.ok(sheetNames.includes(name), name);

    // The history card of this export.
    await waitForText(page, '#historyList', new RegExp(result.outputName.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')));
    const cards = await page.$$eval('#historyList .history-card', (els) =>
      els.map((el) => ({
        name: el.querySelector('strong').textContent,
        href: el.querySelector('a').getAttribute('href'),
        link: el.querySelector('a').textContent,
        meta: [...el.querySelectorAll('.history-meta')].map((m) => m.textContent),
      })),
    );
    assert.equal(cards.length, 1);
    assert.equal(cards[0].name, result.outputName);
    assert.equal(cards[0].href, result.downloadUrl);
    assert.equal(cards[0].link, '下载');
    assert.match(cards[0].meta[0], /^生成时间：\d{4}\/\d{1,2}\/\d{1,2} \d{2}:\d{2}:\d{2}$/);
    assert.equal(cards[0].meta[1], `导出模板：${defaultLabel}`);
    assert.equal(
      cards[0].meta[2],
      `${missing.length > 0 ? `价格未匹配 ${missing.length} 个` : '价格未匹配 0'}；公式错误 ${formulaErrors} 个`,
    );
    assert.equal(await page.isDisabled('#submitBtn'), false);
  });

  it('lays out two columns at 1280 px and one column at 800 px (screenshots)', async () => {
    const dir = ensureArtifactsDir();
    const boxes = async () => ({
      left: await page.locator('main > section.column').boundingBox(),
      right: await page.locator('main > aside.column').boundingBox(),
      merge: await page.locator('#mergeFileSelect').boundingBox(),
      record: await page.locator('#recordFileSelect').boundingBox(),
    });

    await page.setViewportSize({ width: 1280, height: 900 });
    await page.screenshot({ path: path.join(dir, 'page-1280.png'), fullPage: true });
    let b = await boxes();
    assert.equal(Math.round(b.right.width), 360);
    assert.equal(Math.round(b.left.y), Math.round(b.right.y));
    assert.ok(b.left.x + b.left.width <= b.right.x);
    assert.equal(Math.round(b.merge.y), Math.round(b.record.y));
    assert.equal(Math.round(b.left.width + b.right.width + 18), 1180);

    await page.setViewportSize({ width: 800, height: 900 });
    await page.screenshot({ path: path.join(dir, 'page-800.png'), fullPage: true });
    b = await boxes();
    assert.equal(Math.round(b.left.x), Math.round(b.right.x));
    assert.ok(b.right.y >= b.left.y + b.left.height);
    assert.ok(b.record.y > b.merge.y);
    const inner = await page.evaluate(() => document.documentElement.clientWidth);
    assert.equal(Math.round(b.left.width), inner - 40);

    await page.setViewportSize({ width: 1280, height: 900 });
  });

  it('saves a second source from library entries alone', async () => {
    await page.click('#sourceResetBtn');
    await expectStatus(page, '等待操作。', '');
    assert.equal(await page.isVisible('#downloadWrap'), false);
    assert.equal(await page.isVisible('#progressWrap'), false);
    assert.equal(await page.innerHTML('#summary'), '');
    for (const kind of KINDS) {
      assert.equal(await page.inputValue(`#${kind}FileSelect`), '');
      assert.equal(await page.$eval(`#${kind}FileInput`, (el) => el.files.length), 0);
    }

    for (const kind of KINDS) await page.selectOption(`#${kind}FileSelect`, state.fileIds[kind]);
    await page.click('#sourceBtn');
    await waitForText(page, '#status', /^共享数据源已保存：/, 60000);
    const text = (await readBox(page, '#status')).text;
    const sourceId = text.slice('共享数据源已保存：'.length);
    assert.notEqual(sourceId, state.sourceId);
    assert.equal(uploadRequests.length, 2);
    const body = uploadRequests[1].postDataBuffer().toString('latin1');
    for (const kind of KINDS) {
      assert.match(body, new RegExp(`name="${kind}FileId"\\r\\n\\r\\n${state.fileIds[kind]}\\r\\n`));
      assert.match(body, new RegExp(`name="${kind}"; filename=""`));
    }
    for (const kind of KINDS) {
      assert.equal((await listOptions(page, kind)).length, 2, 'nothing new in the library');
      assert.equal(await page.inputValue(`#${kind}FileSelect`), state.fileIds[kind]);
    }
    assert.match((await readBox(page, '#sourceInfo')).text, new RegExp(`^当前数据源：${sourceId}\n`));
  });

  it('shows a running export, then lists the first ten SKUs without price and escapes the summary', async () => {
    const skus = Array.from({ length: 12 }, (_, i) => `SKU-${String(i + 1).padStart(2, '0')}`);
    const sheetName = `<img src=x onerror="window.__injected=1">&'"`;
    const result = {
      ok: true,
      outputName: 'PO-1-发票箱单合同-宁波.xlsx',
      template: { id: 'ningbo', label: '宁波' },
      validation: {
        missingPriceSkus: skus,
        formulaErrors: ['发票!H30'],
        sheets: {
          [sheetName]: { dataRows: 12, totalRow: 36, totalQty: 40, totalValue: 12.5 },
          发票: { totalRow: null, totalQty: null, totalValue: null },
        },
      },
      downloadUrl: '/outputs/20261214-101010-abcdef01/PO-1.xlsx',
    };
    await page.route('**/generate/start', (route) =>
      route.fulfill({
        json: { ok: true, jobId: '20261214-101010-abcdef01', status: 'queued', progress: 2, message: '已创建导出任务' },
      }),
    );
    let finished = false;
    const running = { ok: true, status: 'running', progress: 38.6, message: '正在读取数据并填充模板' };
    await page.route('**/generate/status/**', (route) =>
      route.fulfill({
        json: finished ? { ok: true, status: 'completed', progress: 100, message: '生成完成', result } : running,
      }),
    );
    try {
      await page.click('#submitBtn');
      await waitForText(page, '#progressText', '正在读取数据并填充模板');
      assert.equal(await page.textContent('#progressPercent'), '38.6%');
      assert.equal(await page.$eval('#progressBar', (el) => el.style.width), '38.6%');

      // Saving the source meanwhile must not offer a second export before this one ends.
      await page.click('#sourceBtn');
      await waitForText(page, '#status', /^共享数据源已保存：/);
      assert.equal((await readBox(page, '#status')).style, 'ok');
      assert.equal(await page.isDisabled('#submitBtn'), true);

      finished = true;
      await page.waitForSelector('#downloadWrap:not([hidden])', { timeout: WAIT });
      assert.equal(await page.isDisabled('#submitBtn'), false);
      await expectStatus(
        page,
        [
          '生成完成：PO-1-发票箱单合同-宁波.xlsx',
          '导出模板：宁波',
          '价格未匹配：12 个 SKU，已在输出表标红（SKU-01, SKU-02, SKU-03, SKU-04, SKU-05, SKU-06, SKU-07, SKU-08, SKU-09, SKU-10 等 12 个）',
          '公式错误：1',
        ],
        'busy',
      );
      const rows = await page.$$eval('#summary .summary-row', (els) =>
        els.map((el) => [el.children[0].textContent, el.children[1].textContent]),
      );
      assert.deepEqual(rows, [
        ['价格未匹配', '12 个 SKU，已标红'],
        [sheetName, '12 行 / 数量 40'],
        ['发票', '0 行 / 数量 -'],
      ]);
      assert.equal(await page.$('#summary img'), null);
      assert.equal(await page.evaluate(() => window.__injected), undefined);
    } finally {
      await page.unroute('**/generate/start');
      await page.unroute('**/generate/status/**');
    }
  });

  it('escapes markup in history cards and shows a failed history request in the list', async () => {
    const name = `<b id="bold">A&B</b>'"报关.xlsx`;
    await page.route('**/api/history', (route) =>
      route.fulfill({
        json: {
          ok: true,
          items: [
            {
              jobId: '20261214-101010-abcdef01',
              outputName: name,
              downloadUrl: '/outputs/20261214-101010-abcdef01/a%26b.xlsx?x=1&y="2"',
              generatedAt: 'not a time',
              template: { id: 'x', label: '<i>宁波</i>' },
              formulaErrors: 2,
              missingPriceCount: 3,
            },
            { jobId: '20261214-101011-abcdef02', outputName: 'b.xlsx', downloadUrl: '/outputs/b', generatedAt: '', template: null },
          ],
        },
      }),
    );
    try {
      await page.click('#historyRefreshBtn');
      await waitForText(page, '#historyList', /b\.xlsx/);
      const cards = await page.$$eval('#historyList .history-card', (els) =>
        els.map((el) => ({
          name: el.querySelector('strong').textContent,
          href: el.querySelector('a').getAttribute('href'),
          meta: [...el.querySelectorAll('.history-meta')].map((m) => m.textContent),
        })),
      );
      assert.deepEqual(cards, [
        {
          name,
          href: '/outputs/20261214-101010-abcdef01/a%26b.xlsx?x=1&y="2"',
          meta: ['生成时间：not a time', '导出模板：<i>宁波</i>', '价格未匹配 3 个；公式错误 2 个'],
        },
        { name: 'b.xlsx', href: '/outputs/b', meta: ['生成时间：-', '导出模板：-', '价格未匹配 0；公式错误 0 个'] },
      ]);
      assert.equal(await page.$('#historyList #bold, #historyList i'), null);

      await page.unroute('**/api/history');
      await page.route('**/api/history', (route) =>
        route.fulfill({ status: 400, json: { ok: false, error: '<b>历史记录读取失败</b>' } }),
      );
      await page.click('#historyRefreshBtn');
      await waitForText(page, '#historyList', '<b>历史记录读取失败</b>');
      assert.deepEqual(await readBox(page, '#historyList .status-box'), {
        text: '<b>历史记录读取失败</b>',
        style: 'error',
        hidden: false,
      });
      assert.equal(await page.$('#historyList b'), null);

      // An answer without an error text is reported with its status number.
      await page.unroute('**/api/history');
      await page.route('**/api/history', (route) => route.fulfill({ status: 500, json: { ok: true } }));
      await page.click('#historyRefreshBtn');
      await waitForText(page, '#historyList', '请求失败：500');
      assert.equal((await readBox(page, '#historyList .status-box')).style, 'error');
    } finally {
      await page.unroute('**/api/history');
    }
    await page.click('#historyRefreshBtn');
    await page.waitForSelector('#historyList .history-card');
  });

  it('shows a failed job with its error and keeps the percentage where it stopped', async () => {
    // Remove the encrypted merge workbook behind the current source: the job fails while it
    // resolves that file.
    const container = path.join(dataDir('data1'), 'uploads', state.fileIds.merge, 'file.enc');
    assert.ok(fs.existsSync(container));
    fs.rmSync(container);

    jobReads = [];
    await page.click('#submitBtn');
    await page.waitForFunction(() => document.getElementById('status').className.includes('error'), null, {
      timeout: EXPORT_WAIT,
    });
    assert.equal(await page.textContent('#status'), '已上传文件内容不存在');
    const failed = (await jobRecords()).at(-1);
    assert.equal(failed.status, 'failed');
    assert.equal(failed.error, '已上传文件内容不存在');
    await expectStatus(page, '已上传文件内容不存在', 'error');
    assert.equal(await page.textContent('#progressText'), '生成失败：已上传文件内容不存在');
    assert.equal(await page.textContent('#progressPercent'), `${failed.progress}%`);
    assert.equal(failed.progress, 14);
    assert.equal(await page.isVisible('#progressWrap'), true);
    assert.equal(await page.isVisible('#downloadWrap'), false);
    assert.equal(await page.isDisabled('#submitBtn'), false);
  });

  it('keeps the chosen template across a data-directory change, unless it disappears', async () => {
    const other = state.templates.find((t) => !t.isDefault);
    await page.selectOption('#templateSelect', other.id);

    await page.fill('#dataDirInput', dataDir('data2'));
    await page.click('#dataDirBtn');
    await expectStatus(page, ['已登录：admin（admin）', `数据目录：${dataDir('data2')}`], '');
    assert.equal(await page.inputValue('#templateSelect'), other.id);
    assert.equal((await readBox(page, '#sourceInfo')).text, '还没有共享数据源。请先上传 1、2、3 三个数据表。');
    assert.equal(await page.isDisabled('#submitBtn'), true);
    for (const kind of KINDS) assert.deepEqual(await listOptions(page, kind), [{ value: '', text: '上传新文件' }]);
    await waitForText(page, '#historyList', '暂无历史导出文件。');
    assert.equal(await page.textContent('#historyList'), '暂无历史导出文件。');
    assert.equal(await page.isEnabled('#dataDirBtn'), true);

    // The host no longer offers the chosen template: the default is chosen again.
    await page.route('**/api/status', async (route) => {
      const response = await route.fetch();
      const json = await response.json();
      json.templates = json.templates.filter((t) => t.id !== other.id);
      await route.fulfill({ response, json });
    });
    try {
      await page.click('#dataDirBtn');
      await expectStatus(page, ['已登录：admin（admin）', `数据目录：${dataDir('data2')}`], '');
      assert.equal(await page.inputValue('#templateSelect'), state.templates.find((t) => t.isDefault).id);
      await settled();
    } finally {
      await page.unroute('**/api/status');
    }
  });

  it('shows the notice of an unusable data directory and recovers after a change', async () => {
    const broken = dataDir('data2');
    fs.rmSync(broken, { recursive: true, force: true });
    fs.writeFileSync(broken, 'not a folder');

    const requested = [];
    const track = (req) => requested.push(new URL(req.url()).pathname);
    page.on('request', track);
    await page.reload();
    await page.waitForSelector('#dataDirNotice:not([hidden])', { timeout: WAIT });
    await page.waitForFunction(() => document.getElementById('status').className.includes('error'));
    const status = await (await page.request.get(`${host.url}/api/status`)).json();
    assert.ok(status.dataDirError);
    assert.deepEqual(await readBox(page, '#dataDirNotice'), {
      text: [
        `当前数据目录不可用：${broken}`,
        status.dataDirError,
        '请更换到一个可读写的新目录，然后重新上传 1、2、3 数据表。',
      ].join('\n'),
      style: 'error',
      hidden: false,
    });
    assert.ok(requested.includes('/api/source'));
    page.off('request', track);

    // Back to the first data directory: its library and history are listed again.
    await page.fill('#dataDirInput', dataDir('data1'));
    await page.click('#dataDirBtn');
    await expectStatus(page, ['已登录：admin（admin）', `数据目录：${dataDir('data1')}`], '');
    assert.equal(await page.isVisible('#dataDirNotice'), false);
    await page.waitForSelector('#historyList .history-card', { timeout: WAIT });
  });

  it('logs out leaving empty lists and no history', async () => {
    assert.ok((await listOptions(page, 'record')).length > 1);
    await page.click('#logoutBtn');
    await expectStatus(page, `主机已初始化。数据目录：${dataDir('data1')}`, '');
    assert.deepEqual(await visiblePanel(page), ['loginPanel']);
    assert.equal(await page.isVisible('#logoutBtn'), false);
    for (const kind of KINDS) assert.deepEqual(await listOptions(page, kind), [{ value: '', text: '上传新文件' }]);
    assert.equal(await page.textContent('#historyList'), '暂无历史导出文件。');
    assert.equal(await page.isVisible('#progressWrap'), false);
    const cookies = await context.cookies(host.url);
    assert.equal(cookies.find((c) => c.name === 'customs_session'), undefined);
  });
});
