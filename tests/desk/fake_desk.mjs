// A small stand-in for zq-desk's technicians' API (node:http, in memory): the
// pages' own behaviour (live updates, the fallback, escaping, focus) is tested
// against it, where the test decides exactly when something changes. It sends
// the same headers and answers the same shapes as the real site; the walk with
// the real program is in technician_walk.test.mjs.
import { randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { root } from '../page/chromium.mjs';

const policy = "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; font-src 'self'; "
  + "connect-src 'self'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'";
const fonts = path.join(root, 'node_modules/@fontsource');
const files = {
  'logo.svg': path.join(root, 'shared/web/logo.svg'),
  'logo-white.svg': path.join(root, 'shared/web/logo-white.svg'),
  'look.css': path.join(root, 'shared/web/look.css'),
  'overpass-latin-800.woff2': path.join(fonts, 'overpass/files/overpass-latin-800-normal.woff2'),
  'poppins-latin-300.woff2': path.join(fonts, 'poppins/files/poppins-latin-300-normal.woff2'),
  'poppins-latin-500.woff2': path.join(fonts, 'poppins/files/poppins-latin-500-normal.woff2'),
};
const types = { html: 'text/html; charset=utf-8', css: 'text/css', js: 'text/javascript', svg: 'image/svg+xml',
  woff2: 'font/woff2' };

export const password = 'correct horse battery';

export async function startFakeDesk() {
  const accounts = new Map([
    ['anna', { name: 'anna', displayName: 'Anna de Vries', role: 'admin', active: true, password }],
    ['bram', { name: 'bram', displayName: 'Bram Smit', role: 'technician', active: true, password }],
  ]);
  const sessions = new Map();
  const requests = [];
  const streams = new Set();
  const posts = [];
  let version = 1;
  let clock = () => Math.floor(Date.now() / 1000);

  const item = (r) => ({
    ...r,
    waitingSeconds: clock() - r.createdAt,
    connectURL: r.rustdeskID ? `rustdesk://connection/new/${r.rustdeskID}` : null,
  });

  function changed() {
    version++;
    for (const s of streams) s.write(`event: queue\ndata: {"version":${version}}\n\n`);
  }

  function add(fields) {
    const code = fields.code ?? randomBytes(4).toString('hex').toUpperCase().slice(0, 8);
    const r = {
      code, customer: '', note: '', state: 'ready', rustdeskID: '', platform: '', createdAt: clock(),
      changedAt: clock(), expiresAt: clock() + 3600, takenBy: null, checks: [], audit: [], ...fields,
    };
    r.audit.push({ at: clock(), actor: 'anna', action: 'request_new', text: 'Aanvraag gemaakt', address: '127.0.0.1',
      detail: '' });
    requests.push(r);
    changed();
    return r;
  }

  function update(code, fields) {
    Object.assign(requests.find((r) => r.code === code), fields, { changedAt: clock() });
    changed();
  }

  function send(res, status, body, headers = {}) {
    const data = body === undefined ? '' : JSON.stringify(body);
    res.writeHead(status, {
      'Content-Security-Policy': policy, 'X-Content-Type-Options': 'nosniff', 'Referrer-Policy': 'no-referrer',
      'Cache-Control': 'no-store', ...(data ? { 'Content-Type': 'application/json' } : {}), ...headers,
    });
    res.end(data);
  }

  function file(res, name, status = 200) {
    const ext = name.split('.').pop();
    const where = files[name] ?? path.join(root, 'desk/web', name);
    res.writeHead(status, { 'Content-Security-Policy': policy, 'X-Content-Type-Options': 'nosniff',
      'Referrer-Policy': 'no-referrer', 'Content-Type': types[ext] });
    res.end(readFileSync(where));
  }

  function session(req) {
    const token = /(?:^|;\s*)zq_session=([^;]+)/.exec(req.headers.cookie ?? '')?.[1];
    return token ? sessions.get(token) : undefined;
  }

  async function body(req) {
    let raw = '';
    for await (const chunk of req) raw += chunk;
    return raw ? JSON.parse(raw) : {};
  }

  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://x');
    const p = url.pathname;
    const s = session(req);
    // desk.css asks for the fonts where the support page has them.
    const asset = /^\/(?:desk|support)\/static\/([^/]+)$/.exec(p);
    if (req.method === 'GET' && asset) return file(res, asset[1]);
    if (req.method === 'GET' && p === '/desk/login') return file(res, 'login.html');
    const pages = [['/desk/', 'queue.html'], [/^\/desk\/requests\/[^/]+$/, 'request.html'],
      ['/desk/accounts', 'accounts.html']];
    const pageFile = pages.find(([route]) => (typeof route === 'string' ? route === p : route.test(p)))?.[1];
    if (req.method === 'GET' && pageFile) {
      if (!s) return send(res, 303, undefined, { Location: '/desk/login' });
      return file(res, pageFile);
    }
    if (req.method === 'POST' && p === '/desk/api/login') {
      const { name, password: given } = await body(req);
      const a = accounts.get(name);
      if (!a || !a.active || a.password !== given) return send(res, 401, { code: 'login_failed' });
      const token = randomBytes(16).toString('hex');
      sessions.set(token, { account: a, csrf: randomBytes(16).toString('hex') });
      return send(res, 200, { name: a.name, displayName: a.displayName, role: a.role, csrf: sessions.get(token).csrf },
        { 'Set-Cookie': `zq_session=${token}; Path=/desk; HttpOnly; SameSite=Strict` });
    }
    if (!s) return send(res, 401, { code: 'no_session' });
    const me = s.account;
    if (req.method === 'POST') {
      posts.push({ path: p, csrf: req.headers['x-csrf-token'] === s.csrf });
      if (req.headers['x-csrf-token'] !== s.csrf) return send(res, 403, { code: 'csrf' });
    }
    if (req.method === 'GET' && p === '/desk/api/me') {
      return send(res, 200, { name: me.name, displayName: me.displayName, role: me.role, csrf: s.csrf });
    }
    if (req.method === 'POST' && p === '/desk/api/logout') {
      for (const [token, v] of sessions) if (v === s) sessions.delete(token);
      return send(res, 204);
    }
    if (req.method === 'GET' && p === '/desk/api/events') {
      res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-store' });
      res.write('retry: 3000\n\n');
      streams.add(res);
      req.on('close', () => streams.delete(res));
      return undefined;
    }
    if (req.method === 'GET' && p === '/desk/api/queue') {
      const open = requests.filter((r) => r.state === 'ready' || r.state === 'connected');
      return send(res, 200, { now: clock(), version, requests: open.map(({ audit, ...r }) => item(r)) });
    }
    if (req.method === 'POST' && p === '/desk/api/requests') {
      const { customer = '', note = '' } = await body(req);
      if (!customer || customer.length > 80) return send(res, 422, { code: 'invalid', field: 'customer' });
      const r = add({ customer, note });
      return send(res, 201, { link: `https://support.test/d/${r.code}`, ...item(r) });
    }
    const one = /^\/desk\/api\/requests\/([^/]+)(?:\/(take|connected|completed|revoke))?$/.exec(p);
    if (one) {
      const r = requests.find((x) => x.code === decodeURIComponent(one[1]));
      if (!r) return send(res, 404, { code: 'unknown' });
      if (req.method === 'GET' && !one[2]) return send(res, 200, item(r));
      const moves = { take: [['ready', 'connected'], null], connected: [['ready'], 'connected'],
        completed: [['ready', 'connected'], 'completed'], revoke: [['ready', 'connected'], 'revoked'] };
      const [from, to] = moves[one[2]];
      if (!from.includes(r.state)) return send(res, 409, { code: 'conflict', state: r.state });
      if (to) r.state = to;
      else r.takenBy = { name: me.name, displayName: me.displayName };
      r.audit.push({ at: clock(), actor: me.name, action: one[2], text: `Actie: ${one[2]}`, address: '127.0.0.1',
        detail: '' });
      changed();
      return send(res, 200, item(r));
    }
    if (p.startsWith('/desk/api/accounts') && me.role !== 'admin') return send(res, 403, { code: 'forbidden' });
    if (req.method === 'GET' && p === '/desk/api/accounts') {
      return send(res, 200, { accounts: [...accounts.values()].map(({ password: _, ...a }) => a) });
    }
    if (req.method === 'POST' && p === '/desk/api/accounts') {
      const a = await body(req);
      if (accounts.has(a.name)) return send(res, 409, { code: 'exists' });
      if ((a.password ?? '').length < 12) return send(res, 422, { code: 'invalid', field: 'password' });
      accounts.set(a.name, { ...a, active: true });
      return send(res, 201, {});
    }
    const acc = /^\/desk\/api\/accounts\/([^/]+)$/.exec(p);
    if (req.method === 'POST' && acc) {
      const a = accounts.get(decodeURIComponent(acc[1]));
      if (!a) return send(res, 404, { code: 'unknown' });
      Object.assign(a, await body(req));
      return send(res, 200, {});
    }
    return send(res, 404, { code: 'not_found' });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    origin: `http://127.0.0.1:${server.address().port}`,
    accounts,
    requests,
    posts,
    add,
    update,
    setClock(fn) { clock = fn; },
    streams: () => streams.size,
    close() {
      for (const s of streams) s.destroy();
      server.closeAllConnections();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}
