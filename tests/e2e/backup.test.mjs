// Backup and restore on the page in headless Chromium against the real host: an administrator
// downloads a backup and sets the daily backup (a failed run stays on show), a colleague sees
// none of it, and a fresh host is restored from the downloaded file through the setup panel.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import {
  ensureArtifactsDir, expectNotice as expectNoticeWithin, launchBrowser, readBox, startHost, tempDir,
} from './harness.mjs';

const WAIT = 30000;
const ADMIN_PASSWORD = 'admin password 1';
const CLERK_PASSWORD = 'clerk password 12';
const PASSPHRASE = 'our office backup 2026';

// Notices of this page may wait on a backup being written.
const expectNotice = (page, selector, lines, style) => expectNoticeWithin(page, selector, lines, style, WAIT);

describe('backup and restore on the page', () => {
  const roots = [];
  const hosts = [];
  let browser;
  const requested = [];
  const requestsTo = (method, pathname) => requested.filter((r) => r === `${method} ${pathname}`).length;
  let office;
  let downloaded; // the backup file the administrator saved

  async function newPage() {
    const context = await browser.newContext({
      locale: 'zh-CN',
      timezoneId: 'Asia/Shanghai',
      viewport: { width: 1280, height: 800 },
      acceptDownloads: true,
    });
    const page = await context.newPage();
    page.on('request', (req) => requested.push(`${req.method()} ${new URL(req.url()).pathname}`));
    return page;
  }

  async function newHost(name) {
    const root = tempDir(name);
    roots.push(root);
    const host = await startHost(root);
    hosts.push(host);
    return { root, host };
  }

  async function login(page, username, password) {
    await page.goto(office.host.url);
    await page.waitForSelector('#loginPanel:not([hidden])', { timeout: WAIT });
    await page.fill('#loginForm [name=username]', username);
    await page.fill('#loginForm [name=password]', password);
    await page.click('#loginBtn');
    await page.waitForSelector('#appPanel:not([hidden])', { timeout: WAIT });
  }

  before(async () => {
    browser = await launchBrowser();
    office = await newHost('backup-office');
    const api = (await browser.newContext()).request;
    const setup = await api.post(`${office.host.url}/setup/init`, {
      data: { username: 'admin', password: ADMIN_PASSWORD, dataDir: path.join(office.root, 'data') },
    });
    assert.equal(setup.status(), 200, await setup.text());
    assert.equal((await api.post(`${office.host.url}/login`, { data: { username: 'admin', password: ADMIN_PASSWORD } })).status(), 200);
    const clerk = await api.post(`${office.host.url}/api/users`, { data: { username: 'clerk', password: CLERK_PASSWORD } });
    assert.equal(clerk.status(), 200, await clerk.text());
  });

  after(async () => {
    if (browser) await browser.close();
    for (const host of hosts) host.stop();
    for (const root of roots) fs.rmSync(root, { recursive: true, force: true });
  });

  it('lets an administrator download a backup once per click', async () => {
    const clerkPage = await newPage();
    await login(clerkPage, 'clerk', CLERK_PASSWORD);
    assert.equal(await clerkPage.isVisible('#backupSection'), false, 'a colleague has no backup section');

    const page = await newPage();
    await login(page, 'admin', ADMIN_PASSWORD);
    assert.equal(await page.isVisible('#backupSection'), true);
    await page.click('#backupSection > summary');
    assert.equal(await page.textContent('#backupLastRun'), '尚未设置定时备份。');

    // A short passphrase is refused on the page: nothing is sent.
    await page.fill('#backupPassphrase', 'too short');
    await page.click('#backupDownloadBtn');
    await expectNotice(page, '#backupDownloadNotice', '备份口令至少 12 个字符', 'error');
    assert.equal(requestsTo('POST', '/api/backup'), 0);

    await page.fill('#backupPassphrase', PASSPHRASE);
    const download = page.waitForEvent('download', { timeout: WAIT });
    await page.dblclick('#backupDownloadBtn');
    const file = await download;
    assert.match(file.suggestedFilename(), /^tarnwick-backup-\d{8}-\d{6}\.twbk$/);
    downloaded = path.join(office.root, file.suggestedFilename());
    await file.saveAs(downloaded);
    const size = fs.statSync(downloaded).size;
    assert.equal(fs.readFileSync(downloaded).subarray(0, 7).toString(), 'TWBKUP1');
    await expectNotice(page, '#backupDownloadNotice',
      ['备份已下载：' + file.suggestedFilename() + '（' + Math.round(size / 1024) + ' KB）',
        '请把它存到另一块硬盘或另一台电脑上，并记住备份口令。'], 'ok');
    assert.equal(requestsTo('POST', '/api/backup'), 1, 'a double click downloads once');
    assert.equal(await page.inputValue('#backupPassphrase'), '', 'the passphrase leaves the page');
  });

  it('sets the daily backup, runs it now and keeps a failed run on show until one succeeds', async () => {
    const page = await newPage();
    await login(page, 'admin', ADMIN_PASSWORD);
    await page.click('#backupSection > summary');
    const folder = path.join(office.root, '备份盘');
    fs.mkdirSync(folder);
    await page.fill('#backupFolder', folder);
    await page.fill('#backupTime', '02:30');
    await page.fill('#backupKeep', '3');
    await page.fill('#backupSchedulePassphrase', 'short');
    await page.click('#backupScheduleBtn');
    await expectNotice(page, '#backupScheduleNotice', '备份口令至少 12 个字符', 'error');
    await page.fill('#backupSchedulePassphrase', PASSPHRASE);
    await page.dblclick('#backupScheduleBtn');
    await expectNotice(page, '#backupScheduleNotice', '定时备份已保存：每天 02:30 自动备份。', 'ok');
    assert.equal(requestsTo('POST', '/api/backup/schedule'), 2, 'one refused and one saved');
    assert.equal(await page.textContent('#backupLastRun'), `已设置：每天 02:30 备份到 ${folder}，保留 3 份。`);
    assert.equal(await page.inputValue('#backupSchedulePassphrase'), '');

    await page.dblclick('#backupRunBtn');
    await page.waitForFunction(() => /^备份完成：/.test(document.getElementById('backupScheduleNotice').textContent),
      null, { timeout: WAIT });
    assert.equal(requestsTo('POST', '/api/backup/run'), 1, 'a double click runs once');
    assert.equal(fs.readdirSync(folder).filter((n) => /^tarnwick-backup-\d{8}-\d{6}\.twbk$/.test(n)).length, 1);
    await page.waitForFunction(() => /\n上次备份：.* 成功，/.test(document.getElementById('backupLastRun').textContent),
      null, { timeout: WAIT });
    assert.equal(await page.isVisible('#backupAlert'), false);

    // The drive is gone: the run fails and the failure stays in the section, also after a reload.
    fs.rmSync(folder, { recursive: true });
    await page.click('#backupRunBtn');
    const failure = '备份文件夹不存在或无法访问：' + folder;
    await expectNotice(page, '#backupScheduleNotice', failure, 'error');
    await page.reload();
    await page.waitForSelector('#backupAlert:not([hidden])', { timeout: WAIT });
    assert.equal(await page.$eval('#backupSection', (el) => el.open), true, 'the section opens by itself');
    const alert = await readBox(page, '#backupAlert');
    assert.equal(alert.style, 'error');
    assert.match(alert.text, new RegExp('^定时备份失败（.*）：\n' + failure + '\n请检查备份文件夹后点「立即备份一次」。$'));
    await page.screenshot({ path: path.join(ensureArtifactsDir(), 'backup-failed-1280x800.png'), fullPage: true });

    fs.mkdirSync(folder);
    await page.click('#backupRunBtn');
    await page.waitForSelector('#backupAlert[hidden]', { state: 'attached', timeout: WAIT });
  });

  it('restores a fresh host from the backup through the setup panel', async () => {
    assert.ok(downloaded, 'the download test ran first');
    const fresh = await newHost('backup-fresh');
    const page = await newPage();
    await page.goto(fresh.host.url);
    await page.waitForSelector('#setupPanel:not([hidden])', { timeout: WAIT });
    assert.equal(await page.isVisible('#restoreForm'), false);
    await page.click('#restoreChoiceBtn');
    assert.equal(await page.isVisible('#restoreForm'), true);
    assert.equal(await page.isVisible('#setupForm'), false);
    const status = await (await page.request.get(`${fresh.host.url}/api/status`)).json();
    assert.equal(await page.inputValue('#restoreDataDir'), status.defaultDataDir, 'the setup default');
    await page.click('#restoreBackBtn');
    assert.equal(await page.isVisible('#setupForm'), true);
    await page.click('#restoreChoiceBtn');

    const target = path.join(fresh.root, '恢复的数据');
    await page.setInputFiles('#restoreFile', downloaded);
    await page.fill('#restorePassphrase', 'not the passphrase');
    await page.fill('#restoreDataDir', target);
    await page.screenshot({ path: path.join(ensureArtifactsDir(), 'restore-choice-1280x800.png') });
    await page.click('#restoreBtn');
    await expectNotice(page, '#restoreNotice', '备份口令不正确', 'error');
    assert.equal(fs.existsSync(target), false, 'a refused restore writes nothing');

    await page.fill('#restorePassphrase', PASSPHRASE);
    await page.dblclick('#restoreBtn');
    await page.waitForSelector('#loginPanel:not([hidden])', { timeout: WAIT });
    await expectNotice(page, '#status',
      ['已从备份恢复：账号 2 个，数据源 0 个，导出记录 0 条。', '请用原来的账号和密码登录。'], 'ok');
    assert.equal(requestsTo('POST', '/setup/restore'), 2, 'one refused and one restore');
    await page.fill('#loginForm [name=username]', 'clerk');
    await page.fill('#loginForm [name=password]', CLERK_PASSWORD);
    await page.click('#loginBtn');
    await page.waitForSelector('#appPanel:not([hidden])', { timeout: WAIT });
  });
});
