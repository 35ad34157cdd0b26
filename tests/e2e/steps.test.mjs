// The work area in a clerk's hands, in headless Chromium against the real host, at a laptop, a
// large and a phone screen: loading without jumps, the three steps with 保存并导出, the prompt
// when a colleague changed the shared source, the login over the page after a session ended
// elsewhere, the data-directory confirmation, and the clerk's words and number formats.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import {
  SCREENS,
  ensureArtifactsDir,
  readBox,
  startWorkspace,
  stopWorkspace,
  workbookVariant,
} from './harness.mjs';

const WAIT = 15000;
const EXPORT_WAIT = 90000;
const TIME_ZONE = 'Asia/Shanghai';
const ADMIN = { username: 'admin', password: 'admin password 1' };
const CLERK = { username: 'zhaomin', password: 'zhaomin password 2' };
const XLSX = 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet';
const DANGER = 'rgb(185, 28, 28)';

function localTime(utc) {
  return new Date(utc).toLocaleString('zh-CN', { hour12: false, timeZone: TIME_ZONE });
}

// The page's short form of a time: 14:32 today, 12月14日 14:32 on another day.
function shortTime(utc) {
  const date = new Date(utc);
  const hm = date.toLocaleTimeString('zh-CN', { hour: '2-digit', minute: '2-digit', hour12: false, timeZone: TIME_ZONE });
  const day = (d) => d.toLocaleDateString('zh-CN', { timeZone: TIME_ZONE });
  if (day(date) === day(new Date())) return hm;
  const [, month, dayOfMonth] = day(date).split('/');
  return `${Number(month)}月${Number(dayOfMonth)}日 ${hm}`;
}

function visiblePanels(page) {
  return page.$$eval('#loadingPanel, #setupPanel, #lockedSetupPanel, #loginPanel, #appPanel', (els) =>
    els.filter((el) => !el.hidden).map((el) => el.id),
  );
}

function inWindow(page, selector) {
  return page.$eval(selector, (el) => {
    const r = el.getBoundingClientRect();
    return r.height > 0 && r.top >= 0 && r.left >= 0 && r.bottom <= window.innerHeight && r.right <= window.innerWidth;
  });
}

async function shot(page, name) {
  const size = page.viewportSize();
  await page.screenshot({
    path: path.join(ensureArtifactsDir(), `${name}-${size.width}x${size.height}.png`),
    fullPage: size.width < 800,
  });
}

