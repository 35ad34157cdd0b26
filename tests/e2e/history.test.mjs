// The library and the history in a clerk's and an administrator's hands, in headless Chromium
// against the real host, at a laptop, a large and a phone screen: a workbook refused under its
// slot at upload, the administrator's hide button with its confirmation, the history table over
// 1,000 recorded exports with its filters and pages (answer and render times printed), and the
// other addresses of the host beside the main one.
import assert from 'node:assert/strict';
import fs from 'node:fs';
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
const TIME_ZONE = 'Asia/Shanghai';
const ADMIN = { username: 'admin', password: 'admin password 1' };
const CLERK = { username: 'zhaomin', password: 'zhaomin password 2' };
const XLSX = 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet';
const EXPORTS = 1000;
const PORTS = [['shanghai', '上海'], ['ningbo', '宁波'], ['zhengzhou', '郑州'], ['qingbaijiang', '青白江'], ['huangpu', '黄埔']];
const PEOPLE = ['admin', 'zhaomin', 'li.wei', 'chen.jing'];
const HOUR = 3600 * 1000;

function localTime(utc) {
  return new Date(utc).toLocaleString('zh-CN', { hour12: false, timeZone: TIME_ZONE });
}

function localDate(ms) {
  return new Date(ms).toLocaleDateString('sv-SE', { timeZone: TIME_ZONE }); // YYYY-MM-DD
}

async function shot(page, name) {
  const size = page.viewportSize();
  await page.screenshot({
    path: path.join(ensureArtifactsDir(), `${name}-${size.width}x${size.height}.png`),
    fullPage: size.width < 800,
  });
}

// Export i of EXPORTS, one every 5 hours up to an hour ago: port, person and time.
function recorded(i, now) {
  const at = now - HOUR - (EXPORTS - 1 - i) * 5 * HOUR;
  return { i, at, port: PORTS[i % PORTS.length], who: PEOPLE[i % PEOPLE.length], missing: i % 7, warnings: i % 3 };
}

// Job folders as finished exports leave them, written straight into the data directory.
function writeExports(dataDir, now) {
  const list = [];
  for (let i = 0; i < EXPORTS; i += 1) {
    const e = recorded(i, now);
    const id = `20261101-120000-${i.toString(16).padStart(8, '0')}`;
    const dir = path.join(dataDir, 'jobs', id);
    fs.mkdirSync(path.join(dir, 'outputs'), { recursive: true });
    const name = `PO${100000 + i}-${e.port[1]}报关模板.xlsx`;
    const result = {
      ok: true,
      outputName: name,
      template: { id: e.port[0], label: e.port[1], title: `${e.port[1]}报关模板` },
      validation: {
        formulaErrors: [],
        missingPriceSkus: Array.from({ length: e.missing }, (_, k) => `SKU${k}`),
        warnings: Array.from({ length: e.warnings }, () => ({ source: 'purchase', message: '单价带货币符号，已读入' })),
      },
      downloadUrl: `/outputs/${id}/${encodeURIComponent(name)}`,
      createdBy: e.who,
      generatedAt: new Date(e.at).toISOString().replace(/\.\d{3}Z$/, 'Z'),
    };
    fs.writeFileSync(path.join(dir, 'result.json'), JSON.stringify(result, null, 2));
    fs.writeFileSync(path.join(dir, 'outputs', 'generated-output.enc'), 'x');
    fs.utimesSync(path.join(dir, 'result.json'), e.at / 1000, e.at / 1000);
    list.push({ ...e, id, name, generatedAt: result.generatedAt });
  }
  return list.reverse(); // newest first
}

