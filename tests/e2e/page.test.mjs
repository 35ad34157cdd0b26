// The browser page driven in headless Chromium against the real host: one host with a fresh
// configuration, walked through setup, login, sources, exports, history, data directories and
// logout, plus the states that need an intercepted answer (locked setup, many SKUs without price,
// markup in stored values, a host that cannot be reached for a moment).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import {
  SCREENS,
  ensureArtifactsDir,
  exampleWorkbooks,
  launchBrowser,
  readBox,
  startHost,
  tempDir,
  workbookSheetNames,
} from './harness.mjs';

const KINDS = ['merge', 'record', 'purchase'];
const CAPTIONS = { merge: '1. 合并汇总单', record: '2. 备案总表', purchase: '3. 采购订单明细' };
const WAIT = 15000;
const EXPORT_WAIT = 90000;
const TIME_ZONE = 'Asia/Shanghai';
const FORMULA_HELP =
  '导出文件中有单元格算不出结果，多半是数据表里缺少数值或填了文字。请在 Excel 中打开导出文件查看这些单元格，改正数据表后重新导出。';
const LOCAL_TIME = /^\d{4}\/\d{1,2}\/\d{1,2} \d{2}:\d{2}:\d{2}$/;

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

// The id of the source on screen, from the details line under the source box.
async function shownSourceId(page) {
  return (await page.textContent('#sourceIdLine')).replace('数据源编号：', '');
}

function kb(bytes) {
  return Math.round(bytes / 1024);
}

// The page's local time of a stored UTC time, as the browser in TIME_ZONE shows it.
function localTime(utc) {
  return new Date(utc).toLocaleString('zh-CN', { hour12: false, timeZone: TIME_ZONE });
}

// The rows of the history table: cell texts, and the download link's target and label.
function historyRows(page) {
  return page.$$eval('#historyList .history-row', (els) =>
    els.map((el) => ({
      cells: [...el.querySelectorAll('td')].map((td) => td.textContent),
      href: el.querySelector('a').getAttribute('href'),
      label: el.querySelector('a').getAttribute('aria-label'),
    })),
  );
}

function escapeRegExp(text) {
  return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

// Where the given elements are, whether each lies wholly inside the window and inside the
// status column's visible part, and whether another element covers its middle.
function placements(page, ids) {
  return page.evaluate((list) => {
    const column = document.getElementById('statusColumn').getBoundingClientRect();
    return list.map((id) => {
      const el = document.getElementById(id);
      const r = el.getBoundingClientRect();
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + Math.min(r.height / 2, 8));
      return {
        id,
        top: Math.round(r.top),
        bottom: Math.round(r.bottom),
        shown: r.height > 0,
        inWindow: r.top >= 0 && r.bottom <= window.innerHeight && r.left >= 0 && r.right <= window.innerWidth,
        inColumn: r.top >= column.top - 1 && r.bottom <= column.bottom + 1,
        uncovered: !!hit && (el === hit || el.contains(hit)),
      };
    });
  }, ids);
}

