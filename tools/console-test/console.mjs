// Drives the admin console of a running ovx-api in headless Chromium over the DevTools protocol.
//   node console.mjs test  --base URL --master KEY [--chromium PATH]
//   node console.mjs bench --base URL --master KEY [--chromium PATH] [--keys N] [--runs R]
//   node console.mjs audit --base URL --master KEY [--broken SEQ]   (a server with its audit trail on)
// `test` prints one line per failed check and exits 1 when any failed; `bench` prints figures.
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import puppeteer from 'puppeteer-core';

const require = createRequire(import.meta.url);
const axeSource = readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

const [mode, ...rest] = process.argv.slice(2);
const opt = {};
for (let i = 0; i < rest.length; i += 2) opt[rest[i].replace(/^--/, '')] = rest[i + 1];
const base = opt.base;
const master = opt.master;
const chromium = opt.chromium ?? '/usr/bin/chromium';

const XSS = ['<img src=x onerror=alert(1)>', '"><script>alert(2)</script>'];
const failures = [];
function check(ok, what) {
  if (!ok) failures.push(what);
  return ok;
}

async function admin(method, path, body, requestId) {
  const res = await fetch(base + path, {
    method, headers: { 'x-master-key': master, ...(body ? { 'content-type': 'application/json' } : {}),
      ...(requestId ? { 'x-request-id': requestId } : {}) },
    body: body ? JSON.stringify(body) : undefined,
  });
  if (!res.ok) throw new Error(`${method} ${path}: ${res.status} ${await res.text()}`);
  return res.json();
}

