// The account sections of the page in headless Chromium against the real host: an
// administrator manages colleagues' accounts, a colleague changes their own password, and a
// colleague sees neither the account list nor the data directory.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import {
  SCREENS, ensureArtifactsDir, expectNotice, launchBrowser, readBox, startHost, tempDir,
} from './harness.mjs';

const WAIT = 15000;
const ADMIN_PASSWORD = 'admin password 1';
const NAME_RULE = '账号只能使用 3-40 位英文、数字、._@-';
const DANGER = 'rgb(185, 28, 28)';

async function accountRows(page) {
  return page.$$eval('#accountsList .account-row', (rows) =>
    rows.map((row) => ({
      name: row.dataset.username,
      meta: row.querySelector('.account-meta').textContent.replace(/ · 创建于 .*$/, ''),
      buttons: [...row.querySelectorAll('button')].map((b) => b.textContent),
    })),
  );
}

async function waitForRow(page, name, metaPattern) {
  await page
    .waitForFunction(
      ([n, p]) => {
        const row = document.querySelector(`#accountsList .account-row[data-username="${n}"]`);
        return row && new RegExp(p).test(row.textContent);
      },
      [name, metaPattern.source],
      { timeout: WAIT },
    )
    .catch(() => {});
}

// The message under a field, '' when none is shown.
function fieldError(page, id) {
  return page.evaluate((i) => {
    const el = document.getElementById(`${i}Error`);
    return el && !el.hidden ? el.textContent : '';
  }, id);
}

// The confirmation dialog once it is open: its texts, whether it lies inside the window, and
// the colour of its confirm button.
async function openDialog(page) {
  await page.waitForSelector('#confirmDialog[open]', { timeout: WAIT });
  return page.evaluate(() => {
    const dialog = document.getElementById('confirmDialog');
    const r = dialog.getBoundingClientRect();
    return {
      title: document.getElementById('confirmTitle').textContent,
      text: document.getElementById('confirmText').textContent,
      ok: document.getElementById('confirmOkBtn').textContent,
      okColour: getComputedStyle(document.getElementById('confirmOkBtn')).backgroundColor,
      inWindow: r.top >= 0 && r.left >= 0 && r.bottom <= window.innerHeight && r.right <= window.innerWidth,
      focus: document.activeElement.id,
    };
  });
}

async function loginOnPage(page, url, username, password) {
  await page.goto(url);
  await page.waitForSelector('#loginPanel:not([hidden])', { timeout: WAIT });
  await page.fill('#loginForm [name=username]', username);
  await page.fill('#loginForm [name=password]', password);
  await page.click('#loginBtn');
  await page.waitForSelector('#appPanel:not([hidden])', { timeout: WAIT });
}