// WCAG contrast ratio of two CSS rgb() colours.
function contrast(a, b) {
  const lum = (css) => {
    const [r, g, bl] = css.match(/\d+(\.\d+)?/g).slice(0, 3).map(Number).map((v) => {
      const c = v / 255;
      return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

// Screenshots of the current state at a laptop, a large and a phone screen (the whole page
// on the phone, where the status column comes after the forms).
async function shoot(page, name) {
  const dir = ensureArtifactsDir();
  const original = page.viewportSize();
  for (const size of SCREENS) {
    await page.setViewportSize(size);
    await page.screenshot({
      path: path.join(dir, `${name}-${size.width}x${size.height}.png`),
      fullPage: size.width < 800,
    });
  }
  await page.setViewportSize(original);
}

async function openDataDirSection(page) {
  await page.$eval('#dataDirSection', (el) => { el.open = true; });
}

// Changes the data directory through its confirmation and waits for the message that stays.
async function changeDataDir(page, dir) {
  await page.click('#dataDirBtn');
  await page.waitForSelector('#confirmDialog[open]');
  await page.click('#confirmOkBtn');
  await expectStatus(page, [`数据目录已更换：${dir}`, '请重新上传 1、2、3 数据表。'], 'ok');
}

describe('browser page against a real host', () => {
  let root;
  let host;
  let browser;
  let context;
  let page;
  const uploadRequests = [];
  const requestsTo = (pathname) => requested.filter((p) => p === pathname).length;
  const requested = []; // paths of every request of the page, in order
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
      timezoneId: TIME_ZONE,
      viewport: { width: 1280, height: 900 },
      permissions: ['clipboard-read', 'clipboard-write'],
    });
    // Every text the status box shows, in order, so short-lived messages can be checked.
    await context.addInitScript(() => {
      window.__statusLog = [];
      document.addEventListener('DOMContentLoaded', () => {
        const el = document.getElementById('status');
        new MutationObserver(() => window.__statusLog.push(el.textContent)).observe(el, {
          childList: true,
          characterData: true,
          subtree: true,
        });
      });
    });
    page = await context.newPage();
    page.on('request', (req) => {
      inFlight += 1;
      requested.push(new URL(req.url()).pathname);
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
      `首次初始化只能在主机电脑本机打开 http://127.0.0.1:${host.port} 后完成。`,
    );
    assert.equal(await p.isVisible('#logoutBtn'), false);
    await other.close();
  });

  it('sets the host up with a generated password and keeps it on screen until it is saved', async () => {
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
    assert.notEqual(first, password);
    assert.equal(await page.getAttribute('#setupPassword', 'type'), 'text');
    // Many generated passwords: 24 letters and digits, none of the look-alikes 0/O and 1/l/I.
    const many = await page.evaluate(() =>
      Array.from({ length: 300 }, () => {
        document.getElementById('randomPasswordBtn').click();
        return document.getElementById('setupPassword').value;
      }),
    );
    for (const p of [first, password, ...many]) assert.match(p, /^[A-HJ-NP-Za-km-z2-9]{24}$/);
    assert.equal(new Set(many).size, many.length);

    // A password too short is named under its field as it is typed, and nothing is sent.
    assert.equal(await page.textContent('#setupPasswordHint'), '至少 12 位；可点按钮随机生成，再自行保存');
    await page.fill('#setupDataDir', dataDir('data1'));
    await page.fill('#setupPassword', 'short');
    assert.equal(await page.textContent('#setupPasswordError'), '密码至少 12 位');
    const sent = requestsTo('/setup/init');
    await page.click('#setupBtn');
    assert.equal(requestsTo('/setup/init'), sent);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'setupPassword');
    await expectStatus(page, '请先初始化主机。密钥会在主机本机生成并保存。', 'busy');
    assert.deepEqual(await visiblePanel(page), ['setupPanel']);
    assert.equal(await page.isEnabled('#setupBtn'), true);

    // A double click sends one request; the account and password stay on screen with a copy
    // button, and the login panel waits for "我已保存密码".
    await page.fill('#setupPassword', password);
    const before = requestsTo('/setup/init');
    await page.dblclick('#setupBtn');
    await expectStatus(page, ['初始化完成。账号：admin', '请保存你刚才填写或生成的密码。'], 'ok');
    await settled();
    assert.equal(requestsTo('/setup/init') - before, 1);
    assert.deepEqual(await visiblePanel(page), ['setupPanel']);
    assert.equal(await page.isVisible('#setupForm'), false);
    assert.equal(await page.inputValue('#setupDoneUser'), 'admin');
    assert.equal(await page.inputValue('#setupDonePassword'), password);
    assert.equal(await page.textContent('#setupDoneBtn'), '我已保存密码');
    await page.click('#copyPasswordBtn');
    await waitForText(page, '#copyPasswordBtn', '已复制');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), password);
    await shoot(page, 'setup-done');

    await page.click('#setupDoneBtn');
    await expectStatus(page, '主机已初始化，请登录。', '');
    assert.deepEqual(await visiblePanel(page), ['loginPanel']);
    assert.equal(await page.inputValue('#setupDonePassword'), '', 'the password leaves the page');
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
    const before = requestsTo('/login');
    await page.dblclick('#loginBtn');
    await expectStatus(page, ['已登录：admin（管理员）', `数据目录：${dataDir('data1')}`], '');
    await settled();
    assert.equal(requestsTo('/login') - before, 1, 'a double click logs in once');
    assert.deepEqual(await visiblePanel(page), ['appPanel']);
    assert.equal(await page.isVisible('#logoutBtn'), true);
    assert.equal(await page.inputValue('#dataDirInput'), dataDir('data1'));
    assert.equal(await page.isVisible('#dataDirNotice'), false);
    // The data directory is set: its section is folded, after the export controls.
    assert.equal(await page.$eval('#dataDirSection', (el) => el.open), false);
    assert.equal(await page.textContent('#dataDirCurrent'), dataDir('data1'));
    assert.ok(
      await page.$eval('#generateForm', (el) =>
        Boolean(el.compareDocumentPosition(document.getElementById('dataDirSection')) & Node.DOCUMENT_POSITION_FOLLOWING),
      ),
    );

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

  it('refuses files the host would refuse before sending, and shows the host\'s own refusals', async () => {
    const record = fs.readFileSync(files.record);
    const limited = async (route) => {
      const response = await route.fetch();
      await route.fulfill({ response, json: { ...(await response.json()), maxUploadMb: 1 } });
    };
    // Checked in the page: nothing is sent.
    const refusedHere = [
      {
        file: { name: '备案.xls', mimeType: 'application/vnd.ms-excel', buffer: record },
        error: '2. 备案总表「备案.xls」不是 Excel 工作簿（.xlsx），请选择 .xlsx 文件。',
      },
      {
        file: { name: '备案.xlsx', mimeType: 'application/pdf', buffer: record },
        error: '2. 备案总表「备案.xlsx」不是 Excel 工作簿（.xlsx），请选择 .xlsx 文件。',
      },
      {
        limit: true,
        file: { name: 'big.xlsx', mimeType: '', buffer: Buffer.alloc(1536 * 1024) },
        error: '2. 备案总表「big.xlsx」有 1.5 MB，超过主机允许的上传上限 1 MB。',
      },
      {
        limit: true,
        merge: { name: 'm.xlsx', mimeType: '', buffer: Buffer.alloc(600 * 1024) },
        file: { name: 'r.xlsx', mimeType: '', buffer: Buffer.alloc(600 * 1024) },
        error: '所选新文件共 1.2 MB，超过主机一次允许上传的 1 MB。已上传过的文件请从列表中选择，或请管理员调高上传上限。',
      },
    ];
    // The page again, with the two other files chosen, after the status route changed.
    const reopen = async () => {
      await page.reload();
      await page.waitForSelector('#appPanel:not([hidden])');
      await settled();
      await page.setInputFiles('#mergeFileInput', files.merge);
      await page.setInputFiles('#purchaseFileInput', files.purchase);
    };
    for (const c of refusedHere) {
      if (c.limit) {
        await page.route('**/api/status', limited);
        await reopen();
      }
      try {
        if (c.merge) await page.setInputFiles('#mergeFileInput', c.merge);
        await page.setInputFiles('#recordFileInput', c.file);
        await page.click('#sourceBtn');
        await expectStatus(page, c.error, 'error');
        assert.equal(uploadRequests.length, 0, c.error);
        assert.equal(await page.isEnabled('#sourceBtn'), true);
      } finally {
        if (c.limit) {
          await page.unroute('**/api/status', limited);
          await reopen();
        }
      }
    }

    // Refused by the host: its message as it is, its status when it gave none, and a Chinese
    // sentence when the host cannot be reached.
    await page.setInputFiles('#recordFileInput', files.record);
    const refusedThere = [
      {
        reply: (route) => route.fulfill({ status: 400, json: { ok: false, error: '2.备案总表「record.xlsx」不是有效的 Excel 文件' } }),
        error: '2.备案总表「record.xlsx」不是有效的 Excel 文件',
      },
      { reply: (route) => route.fulfill({ status: 502, json: {} }), error: '保存失败：502' },
      { reply: (route) => route.fulfill({ status: 502, body: '<html>Bad Gateway</html>' }), error: '主机的应答无法识别（状态 502），请稍后重试。' },
      { reply: (route) => route.abort('connectionrefused'), error: '无法连接主机，请确认主机正在运行、网络已连接，然后重试。' },
    ];
    for (const c of refusedThere) {
      await page.route('**/source/upload', c.reply);
      try {
        await page.click('#sourceBtn');
        await expectStatus(page, c.error, 'error');
        assert.equal(await page.isEnabled('#sourceBtn'), true);
        assert.equal(await page.isVisible('#uploadCancelBtn'), false);
      } finally {
        await page.unroute('**/source/upload');
      }
    }
    assert.equal((await readBox(page, '#sourceInfo')).style, 'busy', 'no source yet');
    // The kept files are still chosen: the lists did not take over.
    for (const kind of KINDS) assert.equal(await page.$eval(`#${kind}FileInput`, (el) => el.files.length), 1);
    uploadRequests.length = 0;
  });

  it('saves the shared source from three uploaded workbooks', async () => {
    await page.setInputFiles('#recordFileInput', files.record);
    await page.click('#sourceBtn');
    await waitForText(page, '#status', /^共享数据源已保存：/, 60000);
    const status = await readBox(page, '#status');
    assert.equal(status.style, 'ok');
    assert.equal(uploadRequests.length, 1);
    const sourceId = await shownSourceId(page);
    assert.match(sourceId, /^\d{8}-\d{6}-[0-9a-f]{8}$/);

    // The source is named by who saved it and when; its id is in the details line.
    const info = await readBox(page, '#sourceInfo');
    assert.equal(info.style, 'ok');
    const lines = info.text.split('\n');
    const stored = (await (await page.request.get(`${host.url}/api/source`)).json()).source;
    assert.equal(stored.sourceId, sourceId);
    // The stored UTC time, shown in the browser's time zone.
    assert.match(stored.uploadedAt, /Z$/);
    assert.match(localTime(stored.uploadedAt), LOCAL_TIME);
    assert.equal(status.text, `共享数据源已保存：admin 于 ${localTime(stored.uploadedAt)} 上传`);
    assert.equal(lines[0], `当前数据源：admin 于 ${localTime(stored.uploadedAt)} 上传`);
    assert.equal(await page.isVisible('#sourceDetails'), true);
    assert.doesNotMatch(info.text, new RegExp(sourceId));
    assert.deepEqual(
      lines.slice(1),
      KINDS.map((k) => `- ${path.basename(files[k])}（${kb(fs.statSync(files[k]).size)} KB）`),
    );
    assert.equal(await page.isDisabled('#submitBtn'), false);

    // Each list offers the new library entry and has it chosen; the file fields are emptied,
    // so the form shows exactly the saved source.
    state.fileIds = {};
    for (const kind of KINDS) {
      const options = await listOptions(page, kind);
      assert.equal(options.length, 2);
      const chosen = await page.inputValue(`#${kind}FileSelect`);
      assert.equal(chosen, options[1].value);
      assert.ok(options[1].text.startsWith(`${path.basename(files[kind])}（${kb(fs.statSync(files[kind]).size)} KB，`));
      assert.match(options[1].text.slice(options[1].text.lastIndexOf('，') + 1, -1), LOCAL_TIME);
      assert.equal(await page.$eval(`#${kind}FileInput`, (el) => el.files.length), 0);
      state.fileIds[kind] = chosen;
    }
    assert.equal(await page.isVisible('#progressWrap'), false);
    state.sourceId = sourceId;
    state.source = stored;
  });

  it('follows an export to 100 % through a failed poll and downloads a valid workbook', async () => {
    jobReads = [];
    let polls = 0;
    await page.route('**/generate/status/**', (route) => {
      polls += 1;
      return polls === 1 ? route.abort('connectionrefused') : route.continue();
    });
    try {
      await page.evaluate(() => { window.__statusLog = []; });
      await page.click('#submitBtn');
      await page.waitForSelector('#downloadWrap:not([hidden])', { timeout: EXPORT_WAIT });
    } finally {
      await page.unroute('**/generate/status/**');
    }
    assert.ok(polls >= 2);
    const shown = await page.evaluate(() => window.__statusLog);
    assert.ok(shown.includes('无法连接主机，导出可能仍在进行，正在重试…'), shown.join(' | '));
    assert.ok(!shown.some((t) => /Failed to fetch|TypeError/.test(t)), shown.join(' | '));
    const final = (await jobRecords()).at(-1);
    assert.equal(final.status, 'completed');
    const result = final.result;

    assert.equal(await page.textContent('#progressPercent'), '100%');
    assert.equal(await page.textContent('#progressText'), '生成完成');
    assert.equal(await page.$eval('#progressBar', (el) => el.style.width), '100%');
    assert.equal(await page.getAttribute('#progressTrack', 'role'), 'progressbar');
    assert.equal(await page.getAttribute('#progressTrack', 'aria-valuenow'), '100');

    const missing = result.validation.missingPriceSkus || [];
    const formulaErrors = (result.validation.formulaErrors || []).length;
    const warnings = (result.validation.warnings || []).length;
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
      [
        `生成完成：${result.outputName}`,
        `导出模板：${defaultLabel}`,
        priceLine,
        `表格计算错误：${formulaErrors}`,
        ...(formulaErrors > 0 ? [FORMULA_HELP] : []),
        ...(warnings > 0 ? [`需要核对的提示：${warnings} 处（见下方列表）`] : []),
      ],
      missing.length > 0 || formulaErrors > 0 || warnings > 0 ? 'warn' : 'ok',
    );
    // The download button has the focus once the export is done.
    assert.equal(await page.evaluate(() => document.activeElement.id), 'downloadLink');

    // Sheets, then the source that went into this export.
    const rows = await page.$$eval('#summary .summary-row', (els) =>
      els.map((el) => [el.children[0].textContent, el.children[1].textContent]),
    );
    const num = (v, digits = 0, most = 3) =>
      v.toLocaleString('en-US', { minimumFractionDigits: digits, maximumFractionDigits: most });
    const expectedRows = Object.entries(result.validation.sheets).map(([name, s]) => [
      name,
      `${s.dataRows ?? 0} 行 / 数量 ${s.totalQty === null || s.totalQty === undefined ? '-' : num(s.totalQty)}${
        typeof s.totalValue === 'number' ? ` / 金额 USD ${num(s.totalValue, 2, 2)}` : ''
      }`,
    ]);
    expectedRows.push(
      ['数据源', `admin 于 ${localTime(state.source.uploadedAt)} 上传`],
      ['数据源编号', state.sourceId],
      ...KINDS.map((k) => [CAPTIONS[k], path.basename(files[k])]),
    );
    assert.deepEqual(rows, expectedRows);
    assert.equal(await page.isVisible('#sourceChangeNotice'), false);

    assert.equal(await page.textContent('#downloadLink'), `下载：${result.outputName}`);
    assert.equal(await page.getAttribute('#downloadLink', 'href'), result.downloadUrl);
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#downloadLink')]);
    assert.equal(download.suggestedFilename(), result.outputName);
    const saved = path.join(root, 'download.xlsx');
    await download.saveAs(saved);
    const sheetNames = workbookSheetNames(saved);
    for (const name of Object.keys(result.validation.sheets)) assert.ok(sheetNames.includes(name), name);

    // The history row of this export: time, port, who, file, missing prices, warnings, download.
    await waitForText(page, '#historyList', new RegExp(escapeRegExp(result.outputName)));
    const listed = await historyRows(page);
    assert.equal(listed.length, 1);
    const warningCount = (final.result.validation.warnings || []).length + formulaErrors;
    assert.deepEqual(listed[0].cells, [
      localTime(final.result.generatedAt), defaultLabel, 'admin', result.outputName,
      String(missing.length), String(warningCount), '下载',
    ]);
    assert.match(listed[0].cells[0], LOCAL_TIME);
    assert.equal(listed[0].href, result.downloadUrl);
    assert.equal(listed[0].label, `下载 ${localTime(final.result.generatedAt)} ${defaultLabel} 导出的 ${result.outputName}`);
    assert.equal(await page.isDisabled('#submitBtn'), false);
    assert.equal(await page.evaluate(() => sessionStorage.length), 0, 'nothing left to pick up');
    await shoot(page, 'export-done');
  });

  it('keeps status, progress and download in view after an export, on a phone too', async () => {
    for (const size of SCREENS) {
      await page.setViewportSize(size);
      // Scrolled down to the export button, as after choosing the files.
      await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
      const started = page.waitForResponse((r) => new URL(r.url()).pathname === '/generate/start');
      await page.click('#submitBtn');
      await started;
      await page.waitForSelector('#downloadWrap:not([hidden])', { timeout: EXPORT_WAIT });
      await page.waitForTimeout(300); // the bar's width transition
      const where = await placements(page, ['status', 'progressWrap', 'downloadWrap']);
      for (const p of where) {
        assert.ok(p.shown && p.inWindow && p.inColumn && p.uncovered, `${size.width}x${size.height}: ${JSON.stringify(p)}`);
      }
      await page.screenshot({ path: path.join(ensureArtifactsDir(), `export-in-view-${size.width}x${size.height}.png`) });
      await settled();
    }
    await page.setViewportSize({ width: 1280, height: 900 });
  });

  it('picks a running export up again after a reload and follows it to the end', async () => {
    const startAnswer = page.waitForResponse((r) => new URL(r.url()).pathname === '/generate/start');
    await page.click('#submitBtn');
    const started = await (await startAnswer).json();
    assert.equal(await page.evaluate(() => sessionStorage.getItem('tarnwick.runningExport')), started.jobId);

    const polled = page.waitForRequest((r) => new URL(r.url()).pathname === `/generate/status/${started.jobId}`);
    await page.reload();
    await polled;
    await page.waitForSelector('#downloadWrap:not([hidden])', { timeout: EXPORT_WAIT });
    const record = await (await page.request.get(`${host.url}/generate/status/${started.jobId}`)).json();
    assert.equal(record.status, 'completed');
    assert.match(await page.textContent('#status'), new RegExp(`^生成完成：${escapeRegExp(record.result.outputName)}\n`));
    assert.equal(await page.getAttribute('#downloadLink', 'href'), record.result.downloadUrl);
    assert.equal(await page.textContent('#progressPercent'), '100%');
    assert.ok((await page.$$('#summary .summary-row')).length > 3);
    assert.equal(await page.evaluate(() => sessionStorage.length), 0);
    assert.equal(await page.isEnabled('#submitBtn'), true);
  });

  it('lays out two columns at 1280 px, readable lists at 900 px and one column at 800 px (screenshots)', async () => {
    const dir = ensureArtifactsDir();
    const boxes = async () => ({
      top: await page.evaluate(() => window.scrollTo(0, 0)),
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

    // Between 861 and 1000 px the source blocks take one row each, so the lists stay wide.
    for (const width of [861, 1000]) {
      await page.setViewportSize({ width, height: 900 });
      b = await boxes();
      assert.ok(b.left.x + b.left.width <= b.right.x, `${width}: two columns`);
      assert.ok(b.record.y > b.merge.y, `${width}: one block per row`);
      assert.ok(b.merge.width >= 340, `${width}: list ${b.merge.width} px wide`);
    }
    await page.screenshot({ path: path.join(dir, 'page-1000.png'), fullPage: true });

    await page.setViewportSize({ width: 1280, height: 900 });
  });

  it('keeps the button, footer and focus rules', async () => {
    const refresh = await page.$eval('#historyRefreshBtn', (el) => {
      const cs = getComputedStyle(el);
      return { height: el.getBoundingClientRect().height, size: cs.fontSize, weight: cs.fontWeight };
    });
    assert.ok(refresh.height >= 40, JSON.stringify(refresh));
    assert.deepEqual([refresh.size, refresh.weight], ['14px', '700']);

    // The history section follows the work area; the footer follows it 40 px below.
    const gap = await page.evaluate(
      () => document.querySelector('footer').getBoundingClientRect().top - document.getElementById('historySection').getBoundingClientRect().bottom,
    );
    assert.equal(Math.round(gap), 40);

    // The focus ring of a field and of a button reached by keyboard, against the white panel.
    await page.focus('#templateSelect');
    const fieldRing = await page.$eval('#templateSelect', (el) => getComputedStyle(el).outlineColor);
    await page.keyboard.press('Tab');
    const buttonRing = await page.evaluate(() => {
      const cs = getComputedStyle(document.activeElement);
      return { id: document.activeElement.id, color: cs.outlineColor, width: cs.outlineWidth, style: cs.outlineStyle };
    });
    assert.equal(buttonRing.id, 'submitBtn');
    assert.equal(buttonRing.style, 'solid');
    assert.ok(parseFloat(buttonRing.width) >= 2);
    for (const color of [fieldRing, buttonRing.color]) {
      assert.ok(contrast(color, 'rgb(255, 255, 255)') >= 3, color);
      assert.ok(contrast(color, 'rgb(246, 247, 249)') >= 3, color);
    }
    await page.keyboard.press('Shift+Tab');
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

    // A chosen file and a chosen list entry exclude each other.
    await page.selectOption('#mergeFileSelect', state.fileIds.merge);
    await page.setInputFiles('#mergeFileInput', files.merge);
    assert.equal(await page.inputValue('#mergeFileSelect'), '');
    await page.selectOption('#mergeFileSelect', state.fileIds.merge);
    assert.equal(await page.$eval('#mergeFileInput', (el) => el.files.length), 0);

    for (const kind of KINDS) await page.selectOption(`#${kind}FileSelect`, state.fileIds[kind]);
    await page.click('#sourceBtn');
    await waitForText(page, '#status', /^共享数据源已保存：/, 60000);
    const sourceId = await shownSourceId(page);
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
    state.secondSourceId = sourceId;
  });

  it('shows the percentage of a slow 50 MB upload and cancels it, leaving the source as it was', async () => {
    const big = path.join(root, 'large-record.xlsx');
    fs.writeFileSync(big, Buffer.alloc(50 * 1024 * 1024, 0x41));
    const before = (await (await page.request.get(`${host.url}/api/source`)).json()).source.sourceId;
    const cdp = await context.newCDPSession(page);
    await cdp.send('Network.enable');
    await cdp.send('Network.emulateNetworkConditions', {
      offline: false,
      latency: 0,
      downloadThroughput: -1,
      uploadThroughput: 8 * 1024 * 1024,
    });
    try {
      await page.setInputFiles('#recordFileInput', big);
      assert.equal(await page.inputValue('#recordFileSelect'), '');
      await page.click('#sourceBtn');
      await page.waitForSelector('#uploadCancelBtn:not([hidden])');
      // Part of the file sent: a percentage between 0 and 100 and the sizes (KB below 1 MB).
      await page.waitForFunction(
        () => {
          const p = parseInt(document.getElementById('progressPercent').textContent, 10);
          return p > 0 && p < 90;
        },
        null,
        { timeout: WAIT },
      );
      assert.match(await page.textContent('#progressText'), /^正在上传：(\d+ KB|\d+\.\d MB) \/ 50\.0 MB$/);
      assert.equal(await page.getAttribute('#progressTrack', 'aria-label'), '上传进度');
      assert.equal((await readBox(page, '#status')).style, 'busy');
      assert.equal(await page.isDisabled('#sourceBtn'), true);
      await shoot(page, 'uploading');
      await page.click('#uploadCancelBtn');
      await expectStatus(page, '已取消上传，共享数据源没有改变。', '');
    } finally {
      await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1 });
      await cdp.detach();
    }
    assert.equal(await page.isVisible('#uploadCancelBtn'), false);
    assert.equal(await page.isVisible('#progressWrap'), false);
    assert.equal(await page.isEnabled('#sourceBtn'), true);
    await page.waitForTimeout(500);
    const after = (await (await page.request.get(`${host.url}/api/source`)).json()).source.sourceId;
    assert.equal(after, before);
    assert.equal(await shownSourceId(page), before);
    await page.selectOption('#recordFileSelect', state.fileIds.record);
    uploadRequests.length = 0;
  });

  it('shows a running export, then a warning with every SKU without price, and escapes the summary', async () => {
    const skus = Array.from({ length: 12 }, (_, i) => `SKU-${String(i + 1).padStart(2, '0')}`);
    const sheetName = `<img src=x onerror="window.__injected=1">&'"`;
    const warnings = Array.from({ length: 7 }, (_, i) => ({
      source: 'merge',
      sheet: '合并',
      row: 10 + i,
      column: 'Q',
      message: i === 6 ? `<b onmouseover="window.__injected=1">第 16 行</b>` : `「1.合并汇总单」工作表「合并」第 ${10 + i} 行已跳过`,
    }));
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
          装箱单: { dataRows: 1200, totalRow: 1224, totalQty: 1234567, totalValue: 9876543.21 },
        },
        warnings,
      },
      source: {
        sourceId: state.secondSourceId,
        uploadedAt: '2026-12-14T02:03:04Z',
        uploadedBy: 'zhaomin',
        files: { merge: { originalName: 'm.xlsx' }, record: { originalName: 'r.xlsx' }, purchase: { originalName: 'p.xlsx' } },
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
      const newSourceId = await shownSourceId(page);
      const newSource = (await (await page.request.get(`${host.url}/api/source`)).json()).source;
      assert.notEqual(newSourceId, state.secondSourceId);

      finished = true;
      await page.waitForSelector('#downloadWrap:not([hidden])', { timeout: WAIT });
      assert.equal(await page.isDisabled('#submitBtn'), false);
      await expectStatus(
        page,
        [
          '生成完成：PO-1-发票箱单合同-宁波.xlsx',
          '导出模板：宁波',
          '价格未匹配：12 个 SKU，已在输出表标红（SKU-01, SKU-02, SKU-03, SKU-04, SKU-05, SKU-06, SKU-07, SKU-08, SKU-09, SKU-10 等 12 个）',
          '表格计算错误：1',
          FORMULA_HELP,
          '需要核对的提示：7 处（见下方列表）',
        ],
        'warn',
      );
      // The first five warnings in view, the rest folded; every one copyable, markup shown as text.
      const messages = warnings.map((w) => w.message);
      assert.equal(await page.textContent('#warningTitle'), '请核对以下 7 处提示：');
      assert.deepEqual(await page.$$eval('#warningFirst li', (els) => els.map((el) => el.textContent)), messages.slice(0, 5));
      assert.equal(await page.isVisible('#warningRest'), false);
      await page.click('#warningMoreSummary');
      assert.deepEqual(await page.$$eval('#warningRest li', (els) => els.map((el) => el.textContent)), messages.slice(5));
      assert.equal(await page.$('#warningRest b'), null);
      await page.click('#copyWarningsBtn');
      await waitForText(page, '#copyWarningsBtn', '已复制');
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), messages.join('\n'));
      // Finished with a warning looks unlike work in progress.
      const look = (selector) =>
        page.$eval(selector, (el) => {
          const cs = getComputedStyle(el);
          return { color: cs.color, border: cs.borderTopColor };
        });
      const warn = await look('#status');
      await page.evaluate(() => document.getElementById('sourceInfo').classList.add('busy'));
      const busy = await look('#sourceInfo');
      await page.evaluate(() => document.getElementById('sourceInfo').classList.remove('busy'));
      assert.deepEqual(warn, { color: 'rgb(146, 64, 14)', border: 'rgb(245, 158, 11)' });
      assert.notEqual(warn.color, busy.color);
      assert.notEqual(warn.border, busy.border);

      const rows = await page.$$eval('#summary .summary-row', (els) =>
        els.map((el) => [el.children[0].textContent, el.children[1].textContent]),
      );
      assert.deepEqual(rows, [
        [sheetName, '12 行 / 数量 40 / 金额 USD 12.50'],
        ['发票', '0 行 / 数量 -'],
        ['装箱单', '1,200 行 / 数量 1,234,567 / 金额 USD 9,876,543.21'],
        ['数据源', 'zhaomin 于 2026/12/14 10:03:04 上传'],
        ['数据源编号', state.secondSourceId],
        ['1. 合并汇总单', 'm.xlsx'],
        ['2. 备案总表', 'r.xlsx'],
        ['3. 采购订单明细', 'p.xlsx'],
      ]);
      assert.equal(await page.$('#summary img'), null);
      assert.equal(await page.evaluate(() => window.__injected), undefined);
      // Long values wrap inside the column; a short name stays on one line.
      const overflowing = await page.$$eval('#summary .summary-row', (els) =>
        els
          .filter((row) => {
            const box = row.getBoundingClientRect();
            const value = row.children[1].getBoundingClientRect();
            const range = document.createRange();
            range.selectNodeContents(row.children[0]);
            const squeezed = row.children[0].textContent.length <= 6 && range.getClientRects().length > 1;
            return value.right > box.right + 1 || value.left < box.left - 1 || squeezed;
          })
          .map((row) => row.textContent),
      );
      assert.deepEqual(overflowing, []);

      // All twelve SKUs, not only the first ten, to read and to copy (the result names no
      // product names here: the table has the SKU column alone).
      assert.equal(await page.textContent('#missingSkuSummary'), '查看价格未匹配的 SKU');
      await page.click('#missingSkuSummary');
      assert.deepEqual(
        await page.$$eval('#missingSkuList tr', (trs) => trs.map((tr) => tr.textContent)),
        ['SKU', ...skus],
      );
      await page.click('#copySkusBtn');
      await waitForText(page, '#copySkusBtn', '已复制');
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), skus.join('\n'));

      // The source changed while this result is on screen: the next export uses the new one.
      assert.equal(
        await page.textContent('#sourceChangeNotice'),
        `共享数据源已更换为 admin 于 ${localTime(newSource.uploadedAt)} 上传的数据（编号 ${newSourceId}），下一次导出将使用它；` +
          `上面的结果来自 zhaomin 于 2026/12/14 10:03:04 上传的数据（编号 ${state.secondSourceId}）。`,
      );
      assert.equal(await page.isVisible('#sourceChangeNotice'), true);
      await shoot(page, 'export-warn');
    } finally {
      await page.unroute('**/generate/start');
      await page.unroute('**/generate/status/**');
    }
  });

  it('gives up on an export whose record stops changing, forgets it and lets the next one start', async () => {
    // A page of its own with a short stale time; the real one is ten minutes.
    const stalePage = await context.newPage();
    await stalePage.addInitScript(() => { window.TARNWICK_STALE_JOB_MS = 2500; });
    const jobId = '20261214-101010-abcdef02';
    let starts = 0;
    await stalePage.route('**/generate/start', (route) => {
      starts += 1;
      return route.fulfill({ json: { ok: true, jobId, status: 'queued', progress: 2, message: '已创建导出任务' } });
    });
    const frozen = { ok: true, jobId, status: 'running', progress: 38, message: '正在读取数据并填充模板',
                     updatedAt: '2026-12-14T02:03:04Z' };
    await stalePage.route('**/generate/status/**', (route) => route.fulfill({ json: frozen }));
    try {
      await stalePage.goto(host.url);
      await stalePage.waitForSelector('#submitBtn:not([disabled])', { timeout: WAIT });
      await stalePage.click('#submitBtn');
      await stalePage.waitForFunction(() => sessionStorage.getItem('tarnwick.runningExport'), null, { timeout: WAIT });
      assert.equal(await stalePage.isDisabled('#submitBtn'), true);
      await expectStatus(stalePage, '导出长时间没有进展，可能已中断；请刷新后重新导出', 'error', 15000);
      assert.equal(await stalePage.evaluate(() => sessionStorage.getItem('tarnwick.runningExport')), null);
      assert.equal(await stalePage.isEnabled('#submitBtn'), true);
      await stalePage.click('#submitBtn');
      await stalePage.waitForFunction(() => sessionStorage.getItem('tarnwick.runningExport'), null, { timeout: WAIT });
      assert.equal(starts, 2);
    } finally {
      await stalePage.close();
    }
  });

  it('escapes markup in history rows and shows a failed history request in the list', async () => {
    const name = `<b id="bold">A&B</b>'"报关.xlsx`;
    const HISTORY = /\/api\/history(\?|$)/;
    await page.route(HISTORY, (route) =>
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
              warningCount: 1,
              createdBy: '<b>li</b>',
            },
            { jobId: '20261214-101011-abcdef02', outputName: 'b.xlsx', downloadUrl: '/outputs/b', generatedAt: '', template: null },
          ],
          total: 2,
        },
      }),
    );
    try {
      await page.click('#historyRefreshBtn');
      await waitForText(page, '#historyList', /b\.xlsx/);
      const rows = await historyRows(page);
      assert.deepEqual(rows.map((r) => ({ cells: r.cells, href: r.href })), [
        {
          cells: ['not a time', '<i>宁波</i>', '<b>li</b>', name, '3', '3', '下载'],
          href: '/outputs/20261214-101010-abcdef01/a%26b.xlsx?x=1&y="2"',
        },
        { cells: ['-', '-', '-', 'b.xlsx', '0', '0', '下载'], href: '/outputs/b' },
      ]);
      assert.equal(await page.$('#historyList #bold, #historyList i, #historyList u, #historyList b'), null);
      assert.equal(await page.getAttribute('#historyList a', 'aria-label'), `下载 not a time <i>宁波</i> 导出的 ${name}`);

      await page.unroute(HISTORY);
      await page.route(HISTORY, (route) =>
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
      await page.unroute(HISTORY);
      await page.route(HISTORY, (route) => route.fulfill({ status: 500, json: { ok: true } }));
      await page.click('#historyRefreshBtn');
      await waitForText(page, '#historyList', '请求失败：500');
      assert.equal((await readBox(page, '#historyList .status-box')).style, 'error');
    } finally {
      await page.unroute(HISTORY);
    }
    await page.click('#historyRefreshBtn');
    await page.waitForSelector('#historyList .history-row');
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
    // The bar of a failed export turns to the error colour.
    assert.equal(await page.$eval('#progressBar', (el) => getComputedStyle(el).backgroundColor), 'rgb(185, 28, 28)');
    assert.equal(await page.evaluate(() => sessionStorage.length), 0);
    await shoot(page, 'export-failed');
  });

  it('keeps the chosen template across a data-directory change, unless it disappears', async () => {
    const other = state.templates.find((t) => !t.isDefault);
    await page.selectOption('#templateSelect', other.id);

    await openDataDirSection(page);
    await page.fill('#dataDirInput', dataDir('data2'));
    assert.equal(await page.isVisible('#progressWrap'), true, 'the failed export is on screen');
    await changeDataDir(page, dataDir('data2'));
    await settled();
    // The message stays after the page has reloaded its state; the old result has gone.
    assert.deepEqual(await readBox(page, '#status'), {
      text: [`数据目录已更换：${dataDir('data2')}`, '请重新上传 1、2、3 数据表。'].join('\n'),
      style: 'ok',
      hidden: false,
    });
    assert.equal(await page.isVisible('#progressWrap'), false);
    assert.equal(await page.isVisible('#downloadWrap'), false);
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
      await openDataDirSection(page);
      await changeDataDir(page, dataDir('data2'));
      await settled();
      assert.equal(await page.inputValue('#templateSelect'), state.templates.find((t) => t.isDefault).id);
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
    assert.equal(await page.$eval('#dataDirSection', (el) => el.open), true, 'unfolded while unusable');

    // Back to the first data directory: its library and history are listed again.
    await page.fill('#dataDirInput', dataDir('data1'));
    await changeDataDir(page, dataDir('data1'));
    assert.equal(await page.isVisible('#dataDirNotice'), false);
    await page.waitForSelector('#historyList .history-row', { timeout: WAIT });
    assert.equal(await page.$eval('#dataDirSection', (el) => el.open), false);
  });

  it('opens the login panel over the page when another tab logs out, and repeats the action after login', async () => {
    const other = await context.newPage();
    await other.goto(host.url);
    await other.waitForSelector('#appPanel:not([hidden])');
    await other.click('#logoutBtn');
    await other.waitForSelector('#loginPanel:not([hidden])');
    await other.close();

    // The next request of this tab is answered 401: the login panel over the page, which keeps
    // what it showed; no reload.
    await page.evaluate(() => { window.__notReloaded = true; });
    const shown = {
      status: await readBox(page, '#status'),
      lists: await listOptions(page, 'record'),
      history: await page.textContent('#historyList'),
    };
    await page.click('#historyRefreshBtn');
    await page.waitForSelector('#loginPanel.over:not([hidden])', { timeout: WAIT });
    assert.deepEqual(await visiblePanel(page), ['loginPanel', 'appPanel']);
    assert.deepEqual(await readBox(page, '#loginNotice'), {
      text: '登录已过期，请重新登录。\n页面上的内容会保留，登录后继续刚才的操作。',
      style: 'error',
      hidden: false,
    });
    assert.equal(await page.evaluate(() => window.__notReloaded), true);
    assert.deepEqual(await readBox(page, '#status'), shown.status);
    assert.deepEqual(await listOptions(page, 'record'), shown.lists);
    assert.equal(await page.textContent('#historyList'), shown.history);
    assert.equal(await page.inputValue('#loginUsername'), 'admin');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'loginPassword');
    await shoot(page, 'session-lost');

    await page.fill('#loginPassword', `${state.password}x`);
    await page.click('#loginBtn');
    await waitForText(page, '#loginNotice', '账号或密码不正确');
    assert.equal((await readBox(page, '#loginNotice')).style, 'error');

    await page.fill('#loginPassword', state.password);
    const before = requestsTo('/api/history');
    await page.click('#loginBtn');
    await page.waitForSelector('#loginPanel', { state: 'hidden', timeout: WAIT });
    await settled();
    assert.equal(requestsTo('/api/history') - before, 1, 'the refresh that met the 401 is repeated');
    assert.deepEqual(await visiblePanel(page), ['appPanel']);
    assert.deepEqual(await readBox(page, '#status'), shown.status);
    await page.waitForSelector('#historyList .history-row', { timeout: WAIT });
  });

  it('keeps following a running export across a lost session once the user has logged in again', async () => {
    const jobId = '20261214-111111-abcdef02';
    const result = {
      ok: true,
      outputName: 'PO-2.xlsx',
      template: { id: 'shanghai', label: '上海' },
      validation: { missingPriceSkus: [], formulaErrors: [], sheets: {} },
      downloadUrl: `/outputs/${jobId}/PO-2.xlsx`,
    };
    let phase = 'running';
    await page.route('**/generate/start', (route) =>
      route.fulfill({ json: { ok: true, jobId, status: 'queued', progress: 2, message: '已创建导出任务' } }),
    );
    await page.route('**/generate/status/**', (route) => {
      if (phase === 'loggedOut') return route.continue(); // the host itself answers 401
      return route.fulfill({
        json:
          phase === 'running'
            ? { ok: true, status: 'running', progress: 40, message: '正在填充模板' }
            : { ok: true, status: 'completed', progress: 100, message: '生成完成', result },
      });
    });
    try {
      await page.click('#submitBtn');
      await waitForText(page, '#progressText', '正在填充模板');

      const other = await context.newPage();
      await other.goto(host.url);
      await other.waitForSelector('#appPanel:not([hidden])');
      await other.click('#logoutBtn');
      await other.waitForSelector('#loginPanel:not([hidden])');
      await other.close();
      phase = 'loggedOut';

      await page.waitForSelector('#loginPanel.over:not([hidden])', { timeout: WAIT });
      assert.deepEqual(await visiblePanel(page), ['loginPanel', 'appPanel']);
      assert.equal(await page.evaluate(() => sessionStorage.getItem('tarnwick.runningExport')), jobId);
      assert.equal(await page.textContent('#progressText'), '正在填充模板');

      phase = 'completed';
      await page.fill('#loginForm [name=password]', state.password);
      await page.click('#loginBtn');
      await page.waitForSelector('#downloadWrap:not([hidden])', { timeout: WAIT });
      await expectStatus(page, ['生成完成：PO-2.xlsx', '导出模板：上海', '价格未匹配：0', '表格计算错误：0'], 'ok');
      assert.equal(await page.getAttribute('#downloadLink', 'href'), result.downloadUrl);
      assert.equal(await page.evaluate(() => sessionStorage.length), 0);
      assert.equal(await page.isEnabled('#submitBtn'), true);
      await settled();
    } finally {
      await page.unroute('**/generate/start');
      await page.unroute('**/generate/status/**');
    }
  });

  it('logs out leaving empty lists and no history', async () => {
    assert.ok((await listOptions(page, 'record')).length > 1);
    await page.click('#logoutBtn');
    await expectStatus(page, '主机已初始化，请登录。', '');
    assert.deepEqual(await visiblePanel(page), ['loginPanel']);
    assert.equal(await page.isVisible('#logoutBtn'), false);
    for (const kind of KINDS) assert.deepEqual(await listOptions(page, kind), [{ value: '', text: '上传新文件' }]);
    assert.equal(await page.textContent('#historyList'), '暂无历史导出文件。');
    assert.equal(await page.isVisible('#progressWrap'), false);
    const cookies = await context.cookies(host.url);
    assert.equal(cookies.find((c) => c.name === 'customs_session'), undefined);
  });
});