async function launch() {
  const profile = mkdtempSync(join(tmpdir(), 'ovx-console-'));
  const browser = await puppeteer.launch({
    executablePath: chromium, headless: true, userDataDir: profile, timeout: 60000,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-dev-shm-usage',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  return { browser, done: async () => { await browser.close(); rmSync(profile, { recursive: true, force: true }); } };
}

// What the page reports that it must not: dialogs, script errors, policy violations, and
// console errors other than the refusals the steps provoke on purpose (`expected`).
async function watch(page) {
  const seen = { dialogs: [], errors: [], requests: [], expected: [] };
  page.on('dialog', (d) => { seen.dialogs.push(d.message()); d.dismiss().catch(() => {}); });
  page.on('pageerror', (e) => seen.errors.push(`page error: ${e.message}`));
  page.on('request', (r) => seen.requests.push(r.url()));
  page.on('console', (m) => {
    if (m.type() !== 'error') return;
    const where = m.location()?.url ?? '';
    if (seen.expected.some((re) => re.test(`${where} ${m.text()}`))) return;
    seen.errors.push(`console error: ${m.text()} (${where})`);
  });
  await page.evaluateOnNewDocument(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) =>
      window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`));
  });
  return seen;
}

const heading = (page) => page.$eval('h1', (el) => el.textContent);
async function waitHeading(page, text) {
  await page.waitForFunction((t) => document.querySelector('h1')?.textContent.startsWith(t), { timeout: 15000 }, text);
}

// Runs `action`, then waits for the view it leads to: a fresh heading and no dialog left.
async function rerendered(page, action) {
  await page.evaluate(() => { document.querySelector('h1').dataset.old = '1'; });
  await action();
  await page.waitForFunction(() => {
    const heading = document.querySelector('h1');
    return heading && !heading.dataset.old && !document.querySelector('dialog');
  }, { timeout: 15000 });
}

async function signIn(page, key) {
  await page.waitForSelector('#master-key');
  await page.type('#master-key', key);
  await page.keyboard.press('Enter');
}

async function axe(page, view) {
  await page.evaluate(axeSource);
  const result = await page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ['violations'] });
    return r.violations.map((v) => ({ id: v.id, impact: v.impact, nodes: v.nodes.length }));
  });
  for (const v of result) {
    check(v.impact !== 'serious' && v.impact !== 'critical', `axe on ${view}: ${v.impact} ${v.id} (${v.nodes} nodes)`);
  }
}

async function violations(page, view) {
  const list = await page.evaluate(() => window.__violations ?? []);
  check(list.length === 0, `policy violation on ${view}: ${list.join('; ')}`);
}

async function clickButton(page, label, scope = '') {
  const button = await page.waitForSelector(`::-p-xpath(${scope}//button[normalize-space(.)=${JSON.stringify(label)} or @aria-label=${JSON.stringify(label)}])`, { timeout: 10000 });
  await button.click();
}

// Tab until the focused element satisfies `want` (given its text, aria-label and id).
async function tabTo(page, want, what) {
  for (let i = 0; i < 400; i++) {
    await page.keyboard.press('Tab');
    const el = await page.evaluate(() => {
      const a = document.activeElement;
      return { text: a?.textContent?.trim() ?? '', label: a?.getAttribute('aria-label') ?? '', id: a?.id ?? '',
        view: a?.dataset?.view ?? null };
    });
    if (want(el)) return true;
  }
  return check(false, `keyboard: could not reach ${what} with Tab`);
}

// Every visible, enabled control of the view is reached by Tab, in one cycle.
async function tabCycle(page, view) {
  const missing = await page.evaluate(() => {
    const controls = [...document.querySelectorAll('button, input, select, summary, a[href], [tabindex]:not([tabindex="-1"])')]
      .filter((el) => !el.disabled && el.getClientRects().length > 0 && !el.closest('[hidden]'));
    controls.forEach((el, i) => el.setAttribute('data-tab-probe', String(i)));
    return controls.length;
  });
  const reached = new Set();
  for (let i = 0; i < missing + 20; i++) {
    await page.keyboard.press('Tab');
    const probe = await page.evaluate(() => document.activeElement?.getAttribute('data-tab-probe'));
    if (probe !== null && probe !== undefined) reached.add(probe);
  }
  check(reached.size === missing, `keyboard on ${view}: ${reached.size} of ${missing} controls reached with Tab`);
}

// A step that threw: where in this file it stopped.
function stopped(err) {
  const where = (err.stack ?? '').split('\n').find((l) => l.includes('console.mjs')) ?? '';
  check(false, `a step did not finish: ${err.message.split('\n')[0]} ${where.trim()}`);
}

// Counts what the page reported, closes the browser, prints every failed check and exits.
async function finish(seen, done) {
  for (const d of seen.dialogs) check(false, `a dialog opened: ${d}`);
  for (const e of seen.errors) check(false, e);
  await done();
  for (const f of failures) console.log(`FAIL ${f}`);
  console.log(failures.length ? `${failures.length} checks failed` : 'all console checks passed');
  process.exit(failures.length ? 1 : 0);
}

// Runs `body(page, seen)` on the console in a browser of its own; a step that throws fails
// the run, and so does any dialog or page error (see watch); then exits with the outcome.
async function onConsole(body) {
  const { browser, done } = await launch();
  let seen = { dialogs: [], errors: [] };
  try {
    const page = await browser.newPage();
    seen = await watch(page);
    await page.goto(`${base}/console`, { waitUntil: 'networkidle0' });
    await body(page, seen);
  } catch (err) {
    stopped(err);
  } finally {
    await finish(seen, done);
  }
}

async function test() {
  const docs = await (await fetch(`${base}/docs`)).json();
  const freeQuota = docs.tiers.free.daily_limit;
  for (const name of XSS) await admin('POST', '/admin/keys', { name, tier: 'free' });
  const counted = await admin('POST', '/admin/keys', { name: 'counted', tier: 'free' });
  const N = 3;
  for (let i = 0; i < N; i++) await fetch(`${base}/usage`, { headers: { 'x-api-key': counted.key } });
  const today = new Date().toISOString().slice(0, 10);
  // A named key for the keyring view (where this server has a keyring).
  const ringOwner = await admin('POST', '/admin/keys', { name: 'ring-owner', tier: 'pro' });
  const ring = await fetch(`${base}/keyring`, { method: 'POST', body: JSON.stringify({ name: 'orders' }),
    headers: { 'x-api-key': ringOwner.key, 'content-type': 'application/json' } });

  await onConsole(async (page, seen) => {
    await waitHeading(page, 'Sign in');
    await axe(page, 'sign-in');

    // A wrong key: the server's own message.
    seen.expected.push(/\/admin\/keys Failed to load resource: .* 403/);
    await signIn(page, 'not-the-master-key');
    await page.waitForFunction(() => document.querySelector('#signin-error')?.textContent, { timeout: 10000 });
    check(await page.$eval('#signin-error', (e) => e.textContent) === 'Master key required for admin operations',
      'wrong key: the server\'s message is shown');
    await page.$eval('#master-key', (e) => { e.value = ''; });

    // The probe of a route this server may not have.
    seen.expected.push(/\/admin\/audit\?limit=1 Failed to load resource: .* (401|404)/);
    await signIn(page, master);
    await waitHeading(page, 'API keys');
    const cells = await page.$$eval('tbody td', (tds) => tds.map((td) => td.textContent));
    for (const name of XSS) check(cells.includes(name), `keys: ${name} is shown as that text`);
    check(await page.$$eval('img', (l) => l.length) === 0, 'keys: no img element was made from a name');
    check(await page.$$eval('script', (l) => l.length) === 1, 'keys: no script element was made from a name');
    await axe(page, 'keys');
    await violations(page, 'keys');

    // Issue, see it listed and active, revoke it, see it revoked.
    await clickButton(page, 'Issue a key');
    await page.waitForSelector('dialog #issue-name');
    await axe(page, 'issue dialog');
    await page.type('#issue-name', 'from-the-console');
    await clickButton(page, 'Issue', '//dialog');
    await page.waitForSelector('dialog #secret');
    const secret = await page.$eval('#secret', (e) => e.value);
    check(/^ovx_live_/.test(secret), 'issue: the new key is shown once');
    check((await page.$eval('dialog', (d) => d.textContent)).includes('shown only once'), 'issue: the warning is shown');
    await rerendered(page, () => clickButton(page, 'Done', '//dialog'));
    await page.type('#key-search', 'from-the-console');
    const prefix = secret.slice(0, 12);
    const rowText = () => page.$eval(`tbody tr`, (tr) => tr.textContent);
    await page.waitForFunction(() => document.querySelectorAll('tbody tr').length === 1);
    check((await rowText()).includes(prefix) && (await rowText()).includes('active'), 'issue: the key is listed as active');
    await clickButton(page, `Revoke ${prefix}`);
    await page.waitForSelector('dialog');
    check((await page.$eval('dialog', (d) => d.textContent)).includes('from-the-console'), 'revoke: the confirmation names the key');
    await rerendered(page, () => clickButton(page, `Revoke ${prefix}`, '//dialog'));
    await page.waitForFunction((p) => [...document.querySelectorAll('tbody tr')].some((tr) =>
      tr.textContent.includes(p) && tr.textContent.includes('revoked')), { timeout: 10000 }, prefix);
    const listed = (await admin('GET', '/admin/keys')).find((k) => k.prefix === prefix);
    check(listed && listed.active === false, 'revoke: the server has the key inactive');
    await page.$eval('#key-search', (e) => { e.value = ''; e.dispatchEvent(new Event('input')); });

    // The usage chart of the key that made N requests today.
    await clickButton(page, `Usage of ${counted.prefix}`);
    await page.waitForSelector('svg.chart');
    const bar = await page.$eval(`rect.bar[data-date="${today}"]`, (r) => ({ n: r.dataset.requests, title: r.textContent }));
    check(bar.n === String(N) && bar.title === `${today}: ${N} requests`, `usage: today's bar shows ${N} (got ${JSON.stringify(bar)})`);
    check(await page.$eval('g.quota', (g) => g.dataset.quota) === String(freeQuota), 'usage: the quota line is drawn');
    check(await page.$$eval('rect.bar', (l) => l.length) === 30, 'usage: 30 days by default');
    await page.click('input[name=days][value="7"]');
    await page.waitForFunction(() => document.querySelectorAll('rect.bar').length === 7);
    check(await page.$eval('svg.chart', (s) => s.getAttribute('aria-label')).then((l) => l.includes(`daily quota ${freeQuota}`)),
      'usage: the chart is described for screen readers');
    await axe(page, 'usage');

    await clickButton(page, 'Overview');
    await waitHeading(page, 'Overview');
    await page.waitForSelector('table');
    check((await page.$eval('main', (m) => m.textContent)).includes(`${N} / ${freeQuota}`), 'overview: the nearest keys show today\'s count');
    await axe(page, 'overview');

    const views = await page.$$eval('#nav button[data-view]', (l) => l.map((b) => b.textContent));
    for (const name of views.filter((v) => !['Overview', 'Keys', 'Usage'].includes(v))) {
      await clickButton(page, name);
      await waitHeading(page, name === 'Audit trail' ? 'Audit trail' : name);
      await axe(page, name);
      if (name === 'Keyring' && ring.status === 201) {
        const owner = `ring-owner (${ringOwner.prefix})`;
        await clickButton(page, `Rotate orders of ${owner}`);
        await page.waitForSelector('dialog');
        await axe(page, 'rotate dialog');
        await rerendered(page, () => clickButton(page, 'Rotate orders', '//dialog'));
        await page.waitForFunction(() => [...document.querySelectorAll('tbody tr')].some((tr) =>
          tr.cells[0].textContent === 'orders' && tr.cells[3].textContent === '2'), { timeout: 10000 });
        await clickButton(page, `Change the oldest version of orders of ${owner}`);
        await page.waitForSelector('dialog #min-version');
        await page.$eval('#min-version', (e) => { e.value = '2'; });
        await rerendered(page, () => clickButton(page, 'Save', '//dialog'));
        await page.waitForFunction(() => [...document.querySelectorAll('tbody tr')].some((tr) =>
          tr.cells[0].textContent === 'orders' && tr.cells[4].textContent === '2'), { timeout: 10000 });
        const listed = (await admin('GET', '/admin/keyring')).keys.find((k) => k.name === 'orders');
        check(listed?.latest_version === 2 && listed?.min_decryption_version === 2, 'keyring: rotated and retired from the console');
      }
    }
    await violations(page, 'every view');

    // Keyboard only, from a fresh page: sign in, issue, revoke, change views, sign out.
    await page.goto(`${base}/console`, { waitUntil: 'networkidle0' });
    await page.waitForSelector('#master-key');
    await page.keyboard.type(master);
    await page.keyboard.press('Enter');
    await waitHeading(page, 'API keys');
    await tabCycle(page, 'keys');
    if (await tabTo(page, (e) => e.text === 'Issue a key', 'Issue a key')) {
      await page.keyboard.press('Enter');
      await page.waitForSelector('dialog #issue-name');
      await page.keyboard.type('typed-in');
      await tabTo(page, (e) => e.text === 'Issue', 'the Issue button');
      await page.keyboard.press('Enter');
      await page.waitForSelector('dialog #secret');
      await tabTo(page, (e) => e.text === 'Copy', 'the Copy button');
      await tabTo(page, (e) => e.text === 'Done', 'the Done button');
      await rerendered(page, () => page.keyboard.press('Enter'));
      const typed = (await admin('GET', '/admin/keys')).find((k) => k.name === 'typed-in');
      if (check(typed, 'keyboard: a key was issued')) {
        await tabTo(page, (e) => e.id === 'key-search', 'the search field');
        await page.keyboard.type('typed-in');
        await tabTo(page, (e) => e.label === `Revoke ${typed.prefix}`, 'the revoke button');
        await page.keyboard.press('Enter');
        await tabTo(page, (e) => e.text === `Revoke ${typed.prefix}`, 'the confirmation');
        await rerendered(page, () => page.keyboard.press('Enter'));
        await page.waitForFunction(() => document.querySelector('tbody tr')?.textContent.includes('revoked'), { timeout: 10000 });
      }
    }
    for (const name of views) {
      await tabTo(page, (e) => e.view !== null && e.text === name, `the ${name} view`);
      await page.keyboard.press('Enter');
      await waitHeading(page, name === 'Keys' ? 'API keys' : name === 'Usage' ? 'Usage' : name);
    }
    await tabTo(page, (e) => e.text === 'Sign out', 'Sign out');
    await page.keyboard.press('Enter');
    await waitHeading(page, 'Sign in');

    // Nothing of the master key is left behind.
    const store = await page.evaluate(() => ({
      local: JSON.stringify({ ...localStorage }), session: JSON.stringify({ ...sessionStorage }),
      cookie: document.cookie, url: location.href, text: document.documentElement.outerHTML,
    }));
    check(store.local === '{}', `storage: localStorage is empty (${store.local})`);
    check(!store.session.includes(master), 'storage: sessionStorage does not hold the master key after sign-out');
    check(store.cookie === '' && (await page.cookies()).length === 0, 'storage: no cookie');
    check(!store.text.includes(master), 'storage: the page does not hold the master key after sign-out');
    check(!seen.requests.some((u) => u.includes(master) || u.includes(encodeURIComponent(master))), 'storage: no URL carried the master key');
    const history = await page.evaluate(() => history.length);
    check(!store.url.includes(master), `storage: the address does not hold the master key (${history} entries)`);

    await violations(page, 'after sign-out');
  });
}

// Sign-in to a filled table of `keys` keys, by the page's own marks; and what the first view
// loaded, by the browser's resource timing.
async function bench() {
  const want = Number(opt.keys ?? 1000);
  const runs = Number(opt.runs ?? 5);
  const have = (await admin('GET', '/admin/keys')).length;
  for (let i = have; i < want; i += 50) {
    await Promise.all(Array.from({ length: Math.min(50, want - i) }, (_, j) =>
      admin('POST', '/admin/keys', { name: `bench-${i + j}`, tier: ['free', 'pro', 'enterprise'][(i + j) % 3] })));
  }
  const { browser, done } = await launch();
  try {
    const times = [];
    let bytes = null;
    for (let r = 0; r < runs; r++) {
      const page = await browser.newPage();
      await page.setCacheEnabled(false);
      await page.goto(`${base}/console`, { waitUntil: 'networkidle0' });
      await signIn(page, master);
      await page.waitForFunction(() => performance.getEntriesByName('ovx-keys-shown').length > 0, { timeout: 30000 });
      const figures = await page.evaluate(() => {
        const m = performance.measure('first-view', 'ovx-signin', 'ovx-keys-shown');
        const loaded = [...performance.getEntriesByType('navigation'), ...performance.getEntriesByType('resource')]
          .filter((e) => e.name.includes('/console'));
        return { ms: m.duration, rows: document.querySelectorAll('tbody tr').length,
          summary: document.querySelector('main p.hint')?.textContent,
          files: loaded.length, bytes: loaded.reduce((n, e) => n + e.transferSize, 0) };
      });
      times.push(figures.ms);
      bytes = figures;
      await page.close();
    }
    times.sort((a, b) => a - b);
    console.log(`keys=${want} runs=${runs} first_view_ms median=${times[Math.floor(runs / 2)].toFixed(1)} max=${times[runs - 1].toFixed(1)}`);
    console.log(`table="${bytes.summary}" rows_on_screen=${bytes.rows} console_files=${bytes.files} console_transfer_bytes=${bytes.bytes}`);
  } finally {
    await done();
  }
}

// The audit view: the newest page first, checked in the browser; filters; paging back and
// forth; request ids that look like markup shown as text. With --broken SEQ (the caller edited
// that event in the database), the page that holds it must say so.
async function audit() {
  const broken = opt.broken ? Number(opt.broken) : null;
  const ids = ['<img/src=x/onerror=alert(1)>', '"><script>alert(2)</script>'];
  if (broken === null) {
    for (const id of ids) await admin('POST', '/admin/keys', { name: 'marked', tier: 'free' }, id);
    for (let i = 0; i < 60; i++) await admin('GET', '/admin/keys', undefined, `fill-${i}`);
  }
  await onConsole(async (page, seen) => {
    await signIn(page, master);
    await waitHeading(page, 'API keys');
    await clickButton(page, 'Audit trail');
    await waitHeading(page, 'Audit trail');
    await page.waitForSelector('#audit-chain');
    const chain = () => page.$eval('#audit-chain', (e) => e.textContent);
    const seqs = () => page.$$eval('tbody tr', (l) => l.map((tr) => Number(tr.cells[0].textContent)));
    if (broken !== null) {
      // Page back until the edited event is on the page.
      for (let i = 0; i < 20 && !(await seqs()).includes(broken); i++) {
        await rerendered(page, () => clickButton(page, 'Older'));
      }
      check((await seqs()).includes(broken), `broken: the page with seq ${broken} was reached`);
      const text = await chain();
      check(text.includes(`BROKEN at seq ${broken}`), `broken: the page says where the chain breaks (${text})`);
      await axe(page, 'audit (broken)');
    } else {
      const first = await seqs();
      check(first.length === 50, `audit: a page of 50 events (got ${first.length})`);
      check(first.every((s, i) => i === 0 || s === first[i - 1] - 1), 'audit: newest first, no gap');
      const head = (await admin('GET', '/admin/audit?before=9223372036854775807&limit=1')).events[0].seq;
      check(first[0] >= head - 2, `audit: the first page starts at the head (${first[0]}, head ${head})`);
      check((await chain()).includes('verified in this browser'), `audit: the page verifies (${await chain()})`);
      const cells = await page.$$eval('tbody td', (tds) => tds.map((td) => td.textContent));
      await rerendered(page, () => clickButton(page, 'Older'));
      const older = await seqs();
      check(older[0] === first[first.length - 1] - 1, `audit: the older page continues below ${first[first.length - 1]}`);
      check((await chain()).includes('verified in this browser'), `audit: the older page verifies (${await chain()})`);
      const olderCells = await page.$$eval('tbody td', (tds) => tds.map((td) => td.textContent));
      for (const id of ids) {
        check(cells.includes(id) || olderCells.includes(id), `audit: request id ${id} is shown as that text`);
      }
      check(await page.$$eval('img', (l) => l.length) === 0, 'audit: no img element was made from a field');
      check(await page.$$eval('script', (l) => l.length) === 1, 'audit: no script element was made from a field');
      await page.select('#audit-action', 'api_key.issue');
      const actions = await page.$$eval('tbody tr', (l) => l.map((tr) => tr.cells[4].textContent));
      check(actions.length > 0 && actions.every((a) => a === 'api_key.issue'), `audit: the action filter keeps api_key.issue (${actions})`);
      await page.select('#audit-action', '');
      await page.type('#audit-actor', 'nobody-acts-so');
      check((await seqs()).length === 0, 'audit: the actor filter leaves no row for an unknown actor');
      await page.$eval('#audit-actor', (e) => { e.value = 'mast'; e.dispatchEvent(new Event('input')); });
      check((await seqs()).length > 0, 'audit: the actor filter finds master');
      await rerendered(page, () => clickButton(page, 'Newer'));
      check((await seqs())[0] >= first[0], 'audit: Newer leads back to the newest page');
      await axe(page, 'audit');
      await tabCycle(page, 'audit');
    }
    await violations(page, 'audit');
  });
}

if (mode === 'test') await test();
else if (mode === 'bench') await bench();
else if (mode === 'audit') await audit();
else { console.error('usage: node console.mjs test|bench|audit --base URL --master KEY'); process.exit(2); }
