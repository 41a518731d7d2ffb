// The audit trail, shown only where this server has one (the route answers the master key).
// Kept to one module: the route and the fields it reads are named here alone.
import * as api from './api.js';
import { h, view, when } from './dom.js';

const ROUTE = '/admin/audit';
export const auditProbe = `${ROUTE}?limit=1`;
const PAGE = 100;
let after = 0;

function events(page) { return Array.isArray(page) ? page : page.events ?? []; }

function chainState(page) {
  const v = page.verified ?? page.chain_verified ?? page.chain;
  if (v === true || v === 'verified' || v === 'ok') return 'verified by the server';
  if (v === false || v === 'broken') return 'BROKEN';
  return 'not stated by the server';
}

export async function auditView(go, arg) {
  if (arg?.after !== undefined) after = arg.after;
  const page = await api.call('GET', `${ROUTE}?after=${after}&limit=${PAGE}`);
  const list = events(page);
  const action = h('input', { id: 'audit-action', type: 'search' });
  const actor = h('input', { id: 'audit-actor', type: 'search' });
  const body = h('tbody');
  const target = (e) => (typeof e.target === 'object' && e.target !== null ? JSON.stringify(e.target) : e.target ?? '');
  function render() {
    const a = action.value.trim().toLowerCase(), b = actor.value.trim().toLowerCase();
    body.replaceChildren(...list.filter((e) => String(e.action ?? '').toLowerCase().includes(a) &&
      String(e.actor ?? '').toLowerCase().includes(b)).map((e) => h('tr', null,
      h('td', { class: 'num' }, String(e.seq ?? '')), h('td', null, when(e.time)), h('td', null, String(e.actor ?? '')),
      h('td', null, String(e.action ?? '')), h('td', null, String(target(e))), h('td', null, String(e.outcome ?? '')),
      h('td', { class: 'mono' }, String(e.request_id ?? '')))));
  }
  action.addEventListener('input', render);
  actor.addEventListener('input', render);
  render();
  const last = list.length ? list[list.length - 1].seq : null;
  view('Audit trail',
    h('p', null, `Events after ${after}; chain of this page: ${chainState(page)}.`),
    h('div', { class: 'toolbar' }, h('label', { for: 'audit-action' }, 'Action'), action,
      h('label', { for: 'audit-actor' }, 'Actor'), actor),
    h('div', { class: 'scroll' }, h('table', null, h('thead', null, h('tr', null,
      ['Seq', 'Time', 'Actor', 'Action', 'Target', 'Outcome', 'Request id'].map((t) => h('th', { scope: 'col' }, t)))), body)),
    h('div', { class: 'pager' },
      h('button', { type: 'button', disabled: after === 0, onclick: () => go('audit', { after: Math.max(0, after - PAGE) }) }, 'Earlier'),
      h('button', { type: 'button', disabled: last === null || list.length < PAGE, onclick: () => go('audit', { after: last }) }, 'Later')));
}
