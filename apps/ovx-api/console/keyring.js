// The keyring's named keys, listed through the admin route. Key material is never requested.
import * as api from './api.js';
import { h, view, when } from './dom.js';

export async function keyringView() {
  const named = [];
  let after = 0;
  for (let pages = 0; pages < 100; pages++) {
    const page = await api.call('GET', `/admin/keyring?limit=1000&after_id=${after}`);
    named.push(...page.keys);
    if (page.next_after_id === null || page.next_after_id === undefined) break;
    after = page.next_after_id;
  }
  const owners = new Map((await api.call('GET', '/admin/keys')).map((k) => [k.id, k]));
  const rows = named.map((k) => {
    const owner = owners.get(k.owner_key_id);
    return h('tr', null, h('td', null, k.name),
      h('td', null, owner ? `${owner.name} (${owner.prefix})` : `key ${k.owner_key_id}`),
      h('td', null, k.type), h('td', { class: 'num' }, String(k.latest_version)),
      h('td', { class: 'num' }, String(k.min_decryption_version)),
      h('td', null, k.exportable ? 'yes' : 'no'), h('td', null, when(k.created_at)));
  });
  view('Keyring',
    h('p', { class: 'hint' }, `${named.length} named keys. Rotation and the oldest version that may decrypt are changed by the owning API key (POST /keyring/{name}/rotate, PATCH /keyring/{name}).`),
    named.length ? h('div', { class: 'scroll' }, h('table', null,
      h('thead', null, h('tr', null, ['Name', 'Owner', 'Type', 'Versions', 'Min. decryption version', 'Exportable', 'Created']
        .map((t) => h('th', { scope: 'col' }, t)))), h('tbody', null, rows))) : h('p', null, 'No named keys yet.'));
}