describe('account sections of the page', () => {
  let root;
  let host;
  let browser;
  let api; // a request context without the page's cookie
  const requested = [];
  const requestsTo = (method, pathname) => requested.filter((r) => r === `${method} ${pathname}`).length;

  async function canLogin(username, password) {
    const r = await api.post(`${host.url}/login`, { data: { username, password } });
    return r.status() === 200;
  }

  async function newPage() {
    const context = await browser.newContext({
      locale: 'zh-CN',
      timezoneId: 'Asia/Shanghai',
      viewport: { width: 1280, height: 800 },
      permissions: ['clipboard-read', 'clipboard-write'],
    });
    const page = await context.newPage();
    page.on('request', (req) => requested.push(`${req.method()} ${new URL(req.url()).pathname}`));
    return page;
  }

  before(async () => {
    root = tempDir('accounts');
    host = await startHost(root);
    browser = await launchBrowser();
    const context = await browser.newContext();
    api = context.request;
    const setup = await api.post(`${host.url}/setup/init`, {
      data: { username: 'admin', password: ADMIN_PASSWORD, dataDir: path.join(root, 'data') },
    });
    assert.equal(setup.status(), 200, await setup.text());
  });

  after(async () => {
    if (browser) await browser.close();
    if (host) host.stop();
    if (root) fs.rmSync(root, { recursive: true, force: true });
  });

  let admin; // the administrator's page
  const colleague = {}; // li.wei's password as it changes

  it('lets an administrator add a colleague and shows the generated password once', async () => {
    admin = await newPage();
    await loginOnPage(admin, host.url, 'admin', ADMIN_PASSWORD);
    assert.equal(await admin.isVisible('#accountsSection'), true);
    assert.equal(await admin.isVisible('#dataDirSection'), true);
    await admin.click('#accountsSection > summary');
    await admin.waitForSelector('#accountsList .account-row', { timeout: WAIT });
    // An administrator's own password changes only through "修改密码": no reset on the own row.
    assert.deepEqual(await accountRows(admin), [{ name: 'admin', meta: '管理员 · 启用中 · 当前登录', buttons: [] }]);
    assert.equal(
      await admin.textContent('#accountsList .account-row[data-username="admin"] .actions'),
      '自己的密码请在下方「修改密码」中修改',
    );

    // The rules are checked under each field as it is typed; a wrong form sends nothing.
    const typed = [
      { id: 'newUserName', value: 'ab', error: NAME_RULE },
      { id: 'newUserName', value: 'li wei', error: NAME_RULE },
      { id: 'newUserName', value: 'x'.repeat(41), error: NAME_RULE },
      { id: 'newUserName', value: 'li.wei', error: '' },
      { id: 'newUserPassword', value: 'short', error: '密码至少 12 位' },
      { id: 'newUserPassword', value: '', error: '' },
    ];
    for (const c of typed) {
      await admin.fill(`#${c.id}`, c.value);
      assert.equal(await fieldError(admin, c.id), c.error, `${c.id} = ${c.value}`);
      assert.equal(await admin.getAttribute(`#${c.id}`, 'aria-invalid'), c.error ? 'true' : 'false');
    }
    const posted = requestsTo('POST', '/api/users');
    await admin.fill('#newUserName', 'ab');
    await admin.click('#addUserBtn');
    assert.equal(requestsTo('POST', '/api/users'), posted, 'nothing is sent');
    assert.equal(await admin.evaluate(() => document.activeElement.id), 'newUserName');

    // Refusals from the host are shown in Chinese beside the form.
    await admin.fill('#newUserName', 'admin');
    await admin.click('#addUserBtn');
    await expectNotice(admin, '#accountsNotice', '账号已存在', 'error');
    await admin.fill('#newUserName', 'li.wei');
    assert.equal(await admin.isVisible('#accountSecret'), false);

    // No password typed: one is generated, sent once, and shown once.
    await admin.fill('#newUserPassword', '');
    const before = requestsTo('POST', '/api/users');
    await admin.dblclick('#addUserBtn');
    await expectNotice(admin, '#accountsNotice', ['已添加账号 li.wei（操作员）。', '请把下面的初始密码交给对方。'], 'ok');
    await waitForRow(admin, 'li.wei', /操作员/);
    assert.equal(requestsTo('POST', '/api/users') - before, 1, 'a double click adds once');
    assert.equal(await admin.textContent('#accountSecretCaption'), 'li.wei 的初始密码');
    const initial = await admin.inputValue('#accountSecretValue');
    assert.match(initial, /^[A-HJ-NP-Za-km-z2-9]{24}$/);
    assert.equal(await admin.inputValue('#newUserName'), '', 'the form is cleared');
    await admin.click('#accountSecretCopyBtn');
    await admin.waitForFunction(() => document.getElementById('accountSecretCopyBtn').textContent === '已复制');
    assert.equal(await admin.evaluate(() => navigator.clipboard.readText()), initial);
    await admin.click('#accountSecretDoneBtn');
    assert.equal(await admin.isVisible('#accountSecret'), false);
    assert.equal(await admin.inputValue('#accountSecretValue'), '', 'the password leaves the page');
    assert.deepEqual((await accountRows(admin))[1], { name: 'li.wei', meta: '操作员 · 启用中', buttons: ['重置密码', '停用'] });
    assert.equal(await canLogin('li.wei', initial), true);

    // An administrator with a typed password.
    await admin.fill('#newUserName', 'zhang@corp');
    await admin.selectOption('#newUserRole', 'admin');
    await admin.fill('#newUserPassword', 'typed password 55');
    await admin.click('#addUserBtn');
    await expectNotice(admin, '#accountsNotice', ['已添加账号 zhang@corp（管理员）。', '请把下面的初始密码交给对方。'], 'ok');
    assert.equal(await admin.inputValue('#accountSecretValue'), 'typed password 55');
    await waitForRow(admin, 'zhang@corp', /管理员/);
    assert.equal(await canLogin('zhang@corp', 'typed password 55'), true);
    await admin.screenshot({ path: path.join(ensureArtifactsDir(), 'accounts-admin.png'), fullPage: true });
    colleague.password = initial;
  });

  it('asks before resetting or disabling, keeps everything on cancel, and marks both as dangerous', async () => {
    const row = '#accountsList .account-row[data-username="li.wei"]';
    const cases = [
      {
        button: '重置密码',
        path: '/api/users/li.wei/password',
        dialog: { title: '重置密码', text: '确定重置 li.wei 的密码？重置后该账号原有的登录立即失效，需要用新密码登录', ok: '重置密码' },
      },
      {
        button: '停用',
        path: '/api/users/li.wei/disable',
        dialog: { title: '停用账号', text: '确定停用 li.wei？停用后该账号立即无法登录', ok: '停用' },
      },
    ];
    const rows = await accountRows(admin);
    const notice = await readBox(admin, '#accountsNotice');
    for (const size of SCREENS) {
      await admin.setViewportSize(size);
      for (const c of cases) {
        const button = `${row} button:has-text("${c.button}")`;
        assert.equal(await admin.$eval(button, (el) => getComputedStyle(el).backgroundColor), DANGER, c.button);
        const before = requestsTo('POST', c.path);
        await admin.click(button);
        const shown = await openDialog(admin);
        assert.deepEqual(shown, { ...c.dialog, okColour: DANGER, inWindow: true, focus: 'confirmCancelBtn' }, `${size.width}: ${c.button}`);
        if (size.width === 1366) {
          await admin.screenshot({ path: path.join(ensureArtifactsDir(), `confirm-${c.path.split('/').pop()}-1366x768.png`) });
        }
        // Cancel by button at one size, by Escape at the others.
        if (size.width === 1920) await admin.keyboard.press('Escape');
        else await admin.click('#confirmCancelBtn');
        await admin.waitForSelector('#confirmDialog[open]', { state: 'detached' });
        assert.equal(requestsTo('POST', c.path), before, `${c.button} cancelled: nothing sent`);
      }
    }
    await admin.setViewportSize({ width: 1280, height: 800 });
    assert.deepEqual(await accountRows(admin), rows);
    assert.deepEqual(await readBox(admin, '#accountsNotice'), notice);
    assert.equal(await canLogin('li.wei', colleague.password), true);
  });

  it('resets, disables and enables a colleague from the list', async () => {
    const row = '#accountsList .account-row[data-username="li.wei"]';
    const before = requestsTo('POST', '/api/users/li.wei/password');
    await admin.dblclick(`${row} button:has-text("重置密码")`);
    await openDialog(admin);
    await admin.click('#confirmOkBtn');
    await expectNotice(admin, '#accountsNotice', ['已重置 li.wei 的密码，该账号原有的登录已失效。', '请把下面的新密码交给对方。'], 'ok');
    assert.equal(requestsTo('POST', '/api/users/li.wei/password') - before, 1);
    const reset = await admin.inputValue('#accountSecretValue');
    assert.match(reset, /^[A-HJ-NP-Za-km-z2-9]{24}$/);
    assert.notEqual(reset, colleague.password);
    assert.equal(await canLogin('li.wei', colleague.password), false);
    assert.equal(await canLogin('li.wei', reset), true);
    colleague.password = reset;

    await admin.click(`${row} button:has-text("停用")`);
    await openDialog(admin);
    await admin.click('#confirmOkBtn');
    await expectNotice(admin, '#accountsNotice', '已停用账号 li.wei，该账号已无法登录。', 'ok');
    await waitForRow(admin, 'li.wei', /已停用/);
    assert.deepEqual((await accountRows(admin))[1], { name: 'li.wei', meta: '操作员 · 已停用', buttons: ['重置密码', '启用'] });
    assert.equal(await canLogin('li.wei', reset), false);

    await admin.click(`${row} button:has-text("启用")`);
    await expectNotice(admin, '#accountsNotice', '已启用账号 li.wei。', 'ok');
    await waitForRow(admin, 'li.wei', /启用中/);
    assert.equal(await canLogin('li.wei', reset), true);
  });

  it('lets a colleague change their own password and hides what only administrators may do', async () => {
    const page = await newPage();
    const listed = requestsTo('GET', '/api/users');
    await loginOnPage(page, host.url, 'li.wei', colleague.password);
    assert.equal(await page.isVisible('#accountsSection'), false);
    assert.equal(await page.isVisible('#dataDirSection'), false);
    assert.equal(await page.isVisible('#passwordSection'), true);
    assert.equal(requestsTo('GET', '/api/users'), listed, 'no account list is asked for');
    await page.click('#passwordSection > summary');

    const fill = async (current, fresh, again) => {
      await page.fill('#currentPassword', current);
      await page.fill('#newPassword', fresh);
      await page.fill('#confirmPassword', again);
    };
    const fresh = 'my own secret 4444';
    // Length and match are named under the fields as they are typed; nothing is sent.
    const sent = requestsTo('POST', '/account/password');
    await fill(colleague.password, fresh, `${fresh}x`);
    assert.equal(await fieldError(page, 'confirmPassword'), '两次输入的新密码不一致');
    await page.click('#passwordBtn');
    await fill(colleague.password, 'too short', 'too short');
    assert.deepEqual(
      [await fieldError(page, 'newPassword'), await fieldError(page, 'confirmPassword')],
      ['密码至少 12 位', ''],
    );
    await page.click('#passwordBtn');
    assert.equal(requestsTo('POST', '/account/password'), sent);
    assert.equal(await page.isVisible('#passwordNotice'), false);
    await fill('not my password', fresh, fresh);
    assert.deepEqual([await fieldError(page, 'newPassword'), await fieldError(page, 'confirmPassword')], ['', '']);
    await page.click('#passwordBtn');
    await expectNotice(page, '#passwordNotice', '当前密码不正确', 'error');

    await fill(colleague.password, fresh, fresh);
    const before = requestsTo('POST', '/account/password');
    await page.dblclick('#passwordBtn');
    await expectNotice(page, '#passwordNotice', ['密码已修改，下次登录请使用新密码。', '其他电脑或浏览器上的登录已失效。'], 'ok');
    assert.equal(requestsTo('POST', '/account/password') - before, 1, 'a double click changes once');
    assert.equal(await page.inputValue('#currentPassword'), '');
    assert.equal(await canLogin('li.wei', colleague.password), false);
    assert.equal(await canLogin('li.wei', fresh), true);

    // This browser stays logged in.
    await page.reload();
    await page.waitForSelector('#appPanel:not([hidden])', { timeout: WAIT });

    // Disabled by an administrator, the colleague's next request returns to the login panel.
    const disabled = await admin.request.post(`${host.url}/api/users/li.wei/disable`, { data: {} });
    assert.equal(disabled.status(), 200);
    await page.click('#historyRefreshBtn');
    await page.waitForSelector('#loginPanel.over:not([hidden])', { timeout: WAIT });
    assert.match(await page.textContent('#loginNotice'), /^登录已过期，请重新登录。/);
    await page.fill('#loginPassword', fresh);
    await page.click('#loginBtn');
    await page.waitForFunction(() => document.getElementById('loginNotice').textContent === '账号或密码不正确', null, {
      timeout: WAIT,
    });
    await page.context().close();
  });
});