describe('library and history', () => {
  let root;
  let host;
  let browser;
  let api;
  let files;
  let exportsNewestFirst;
  const contexts = [];

  async function newPage(size, user) {
    const context = await browser.newContext({ acceptDownloads: true, locale: 'zh-CN', timezoneId: TIME_ZONE, viewport: size });
    contexts.push(context);
    const page = await context.newPage();
    if (user) {
      await page.goto(host.url);
      await page.waitForSelector('#loginPanel:not([hidden])', { timeout: WAIT });
      await page.fill('#loginUsername', user.username);
      await page.fill('#loginPassword', user.password);
      await page.click('#loginBtn');
      await page.waitForSelector('#appPanel:not([hidden])', { timeout: WAIT });
      await page.waitForSelector('#historyList .history-row, #historyList .status-box:not(:empty)', { timeout: WAIT });
    }
    return page;
  }

  const part = (kind, name, buffer) => ({ name: name || path.basename(files[kind]), mimeType: XLSX, buffer: buffer || fs.readFileSync(files[kind]) });
  const currentSource = async () => (await (await api.get(`${host.url}/api/source`)).json()).source;
  const library = async () => (await (await api.get(`${host.url}/api/uploads`)).json());

  let workspace;
  before(async () => {
    workspace = await startWorkspace('history', ADMIN, CLERK);
    ({ files, root, host, browser, api } = workspace);
    exportsNewestFirst = writeExports(path.join(root, 'data'), Date.now());
  });

  after(() => stopWorkspace(workspace, contexts));

  it('refuses a workbook of another kind under its slot, with nothing saved', async () => {
    const page = await newPage(SCREENS[0], CLERK);
    for (const size of SCREENS) {
      await page.setViewportSize(size);
      const before = await currentSource();
      const itemsBefore = (await library()).items.length;
      await page.setInputFiles('#mergeFileInput', part('purchase', 'purchase.xlsx'));
      await page.click('#sourceBtn');
      await page.waitForSelector('#mergeFileError:not([hidden])', { timeout: WAIT });
      const message = '「purchase.xlsx」不像合并汇总单：没有找到 数量、SKU 等列；这个文件像是采购订单明细';
      assert.equal(await page.textContent('#mergeFileError'), message);
      assert.equal(await page.getAttribute('#mergeFileInput', 'aria-invalid'), 'true');
      assert.deepEqual(await readBox(page, '#status'), { text: message, style: 'error', hidden: false });
      assert.equal(await page.isHidden('#recordFileError'), true);
      assert.equal(await page.isHidden('#purchaseFileError'), true);
      // The refusal sits right under the slot's file field.
      const [input, error] = await Promise.all(['#mergeFileInput', '#mergeFileError'].map((s) => page.$eval(s, (el) => el.getBoundingClientRect().toJSON())));
      assert.ok(error.top >= input.bottom && error.top - input.bottom < 60, `${size.width}: error under the field`);
      assert.deepEqual(await currentSource(), before, 'the shared source is unchanged');
      assert.equal((await library()).items.length, itemsBefore, 'nothing was stored');
      await shot(page, 'slot-refused');
      // Another choice in the slot takes the message away.
      await page.setInputFiles('#mergeFileInput', part('merge', 'merge.xlsx'));
      assert.equal(await page.isHidden('#mergeFileError'), true);
    }
  });

  it('lets an administrator hide a library entry after a confirmation naming the file', async () => {
    // An older merge summary in the library, then the current one again.
    const old = '合并汇总单-旧.xlsx';
    let r = await api.post(`${host.url}/source/upload`, {
      multipart: { merge: part('merge', old, workbookVariant(files.merge, old)), record: part('record'), purchase: part('purchase') },
    });
    assert.equal(r.status(), 200, await r.text());
    const oldId = (await r.json()).source.files.merge.libraryFileId;
    r = await api.post(`${host.url}/source/upload`, { multipart: { merge: part('merge'), record: part('record'), purchase: part('purchase') } });
    assert.equal(r.status(), 200);

    const clerk = await newPage(SCREENS[0], CLERK);
    assert.equal(await clerk.isHidden('#mergeHideBtn'), true, 'operators have no hide button');
    await clerk.selectOption('#mergeFileSelect', oldId);
    assert.equal(await clerk.isHidden('#mergeHideBtn'), true);

    const page = await newPage(SCREENS[0], ADMIN);
    for (const size of SCREENS) {
      await page.setViewportSize(size);
      await page.selectOption('#mergeFileSelect', '');
      assert.equal(await page.isHidden('#mergeHideBtn'), true, 'nothing chosen, nothing to hide');
      await page.selectOption('#mergeFileSelect', oldId);
      assert.equal(await page.isVisible('#mergeHideBtn'), true);
      await page.click('#mergeHideBtn');
      await page.waitForSelector('#confirmDialog[open]');
      const text = await page.textContent('#confirmText');
      assert.ok(text.startsWith(`确定从列表中隐藏「${old}」（1. 合并汇总单，admin 于 `), text);
      assert.match(text, /文件仍保存在数据目录中/);
      assert.equal(await page.textContent('#confirmOkBtn'), '隐藏');
      assert.equal(await page.getAttribute('#confirmOkBtn', 'class'), 'danger');
      await shot(page, 'hide-confirm');
      if (size !== SCREENS.at(-1)) {
        await page.click('#confirmCancelBtn'); // cancel keeps everything
        assert.ok((await library()).byKind.merge.some((item) => item.fileId === oldId));
        assert.equal(await page.inputValue('#mergeFileSelect'), oldId);
        continue;
      }
      await page.click('#confirmOkBtn');
      await page.waitForFunction(() => document.getElementById('status').textContent.startsWith('已从列表中隐藏'), null, { timeout: WAIT });
      assert.deepEqual(await readBox(page, '#status'), { text: `已从列表中隐藏「${old}」。`, style: 'ok', hidden: false });
      const options = await page.$$eval('#mergeFileSelect option', (els) => els.map((o) => o.value));
      assert.equal(options.includes(oldId), false);
      assert.equal((await library()).byKind.merge.some((item) => item.fileId === oldId), false);
      assert.ok(fs.existsSync(path.join(root, 'data', 'uploads', oldId, 'file.enc')), 'the file stays in the data directory');
    }
  });

  it('shows 1,000 recorded exports as a table with filters and pages of 20', async () => {
    const page = await newPage(SCREENS[0], ADMIN);
    const rows = () => page.$$eval('#historyList .history-row', (els) => els.map((el) => [...el.querySelectorAll('td')].map((td) => td.textContent)));
    const expectedRow = (e) => [localTime(e.generatedAt), e.port[1], e.who, e.name, String(e.missing), String(e.warnings), '下载'];
    // Runs an action that reloads the history; the answer's and the rendering's times.
    const timed = async (action) => {
      const answered = page.waitForResponse((resp) => new URL(resp.url()).pathname === '/api/history', { timeout: WAIT });
      await page.evaluate(() => performance.clearMeasures('history-render'));
      await action();
      const response = await answered;
      await page.waitForFunction(() => performance.getEntriesByName('history-render').length > 0, null, { timeout: WAIT });
      const timing = response.request().timing();
      const renderMs = await page.evaluate(() => performance.getEntriesByName('history-render').at(-1).duration);
      return { answerMs: timing.responseEnd - timing.requestStart, renderMs, url: response.url() };
    };
    const figures = [];

    for (const size of SCREENS) {
      await page.setViewportSize(size);
      let t = await timed(() => page.click('#historyRefreshBtn'));
      figures.push({ size: size.width, step: 'page 1', ...t });
      assert.deepEqual(await rows(), exportsNewestFirst.slice(0, 20).map(expectedRow));
      assert.equal(await page.textContent('#historyPageText'), `第 1 / 50 页，共 ${EXPORTS} 条`);
      assert.equal(await page.isDisabled('#historyPrevBtn'), true);
      const label = await page.getAttribute('#historyList .history-row a', 'aria-label');
      assert.equal(label, `下载 ${localTime(exportsNewestFirst[0].generatedAt)} ${exportsNewestFirst[0].port[1]} 导出的 ${exportsNewestFirst[0].name}`);
      await shot(page, 'history-table');

      t = await timed(() => page.click('#historyNextBtn'));
      figures.push({ size: size.width, step: 'page 2', ...t });
      assert.deepEqual(await rows(), exportsNewestFirst.slice(20, 40).map(expectedRow));
      assert.equal(await page.textContent('#historyPageText'), `第 2 / 50 页，共 ${EXPORTS} 条`);

      // Port, then person as well, then a date range: each filter starts again at page 1.
      t = await timed(() => page.selectOption('#historyTemplate', 'ningbo'));
      figures.push({ size: size.width, step: 'port', ...t });
      let expected = exportsNewestFirst.filter((e) => e.port[0] === 'ningbo');
      assert.deepEqual(await rows(), expected.slice(0, 20).map(expectedRow));
      assert.equal(await page.textContent('#historyPageText'), `第 1 / ${Math.ceil(expected.length / 20)} 页，共 ${expected.length} 条`);

      await page.fill('#historyUser', 'zhaomin');
      t = await timed(() => page.click('#historyFilterBtn'));
      figures.push({ size: size.width, step: 'port and person', ...t });
      expected = expected.filter((e) => e.who === 'zhaomin');
      assert.deepEqual(await rows(), expected.slice(0, 20).map(expectedRow));
      assert.equal(await page.textContent('#historyPageText'), `第 1 / ${Math.ceil(expected.length / 20)} 页，共 ${expected.length} 条`);
      t = await timed(() => page.click('#historyNextBtn'));
      assert.deepEqual(await rows(), expected.slice(20, 40).map(expectedRow));

      const from = localDate(exportsNewestFirst[300].at);
      const to = localDate(exportsNewestFirst[100].at);
      await timed(() => page.fill('#historyFrom', from));
      t = await timed(() => page.fill('#historyTo', to));
      figures.push({ size: size.width, step: 'port, person and dates', ...t });
      expected = expected.filter((e) => localDate(e.at) >= from && localDate(e.at) <= to);
      assert.ok(expected.length > 0);
      assert.deepEqual(await rows(), expected.slice(0, 20).map(expectedRow));
      assert.equal(await page.textContent('#historyPageText'), `第 1 / ${Math.ceil(expected.length / 20)} 页，共 ${expected.length} 条`);
      assert.match(t.url, new RegExp(`from=${from}&to=${to}`));
      await shot(page, 'history-filtered');

      // Nothing matches: said so; clearing the filters shows everything again.
      await page.fill('#historyUser', 'nobody');
      await timed(() => page.click('#historyFilterBtn'));
      assert.deepEqual(await readBox(page, '#historyList .status-box'), { text: '没有符合筛选条件的导出文件。', style: '', hidden: false });
      await timed(() => page.click('#historyClearBtn'));
      assert.deepEqual(await rows(), exportsNewestFirst.slice(0, 20).map(expectedRow));
      // No part of the table leaves the window sideways.
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      assert.ok(overflow <= 0, `${size.width}: ${overflow}px wider than the window`);
    }
    for (const f of figures) {
      console.log(`history ${f.size}px ${f.step}: answer ${f.answerMs.toFixed(1)} ms, render ${f.renderMs.toFixed(1)} ms`);
    }
    const worst = (key) => Math.max(...figures.map((f) => f[key]));
    console.log(`history over ${EXPORTS} exports: slowest answer ${worst('answerMs').toFixed(1)} ms, slowest render ${worst('renderMs').toFixed(1)} ms`);
  });

  it('shows the other usable addresses of the host beside the main one', async () => {
    const own = await (await api.get(`${host.url}/api/status`)).json();
    const ownOthers = own.localIps.filter((ip) => ip !== own.localIp);
    for (const size of SCREENS) {
      const page = await newPage(size);
      await page.route('**/api/status', async (route) => {
        const response = await route.fetch();
        const status = await response.json();
        status.localIp = '192.168.1.20';
        status.localIps = ['192.168.1.20', '10.20.1.15', '172.27.160.1'];
        await route.fulfill({ response, json: status });
      });
      await page.goto(host.url);
      await page.waitForSelector('#loginPanel:not([hidden])', { timeout: WAIT });
      const port = host.port;
      assert.equal(await page.textContent('#hostText'), `业务同事访问地址：http://192.168.1.20:${port}`);
      assert.equal(await page.textContent('#hostOthers'), `（也可用：http://10.20.1.15:${port}、http://172.27.160.1:${port}）`);
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      assert.ok(overflow <= 0, `${size.width}: the address line stays inside the window`);
      await shot(page, 'addresses');
      await page.unroute('**/api/status');
      // The host's own answer: its other addresses, or nothing more when it has one.
      await page.reload();
      await page.waitForSelector('#loginPanel:not([hidden])', { timeout: WAIT });
      assert.equal(
        await page.textContent('#hostOthers'),
        ownOthers.length ? `（也可用：${ownOthers.map((ip) => `http://${ip}:${port}`).join('、')}）` : '',
      );
    }
  });
});