describe('the work area in a clerk\'s hands', () => {
  let root;
  let host;
  let browser;
  let api; // the administrator's requests, without any page
  let files;
  const contexts = [];

  async function newPage(size, user) {
    const context = await browser.newContext({
      acceptDownloads: true,
      locale: 'zh-CN',
      timezoneId: TIME_ZONE,
      viewport: size,
      permissions: ['clipboard-read', 'clipboard-write'],
    });
    contexts.push(context);
    const page = await context.newPage();
    page.requested = [];
    page.on('request', (req) => page.requested.push(`${req.method()} ${new URL(req.url()).pathname}`));
    if (user) {
      await page.goto(host.url);
      await page.waitForSelector('#loginPanel:not([hidden])', { timeout: WAIT });
      await login(page, user);
      await page.waitForSelector('#appPanel:not([hidden])', { timeout: WAIT });
      await page.waitForFunction(() => document.getElementById('historyList').textContent !== '登录后显示历史导出文件。');
    }
    return page;
  }

  async function login(page, user) {
    await page.fill('#loginUsername', user.username);
    await page.fill('#loginPassword', user.password);
    await page.click('#loginBtn');
  }

  const count = (page, request) => page.requested.filter((r) => r === request).length;
  const currentSource = async () => (await (await api.get(`${host.url}/api/source`)).json()).source;

  // Logs the shared browser session out from another tab of the same browser.
  async function logoutElsewhere(page) {
    const other = await page.context().newPage();
    await other.goto(host.url);
    await other.waitForSelector('#appPanel:not([hidden])', { timeout: WAIT });
    await other.click('#logoutBtn');
    await other.waitForSelector('#loginPanel:not([hidden])', { timeout: WAIT });
    await other.close();
  }

  // Starts an export with the page's button and resolves with the final job record.
  async function exportWith(page, click = () => page.click('#submitBtn')) {
    const started = page.waitForResponse((r) => new URL(r.url()).pathname === '/generate/start', { timeout: EXPORT_WAIT });
    await click();
    const { jobId } = await (await started).json();
    await page.waitForSelector('#downloadWrap:not([hidden])', { timeout: EXPORT_WAIT });
    return (await api.get(`${host.url}/generate/status/${jobId}`)).json();
  }

  let workspace;
  before(async () => {
    workspace = await startWorkspace('steps', ADMIN, CLERK);
    ({ files, root, host, browser, api } = workspace);
  });

  after(() => stopWorkspace(workspace, contexts));

  it('shows a loading state, keeps the header still, and puts the focus where the work goes on', async () => {
    for (const size of SCREENS) {
      const page = await newPage(size);
      let release;
      const held = new Promise((resolve) => { release = resolve; });
      await page.route('**/api/status', async (route) => {
        await held;
        await route.continue();
      });
      await page.goto(host.url);
      const header = () => page.$eval('#topbar', (el) => Math.round(el.getBoundingClientRect().height));
      const loading = await header();
      assert.deepEqual(await visiblePanels(page), ['loadingPanel']);
      // A one-line status box is as tall as its line, not a fixed block.
      assert.ok((await page.$eval('#status', (el) => el.getBoundingClientRect().height)) < 50);
      if (size.width === 1366) await shot(page, 'loading');
      release();
      await page.waitForSelector('#loginPanel:not([hidden])', { timeout: WAIT });
      await page.unroute('**/api/status');
      assert.equal(await header(), loading, `${size.width}: header after loading`);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'loginUsername');
      await readBox(page, '#status').then((box) => assert.deepEqual(box, { text: '主机已初始化，请登录。', style: '', hidden: false }));

      await login(page, ADMIN);
      await page.waitForSelector('#appPanel:not([hidden])', { timeout: WAIT });
      await page.waitForFunction(() => document.getElementById('sourceIdLine').textContent !== '');
      assert.equal(await header(), loading, `${size.width}: header after login`);
      await page.waitForFunction(() => document.activeElement.id === 'mergeFileSelect', null, { timeout: WAIT });
      const source = await currentSource();
      assert.deepEqual(await readBox(page, '#status'), {
        text: ['已登录：admin（管理员）', `数据目录：${path.join(root, 'data')}`].join('\n'),
        style: '',
        hidden: false,
      });
      assert.equal((await readBox(page, '#sourceInfo')).text.split('\n')[0], `当前数据源：admin 于 ${localTime(source.uploadedAt)} 上传`);
      assert.equal(await page.textContent('#sourceIdLine'), `数据源编号：${source.sourceId}`);
      // Step 3 is in view without scrolling on a laptop and a large screen.
      if (size.width > 800) assert.equal(await inWindow(page, '#submitBtn'), true, `${size.width}: export button in view`);
      assert.equal(await page.textContent('#submitBtn'), '使用当前数据源生成模板');
      assert.equal(await page.isEnabled('#submitBtn'), true);
      await shot(page, 'steps-ready');
    }
  });

  it('shows an operator the role in words and no server path', async () => {
    const page = await newPage(SCREENS[0], CLERK);
    await page.waitForFunction(() => document.getElementById('sourceIdLine').textContent !== '');
    assert.deepEqual(await readBox(page, '#status'), { text: '已登录：zhaomin（操作员）', style: '', hidden: false });
    const everything = await page.evaluate(
      () => document.documentElement.outerHTML + [...document.querySelectorAll('input')].map((i) => i.value).join('\n'),
    );
    assert.equal(everything.includes(root), false, 'no path of the host reaches the page');
    await shot(page, 'operator');
  });

  it('says 保存并导出 for chosen files, saves them first and exports them; no export while the upload runs', async () => {
    const page = await newPage(SCREENS[0], ADMIN);
    for (const size of SCREENS) {
      await page.setViewportSize(size);
      const name = `采购订单明细-12月新-${size.width}.xlsx`;
      const before = await currentSource();
      await page.setInputFiles('#purchaseFileInput', { name, mimeType: XLSX, buffer: workbookVariant(files.purchase, name) });
      assert.equal(await page.textContent('#submitBtn'), '保存并导出');
      assert.equal(await page.textContent('#exportHint'), '将先保存第 1 步新选择的数据表，再用它们导出。');
      if (size.width === 1366) await shot(page, 'save-and-export');

      // The upload is held at the host's door: meanwhile neither button can start anything.
      let release;
      const held = new Promise((resolve) => { release = resolve; });
      await page.route('**/source/upload', async (route) => {
        await held;
        await route.continue();
      });
      const record = exportWith(page);
      await page.waitForFunction(() => document.getElementById('exportHint').textContent.startsWith('正在保存'));
      assert.equal(await page.isDisabled('#submitBtn'), true);
      assert.equal(await page.isDisabled('#sourceBtn'), true);
      assert.equal(await page.textContent('#exportHint'), '正在保存第 1 步的数据表，保存完成后才能导出。');
      await page.$eval('#submitBtn', (el) => el.form.requestSubmit());
      if (size.width === 1366) await shot(page, 'save-and-export-uploading');
      release();
      const job = await record;
      await page.unroute('**/source/upload');

      // One save, then one export, and the export used the new file.
      const order = page.requested.filter((r) => r === 'POST /source/upload' || r === 'POST /generate/start').slice(-2);
      assert.deepEqual(order, ['POST /source/upload', 'POST /generate/start']);
      assert.equal(count(page, 'POST /generate/start'), SCREENS.indexOf(size) + 1, 'the held click started nothing');
      const after = await currentSource();
      assert.notEqual(after.sourceId, before.sourceId);
      assert.equal(job.status, 'completed');
      assert.equal(job.result.source.sourceId, after.sourceId);
      assert.equal(job.result.source.files.purchase.originalName, name);
      assert.equal(await page.textContent('#sourceIdLine'), `数据源编号：${after.sourceId}`);
      assert.equal(await page.textContent('#submitBtn'), '使用当前数据源生成模板');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'downloadLink');
      assert.equal(await page.isVisible('#sourceChangeNotice'), false);
    }

    // Saving alone on a phone brings step 3 back into view once the source is saved.
    const name = '采购订单明细-手机.xlsx';
    await page.setInputFiles('#purchaseFileInput', { name, mimeType: XLSX, buffer: workbookVariant(files.purchase, name) });
    await page.click('#sourceBtn');
    await page.waitForFunction(() => document.getElementById('status').textContent.startsWith('共享数据源已保存'), null, {
      timeout: WAIT,
    });
    await page.waitForTimeout(300);
    assert.equal(await inWindow(page, '#submitBtn'), true);
    assert.equal(await page.textContent('#submitBtn'), '使用当前数据源生成模板');
  });

  it('asks before exporting a source a colleague changed meanwhile (two browsers)', async () => {
    const page = await newPage(SCREENS[0], ADMIN);
    const colleague = await newPage(SCREENS[0], CLERK);
    await exportWith(page);
    const shownBefore = await currentSource();
    const cases = [
      { size: SCREENS[0], answer: 'cancel' },
      { size: SCREENS[1], answer: 'export' },
      { size: SCREENS[2], answer: 'escape' },
    ];
    for (const c of cases) {
      await page.setViewportSize(c.size);
      const resultShown = await readBox(page, '#status');
      const used = (await page.textContent('#sourceIdLine')).replace('数据源编号：', '');
      // The colleague saves the shared source with a new purchase workbook in the other browser.
      const fresh = `采购订单明细-赵敏-${c.size.width}.xlsx`;
      await colleague.setInputFiles('#purchaseFileInput', {
        name: fresh,
        mimeType: XLSX,
        buffer: workbookVariant(files.purchase, fresh),
      });
      await colleague.click('#sourceBtn');
      await colleague.waitForFunction(() => document.getElementById('status').textContent.startsWith('共享数据源已保存'), null, {
        timeout: WAIT,
      });
      const changed = await currentSource();
      assert.equal(changed.uploadedBy, 'zhaomin');
      assert.equal(changed.files.purchase.originalName, fresh);
      assert.notEqual(changed.sourceId, used);

      const starts = count(page, 'POST /generate/start');
      await page.click('#submitBtn');
      await page.waitForSelector('#confirmDialog[open]', { timeout: WAIT });
      const names = Object.values(changed.files).map((f) => f.originalName).join('、');
      assert.equal(await page.textContent('#confirmTitle'), '共享数据源已更换');
      assert.equal(
        await page.textContent('#confirmText'),
        `共享数据源已被 zhaomin 于 ${shortTime(changed.uploadedAt)} 更换。\n新的数据表：${names}\n要用新的数据源导出吗？`,
      );
      assert.equal(await page.textContent('#confirmOkBtn'), '导出新的数据源');
      assert.equal(await inWindow(page, '#confirmDialog'), true);
      // The page shows the new source behind the question.
      assert.equal(await page.textContent('#sourceIdLine'), `数据源编号：${changed.sourceId}`);
      await shot(page, `colleague-prompt-${c.answer}`);

      if (c.answer === 'export') {
        const job = await exportWith(page, () => page.click('#confirmOkBtn'));
        assert.equal(job.result.source.sourceId, changed.sourceId);
        assert.equal(await page.isVisible('#sourceChangeNotice'), false);
        continue;
      }
      if (c.answer === 'escape') await page.keyboard.press('Escape');
      else await page.click('#confirmCancelBtn');
      await page.waitForSelector('#confirmDialog[open]', { state: 'detached' });
      await page.waitForTimeout(300);
      assert.equal(count(page, 'POST /generate/start'), starts, 'nothing is exported');
      assert.deepEqual(await readBox(page, '#status'), {
        text: '已取消导出。\n第 1 步已显示新的共享数据源，请核对后再导出。',
        style: '',
        hidden: false,
      });
      assert.notEqual(resultShown.text, '');
      // The lists hold the colleague's new file, so nothing is left to save.
      assert.equal(await page.inputValue('#purchaseFileSelect'), changed.files.purchase.libraryFileId);
      assert.equal(await page.textContent('#submitBtn'), '使用当前数据源生成模板');
      assert.equal(await page.isVisible('#downloadWrap'), true, 'the earlier result stays');
      // The note names the colleague's source as the new one and the result's as the old one.
      const usedSource = (await (await api.get(`${host.url}/api/history`)).json()).items.find((i) => i.sourceId === used);
      assert.ok(usedSource);
      assert.equal(
        await page.textContent('#sourceChangeNotice'),
        `共享数据源已更换为 zhaomin 于 ${localTime(changed.uploadedAt)} 上传的数据（编号 ${changed.sourceId}），下一次导出将使用它；` +
          `上面的结果来自 ${used === shownBefore.sourceId ? shownBefore.uploadedBy : 'zhaomin'} 于 ${localTime(usedSource.sourceUploadedAt)} 上传的数据（编号 ${used}）。`,
      );
    }
  });

  it('opens the login over the page after a logout elsewhere and repeats the action that met it', async () => {
    const page = await newPage(SCREENS[0], ADMIN);
    await exportWith(page);
    const actions = [
      {
        name: 'history',
        act: () => page.click('#historyRefreshBtn'),
        repeated: async (before) => assert.equal(count(page, 'GET /api/history') - before.history, 1),
      },
      {
        name: 'download',
        act: async () => {
          page.download = page.waitForEvent('download', { timeout: WAIT });
          await page.click('#downloadLink');
        },
        repeated: async () => assert.match((await page.download).suggestedFilename(), /\.xlsx$/),
      },
      {
        name: 'focus',
        act: () => page.evaluate(() => window.dispatchEvent(new Event('focus'))),
        repeated: async () => {},
      },
    ];
    for (const size of SCREENS) {
      await page.setViewportSize(size);
      for (const a of actions) {
        await logoutElsewhere(page);
        const kept = { status: await readBox(page, '#status'), download: await page.getAttribute('#downloadLink', 'href') };
        const before = { history: count(page, 'GET /api/history') };
        await a.act();
        await page.waitForSelector('#loginPanel.over:not([hidden])', { timeout: WAIT });
        assert.deepEqual(await visiblePanels(page), ['loginPanel', 'appPanel'], a.name);
        assert.equal(await inWindow(page, '#loginPanel'), true);
        assert.match(await page.textContent('#loginNotice'), /^登录已过期，请重新登录。/);
        assert.equal(await page.evaluate(() => document.activeElement.id), 'loginPassword');
        if (a.name === 'download') await shot(page, 'relogin');
        await page.fill('#loginPassword', ADMIN.password);
        if (a.name === 'history') before.history = count(page, 'GET /api/history');
        await page.click('#loginBtn');
        await page.waitForSelector('#loginPanel', { state: 'hidden', timeout: WAIT });
        await a.repeated(before);
        assert.deepEqual(await readBox(page, '#status'), kept.status, `${size.width} ${a.name}: the result stays`);
        assert.equal(await page.getAttribute('#downloadLink', 'href'), kept.download);
      }
    }

    // Someone who never logged in is asked to log in, not told that a login expired.
    const stranger = await newPage(SCREENS[2]);
    await stranger.goto(host.url);
    await stranger.waitForSelector('#loginPanel:not([hidden])', { timeout: WAIT });
    await stranger.click('#historyRefreshBtn');
    await stranger.waitForFunction(() => document.getElementById('status').textContent === '请先登录。');
    assert.equal(await stranger.isVisible('#loginNotice'), false);
    assert.equal(await stranger.$eval('#loginPanel', (el) => el.classList.contains('over')), false);
  });

  it('asks before changing the data directory, in the danger colour, and keeps everything on cancel', async () => {
    const page = await newPage(SCREENS[0], ADMIN);
    await exportWith(page);
    await page.$eval('#dataDirSection', (el) => { el.open = true; });
    const target = path.join(root, 'other-data');
    await page.fill('#dataDirInput', target);
    assert.equal(await page.$eval('#dataDirBtn', (el) => getComputedStyle(el).backgroundColor), DANGER);
    const kept = { status: await readBox(page, '#status'), source: await page.textContent('#sourceInfo') };
    for (const size of SCREENS) {
      await page.setViewportSize(size);
      await page.click('#dataDirBtn');
      await page.waitForSelector('#confirmDialog[open]', { timeout: WAIT });
      assert.equal(await page.textContent('#confirmTitle'), '更换数据目录');
      assert.equal(
        await page.textContent('#confirmText'),
        `确定把数据目录更换为 ${target}？\n更换后，当前的共享数据源、已上传文件和历史导出都不再显示（旧目录中的文件不会删除），所有同事需要重新上传 1、2、3 数据表。`,
      );
      assert.equal(await page.$eval('#confirmOkBtn', (el) => getComputedStyle(el).backgroundColor), DANGER);
      assert.equal(await inWindow(page, '#confirmDialog'), true);
      await shot(page, 'confirm-data-dir');
      await page.click('#confirmCancelBtn');
      await page.waitForSelector('#confirmDialog[open]', { state: 'detached' });
    }
    assert.equal(count(page, 'POST /config/data-dir'), 0);
    assert.deepEqual(await readBox(page, '#status'), kept.status);
    assert.equal(await page.textContent('#sourceInfo'), kept.source);
    assert.equal(await page.isVisible('#downloadLink'), true);
    assert.equal(await page.isEnabled('#dataDirBtn'), true);
  });

  it('speaks the clerk\'s words and writes money, quantities and weights in full', async () => {
    const page = await newPage(SCREENS[0], ADMIN);
    const jobId = '20261214-143200-abcdef09';
    const steps = [
      ['正在初始化导出任务', '正在准备导出…'],
      ['正在解密共享数据源：2.备案总表', '正在读取数据…（备案总表）'],
      ['等待生成队列', '前面还有导出在进行，正在排队…'],
      ['正在读取数据并填充模板，较大文件可能需要 1-3 分钟', '正在填写报关单，较大文件可能需要 1-3 分钟…'],
      ['正在加密保存导出文件', '正在保存导出文件…'],
      ['正在写入生成记录', '正在完成…'],
    ];
    const skus = ['SKU-01', 'SKU-02', 'SKU-03'];
    const result = (details) => ({
      ok: true,
      outputName: 'PO-9-发票箱单合同-上海.xlsx',
      template: { id: 'shanghai', label: '上海' },
      validation: {
        sheets: {
          发票: { dataRows: 1234, totalRow: 1260, totalQty: 4275, totalValue: 4275 },
          合同: { dataRows: 3, totalRow: 27, totalQty: 12.5, totalValue: 1234567.891 },
          装箱单: { dataRows: 3, totalRow: 27, totalQty: 1234, totalValue: null, totalNetWeight: 1234.5, totalGrossWeight: 0.25 },
        },
        formulaErrors: ['发票!H30:#VALUE!', '合同!G30:#REF!'],
        missingPriceSkus: skus,
        missingPriceCount: 3,
        ...(details ? { missingPriceItems: details } : {}),
      },
      downloadUrl: `/outputs/${jobId}/PO-9.xlsx`,
    });
    const cases = [
      {
        details: [
          { sku: 'SKU-01', name: '儿童水杯', orderNo: 'PO-1001' },
          { sku: 'SKU-03', name: '<b>餐盒</b>', orderNo: 'PO-1002' },
        ],
        table: [['SKU', '品名', '订单号'], ['SKU-01', '儿童水杯', 'PO-1001'], ['SKU-02', '-', '-'], ['SKU-03', '<b>餐盒</b>', 'PO-1002']],
        copied: 'SKU\t品名\t订单号\nSKU-01\t儿童水杯\tPO-1001\nSKU-02\t-\t-\nSKU-03\t<b>餐盒</b>\tPO-1002',
      },
      { details: null, table: [['SKU'], ['SKU-01'], ['SKU-02'], ['SKU-03']], copied: 'SKU-01\nSKU-02\nSKU-03' },
    ];
    const source = await currentSource();
    for (const [i, size] of SCREENS.entries()) {
      await page.setViewportSize(size);
      const c = cases[i % cases.length];
      const final = { ...result(c.details), source };
      let poll = 0;
      const progress = i === 0 ? steps : [];
      await page.route('**/generate/start', (route) =>
        route.fulfill({ json: { ok: true, jobId, status: 'queued', progress: 2, message: '已创建导出任务' } }),
      );
      await page.route('**/generate/status/**', (route) => {
        const step = progress[poll];
        poll += 1;
        return route.fulfill({
          json: step
            ? { ok: true, status: 'running', progress: 10 + poll, message: step[0] }
            : { ok: true, status: 'completed', progress: 100, message: '生成完成', result: final },
        });
      });
      try {
        const started = page.waitForResponse((r) => new URL(r.url()).pathname === '/generate/start');
        await page.click('#submitBtn');
        await started;
        for (const [, words] of progress) {
          await page.waitForFunction((w) => document.getElementById('progressText').textContent === w, words, { timeout: WAIT });
        }
        await page.waitForSelector('#downloadWrap:not([hidden])', { timeout: WAIT });
      } finally {
        await page.unroute('**/generate/start');
        await page.unroute('**/generate/status/**');
      }
      const status = (await readBox(page, '#status')).text.split('\n');
      assert.deepEqual(status.slice(2), [
        '价格未匹配：3 个 SKU，已在输出表标红（SKU-01, SKU-02, SKU-03）',
        '表格计算错误：2',
        '导出文件中有单元格算不出结果，多半是数据表里缺少数值或填了文字。请在 Excel 中打开导出文件查看这些单元格，改正数据表后重新导出。',
      ]);
      const rows = await page.$$eval('#summary .summary-row', (els) => els.map((el) => [el.children[0].textContent, el.children[1].textContent]));
      assert.deepEqual(rows.slice(0, 5), [
        ['发票', '1,234 行 / 数量 4,275 / 金额 USD 4,275.00'],
        ['合同', '3 行 / 数量 12.5 / 金额 USD 1,234,567.89'],
        ['装箱单', '3 行 / 数量 1,234 / 净重 1,234.500 KG / 毛重 0.250 KG'],
        ['数据源', `${source.uploadedBy} 于 ${localTime(source.uploadedAt)} 上传`],
        ['数据源编号', source.sourceId],
      ]);
      // The missing prices once, as a table to read and copy.
      assert.equal(await page.textContent('#missingSkuSummary'), '查看价格未匹配的 SKU');
      await page.click('#missingSkuSummary');
      assert.deepEqual(
        await page.$$eval('#missingSkuList tr', (trs) => trs.map((tr) => [...tr.children].map((td) => td.textContent))),
        c.table,
      );
      assert.equal(await page.$('#missingSkuList b'), null);
      await page.click('#copySkusBtn');
      await page.waitForFunction(() => document.getElementById('copySkusBtn').textContent === '已复制');
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), c.copied);
      const text = await page.evaluate(() => document.getElementById('statusColumn').innerText);
      assert.doesNotMatch(text, /公式错误|加密|解密/);
      await shot(page, 'result-words');
      await page.click('#missingSkuSummary');
    }
  });
});
