// The technicians' pages of zq-desk: login, the live queue, one request with
// its record, the accounts. Everything the server sends is put on the page as
// text through DOM methods, never as markup: customers' names and notes come
// from outside.
'use strict';

(() => {
  const page = document.body.dataset.page;
  const $ = (id) => document.getElementById(id);
  // How often the queue is fetched while the live stream is down.
  const pollMs = 5000;
  let me = null;

  function el(tag, { cls, text, attrs } = {}, ...children) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    for (const [k, v] of Object.entries(attrs ?? {})) e.setAttribute(k, v);
    e.append(...children.filter((c) => c !== null && c !== undefined));
    return e;
  }

  class ApiError extends Error {
    constructor(status, body, retryAfter) {
      super(`${status} ${body?.code ?? ''}`);
      this.status = status;
      this.body = body ?? {};
      this.retryAfter = retryAfter;
    }
  }

  function toLogin() {
    location.assign('/desk/login');
  }

  async function api(method, path, body) {
    const init = { method, credentials: 'same-origin', cache: 'no-store', headers: {} };
    if (method !== 'GET') {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body ?? {});
      if (me) init.headers['X-CSRF-Token'] = me.csrf;
    }
    const res = await fetch(path, init);
    const raw = await res.text();
    let data = null;
    try {
      data = raw ? JSON.parse(raw) : null;
    } catch {
      data = null;
    }
    if (res.status === 401 && page !== 'login') {
      toLogin();
    }
    if (!res.ok) throw new ApiError(res.status, data, res.headers.get('Retry-After'));
    return data;
  }

  function show(node, text) {
    node.textContent = text ?? '';
    node.hidden = !text;
  }

  // ------------------------------------------------------------ words

  const finalWords = { completed: 'Afgerond', expired: 'Verlopen', revoked: 'Ingetrokken' };

  function stateWords(item) {
    if (item.state === 'ready') return item.rustdeskID ? 'Klaar om te verbinden' : 'Wacht op de klant';
    if (item.state === 'connected') return 'Verbonden';
    return finalWords[item.state] ?? item.state;
  }

  function groupID(id) {
    return (id ?? '').replace(/(\d{3})(?=\d)/g, '$1 ');
  }

  const two = (n) => String(n).padStart(2, '0');

  function waited(seconds) {
    const s = Math.max(0, Math.floor(seconds));
    if (s < 60) return `${s} s`;
    if (s < 3600) return `${Math.floor(s / 60)} min ${two(s % 60)} s`;
    return `${Math.floor(s / 3600)} u ${two(Math.floor(s / 60) % 60)} min`;
  }

  function when(at) {
    if (!at) return '';
    const d = new Date(typeof at === 'number' ? at * 1000 : at);
    if (Number.isNaN(d.getTime())) return String(at);
    return d.toLocaleString('nl-NL', { dateStyle: 'short', timeStyle: 'medium' });
  }

  function takerName(item) {
    return item.takenBy ? item.takenBy.displayName || item.takenBy.name : '';
  }

  // The RustDesk link as the server made it; anything else (another kind of
  // link) is not offered.
  function connectURL(item) {
    const url = item.connectURL ?? '';
    return /^[a-z][a-z0-9+.-]*:\/\/connection\/new\/[0-9]+$/.test(url) ? url : '';
  }

  function problemText(e) {
    if (!(e instanceof ApiError)) return 'De helpdesk is niet bereikbaar. Probeer het zo opnieuw.';
    if (e.status === 409) {
      const words = finalWords[e.body.state] ?? (e.body.state === 'connected' ? 'Verbonden' : 'Open');
      const now = e.body.state ? ` (nu: ${words.toLowerCase()})` : '';
      return `Dat kan niet meer bij deze aanvraag${now}.`;
    }
    if (e.status === 404) return 'Deze aanvraag bestaat niet (meer).';
    if (e.status === 403) return 'Dat mag dit account niet, of de pagina is verouderd: laad de pagina opnieuw.';
    return `Dat lukte niet (fout ${e.status}). Probeer het opnieuw.`;
  }

  // Says a change once, politely, to screen readers.
  function announce(text) {
    if (text) $('announce').textContent = text;
  }

  // ------------------------------------------------------------ frame and dialogs

  // The bar on top of every page after the login, and the question before a
  // request is revoked: made here once rather than in each page.
  function frame() {
    const logo = (cls, file) => el('img', { cls, attrs: { src: `/desk/static/${file}`, alt: 'Zelquist' } });
    const link = (text, href, nav) => el('a', { text, attrs: { href, 'data-nav': nav } });
    const admin = el('li', { attrs: { 'data-admin': '' } }, link('Accounts', '/desk/accounts', 'accounts'));
    admin.hidden = true;
    document.body.prepend(el('header', { cls: 'bar' }, el('div', { cls: 'bar-in' },
      el('a', { cls: 'brand', attrs: { href: '/desk/' } }, logo('light', 'logo.svg'), logo('dark', 'logo-white.svg')),
      el('nav', { attrs: { 'aria-label': 'Hoofdmenu' } },
        el('ul', {}, el('li', {}, link('Wachtrij', '/desk/', 'queue')), admin)),
      el('p', { cls: 'who' }, el('span', { attrs: { id: 'who' } }), ' ',
        el('button', { cls: 'btn quiet', text: 'Afmelden', attrs: { type: 'button', id: 'logout' } })))));
    if (page === 'accounts') return;
    document.body.append(el('dialog', {
      cls: 'card dialog', attrs: { id: 'revoke-dialog', 'aria-labelledby': 'revoke-title' },
    }, el('h2', { text: 'Aanvraag intrekken?', attrs: { id: 'revoke-title' } }), el('p', { attrs: { id: 'revoke-text' } }),
    el('div', { cls: 'action buttons' },
      el('button', { cls: 'btn danger', text: 'Intrekken', attrs: { type: 'button', id: 'revoke-yes' } }),
      el('button', { cls: 'btn quiet', text: 'Niet intrekken', attrs: { type: 'button', 'data-close': '' } }))));
  }
  if (page !== 'login') frame();

  for (const button of document.querySelectorAll('dialog [data-close]')) {
    button.addEventListener('click', () => button.closest('dialog').close());
  }

  let revoking = null;
  function confirmRevoke(item, done) {
    const dialog = $('revoke-dialog');
    $('revoke-text').textContent = `De aanvraag ${item.code} van ${item.customer} wordt ingetrokken. `
      + 'De klant ziet dan dat de aanvraag is ingetrokken.';
    revoking = done;
    dialog.showModal();
    $('revoke-yes').focus();
  }
  $('revoke-yes')?.addEventListener('click', () => {
    $('revoke-dialog').close();
    const done = revoking;
    revoking = null;
    done?.();
  });

  // ------------------------------------------------------------ actions

  // The buttons for one request. They are made once and shown or hidden as the
  // request changes, so the keyboard focus stays where it was across updates.
  function actions(container, refresh, fallbackFocus) {
    let item = null;
    const label = (text) => {
      const b = el('span', { text });
      const who = el('span', { cls: 'sr' });
      return [b, who];
    };
    const make = (tag, cls, text, cmd) => {
      const node = el(tag, { cls: `btn small ${cls}`, attrs: tag === 'button' ? { type: 'button' } : {} }, ...label(text));
      node.hidden = true;
      if (cmd) node.addEventListener('click', () => run(cmd));
      container.append(node);
      return node;
    };
    const take = make('button', '', 'Overnemen', 'take');
    const connect = make('a', '', 'Verbinden');
    const connected = make('button', 'quiet', 'Verbonden', 'connected');
    const completed = make('button', 'quiet', 'Afgerond', 'completed');
    const revoke = make('button', 'danger', 'Intrekken');
    revoke.addEventListener('click', () => confirmRevoke(item, () => run('revoke')));
    const all = [take, connect, connected, completed, revoke];

    // One step at a time: a second click while the first is under way does nothing.
    let busy = false;
    async function run(cmd) {
      if (busy) return;
      busy = true;
      const problem = $('problem');
      for (const b of all) b.setAttribute('aria-disabled', 'true');
      try {
        await api('POST', `/desk/api/requests/${encodeURIComponent(item.code)}/${cmd}`);
        show(problem, '');
      } catch (e) {
        show(problem, `${item.customer}: ${problemText(e)}`);
        problem.dataset.from = 'action';
      } finally {
        for (const b of all) b.removeAttribute('aria-disabled');
        busy = false;
        refresh();
      }
    }

    return function update(next) {
      item = next;
      const open = item.state === 'ready' || item.state === 'connected';
      const url = connectURL(item);
      const visible = new Map([
        [take, open && item.takenBy?.name !== me?.name],
        [connect, open && Boolean(url)],
        [connected, item.state === 'ready' && Boolean(item.rustdeskID)],
        [completed, item.state === 'connected' || (open && Boolean(item.rustdeskID))],
        [revoke, open],
      ]);
      const focused = all.find((b) => b === document.activeElement);
      for (const [node, on] of visible) {
        node.hidden = !on;
        node.lastChild.textContent = `: ${item.customer}`;
      }
      if (url) connect.setAttribute('href', url);
      else connect.removeAttribute('href');
      if (focused && focused.hidden) (all.find((b) => !b.hidden) ?? fallbackFocus).focus();
    };
  }

  // ------------------------------------------------------------ live updates

  // Refetches on every change the server announces; while the stream is down,
  // every pollMs instead, until it is back.
  function live(refresh) {
    let source = null;
    let poll = null;
    const hint = $('stream-state');
    const setHint = (text) => { if (hint) hint.textContent = text; };
    function startPolling() {
      setHint(`De live verbinding is weg: de lijst wordt elke ${pollMs / 1000} seconden ververst.`);
      poll ??= setInterval(() => {
        if (!source) connect();
        refresh();
      }, pollMs);
    }
    function connect() {
      const stream = new EventSource('/desk/api/events');
      source = stream;
      stream.addEventListener('queue', () => refresh());
      stream.addEventListener('open', () => {
        clearInterval(poll);
        poll = null;
        setHint('Live bijgewerkt.');
        refresh();
      });
      stream.addEventListener('error', () => {
        // A refused stream is closed for good; the next poll tries again.
        if (stream.readyState === EventSource.CLOSED && source === stream) source = null;
        startPolling();
      });
    }
    connect();
  }

  // One fetch at a time; a change during a fetch gets a fetch of its own after it.
  function serial(fetchOnce) {
    let running = null;
    let again = false;
    return function refresh() {
      if (running) {
        again = true;
        return running;
      }
      running = (async () => {
        do {
          again = false;
          // A failed fetch's message goes with the next good one; a refused
          // step's message stays until the next step.
          const problem = $('problem');
          try {
            await fetchOnce();
            if (problem.dataset.from === 'fetch') show(problem, '');
          } catch (e) {
            if (!(e instanceof ApiError && e.status === 401)) {
              show(problem, problemText(e));
              problem.dataset.from = 'fetch';
            }
          }
        } while (again);
        running = null;
      })();
      return running;
    };
  }

  async function whoAmI() {
    me = await api('GET', '/desk/api/me');
    $('who').textContent = me.displayName || me.name;
    for (const n of document.querySelectorAll('[data-admin]')) n.hidden = me.role !== 'admin';
    const here = document.querySelector(`[data-nav="${page}"]`);
    if (here) here.setAttribute('aria-current', 'page');
    $('logout').addEventListener('click', async () => {
      try {
        await api('POST', '/desk/api/logout');
      } finally {
        toLogin();
      }
    });
  }

  const informs = new Set(['platform', 'elapsed_ms']);

  function checksList(item) {
    const checks = item.checks ?? [];
    if (!checks.length) return el('span', { cls: 'muted', text: item.rustdeskID ? 'Geen gegevens' : '' });
    const list = el('ul', { cls: 'checks' });
    for (const c of checks) {
      // The system and the time taken only inform; elsewhere anything but a
      // yes is a finding to look at.
      const cls = informs.has(c.name) || ['ok', 'true', 'checking'].includes(c.value) ? '' : 'bad';
      list.append(el('li', { cls, text: c.text || c.name }));
    }
    return list;
  }

  function sameChecks(a, b) {
    return JSON.stringify(a.checks ?? []) === JSON.stringify(b.checks ?? []);
  }

  // ------------------------------------------------------------ the queue

  function queuePage() {
    const tbody = $('rows');
    const title = $('queue-title');
    const rows = new Map();
    let known = null;
    let fetchedAt = 0;

    function row(code) {
      let r = rows.get(code);
      if (r) return r;
      const link = el('a', { cls: 'code', text: code, attrs: { href: `/desk/requests/${encodeURIComponent(code)}` } });
      r = {
        tr: el('tr'),
        customer: el('td', { cls: 'customer' }),
        state: el('td'),
        id: el('td', { cls: 'rid' }),
        wait: el('td', { cls: 'wait' }),
        checks: el('td'),
        taker: el('td'),
        actionCell: el('td', { cls: 'actions' }),
        item: null,
      };
      r.tr.append(el('th', { attrs: { scope: 'row' } }, link), r.customer, r.state, r.id, r.wait, r.checks, r.taker,
        r.actionCell);
      r.update = actions(r.actionCell, refresh, link);
      rows.set(code, r);
      return r;
    }

    const setText = (node, text) => { if (node.textContent !== text) node.textContent = text; };

    function render(list) {
      fetchedAt = Date.now();
      const codes = new Set(list.map((i) => i.code));
      for (const [code, r] of rows) {
        if (codes.has(code)) continue;
        if (r.tr.contains(document.activeElement)) title.focus();
        r.tr.remove();
        rows.delete(code);
      }
      list.forEach((item, index) => {
        const r = row(item.code);
        const customer = item.note ? [item.customer, el('span', { cls: 'note', text: item.note })] : [item.customer];
        if (!r.item || r.item.customer !== item.customer || r.item.note !== item.note) {
          r.customer.replaceChildren(...customer.map((c) => (typeof c === 'string' ? el('span', { text: c }) : c)));
        }
        setText(r.state, stateWords(item));
        setText(r.id, groupID(item.rustdeskID));
        if (!r.item || !sameChecks(r.item, item)) r.checks.replaceChildren(checksList(item));
        setText(r.taker, takerName(item));
        r.update(item);
        r.item = item;
        if (tbody.children[index] !== r.tr) tbody.insertBefore(r.tr, tbody.children[index] ?? null);
      });
      $('empty').hidden = list.length > 0;
      tick();
    }

    function tick() {
      const since = (Date.now() - fetchedAt) / 1000;
      for (const r of rows.values()) setText(r.wait, waited(r.item.waitingSeconds + since));
    }

    // What changed since the last fetch, in words; nothing on the first.
    function changes(list) {
      if (!known) return '';
      const said = [];
      for (const item of list) {
        const before = known.get(item.code);
        if (!before) {
          said.push(`Nieuwe aanvraag: ${item.customer}`);
        } else if (stateWords(before) !== stateWords(item)) {
          said.push(`${item.customer}: ${stateWords(item).toLowerCase()}`);
        } else if (takerName(before) !== takerName(item)) {
          said.push(`${item.customer}: genomen door ${takerName(item)}`);
        } else if (!sameChecks(before, item)) {
          said.push(`${item.customer}: controle binnen`);
        }
      }
      const codes = new Set(list.map((i) => i.code));
      for (const [code, before] of known) {
        if (!codes.has(code)) said.push(`${before.customer}: niet meer open`);
      }
      return said.join('. ');
    }

    const refresh = serial(async () => {
      const q = await api('GET', '/desk/api/queue');
      const list = q.requests ?? [];
      render(list);
      announce(changes(list));
      known = new Map(list.map((i) => [i.code, i]));
    });

    setInterval(tick, 1000);

    // A new request: the code and link, big enough to read out, and a copy button.
    const dialog = $('new-dialog');
    const form = $('new-form');
    $('new-request').addEventListener('click', () => {
      form.reset();
      form.hidden = false;
      $('new-made').hidden = true;
      show($('new-error'), '');
      $('copied').textContent = '';
      dialog.showModal();
      $('customer').focus();
    });
    form.addEventListener('submit', async (event) => {
      event.preventDefault();
      const customer = $('customer').value.trim();
      const note = $('note').value.trim();
      if (!customer) {
        show($('new-error'), 'Vul de naam van de klant of het ticketnummer in.');
        $('customer').focus();
        return;
      }
      try {
        const made = await api('POST', '/desk/api/requests', { customer, note });
        $('made-code').textContent = made.code;
        $('made-link').textContent = made.link;
        form.hidden = true;
        $('new-made').hidden = false;
        $('copy-link').focus();
        refresh();
      } catch (e) {
        const field = e instanceof ApiError && e.status === 422 ? e.body.field : '';
        show($('new-error'), field === 'note' ? 'De notitie is te lang (hoogstens 500 tekens).'
          : field === 'customer' ? 'De naam of het ticket is te lang (hoogstens 80 tekens).' : problemText(e));
      }
    });
    $('copy-link').addEventListener('click', async () => {
      const link = $('made-link').textContent;
      try {
        await navigator.clipboard.writeText(link);
        $('copied').textContent = 'De link staat op het klembord.';
      } catch {
        const range = document.createRange();
        range.selectNodeContents($('made-link'));
        getSelection().removeAllRanges();
        getSelection().addRange(range);
        $('copied').textContent = 'Kopiëren lukte niet: de link is geselecteerd, kopieer hem met Ctrl+C.';
      }
    });

    refresh();
    live(refresh);
  }

  // ------------------------------------------------------------ one request

  function requestPage() {
    const code = decodeURIComponent(location.pathname.split('/').filter(Boolean).pop() ?? '');
    const title = $('request-title');
    title.textContent = `Aanvraag ${code}`;
    document.title = `Aanvraag ${code} · ZQ Support`;
    let before = null;
    let update = null;

    function fact(label, value) {
      return [el('dt', { text: label }), el('dd', {}, value)];
    }

    const refresh = serial(async () => {
      let item;
      try {
        item = await api('GET', `/desk/api/requests/${encodeURIComponent(code)}`);
      } catch (e) {
        if (e instanceof ApiError && e.status === 404) {
          show($('problem'), 'Deze aanvraag bestaat niet.');
          return;
        }
        throw e;
      }
      const id = item.rustdeskID ? el('span', { cls: 'rid', text: groupID(item.rustdeskID) }) : 'nog niet';
      $('facts').replaceChildren(
        ...fact('Klant', item.customer),
        ...fact('Notitie', item.note || '–'),
        ...fact('Status', stateWords(item)),
        ...fact('RustDesk-ID', id),
        ...fact('Systeem', item.platform || '–'),
        ...fact('Gemaakt', when(item.createdAt)),
        ...fact('Laatst gewijzigd', when(item.changedAt)),
        ...fact('Verloopt', item.expiresAt ? when(item.expiresAt) : 'niet'),
        ...fact('Genomen door', takerName(item) || 'nog niemand'),
        ...fact('Controle', checksList(item)),
      );
      update ??= actions($('actions'), refresh, title);
      update(item);
      $('facts-card').hidden = false;
      const lines = (item.audit ?? []).map((a) => el('tr', {},
        el('td', { text: when(a.at) }), el('td', { text: a.actor }), el('td', { text: a.text || a.action }),
        el('td', { text: a.address ?? '' }), el('td', { text: a.detail ?? '' })));
      $('audit').replaceChildren(...lines);
      $('audit-card').hidden = false;
      if (before && stateWords(before) !== stateWords(item)) announce(`${item.customer}: ${stateWords(item).toLowerCase()}`);
      before = item;
    });
    refresh();
    live(refresh);
  }

  // ------------------------------------------------------------ accounts

  function accountsPage() {
    const roles = { admin: 'Beheerder', technician: 'Technicus' };
    const done = (text) => { $('done').textContent = text; };
    let changing = null;

    async function change(name, body, text) {
      try {
        await api('POST', `/desk/api/accounts/${encodeURIComponent(name)}`, body);
        show($('problem'), '');
        done(text);
      } catch (e) {
        show($('problem'), problemText(e));
      }
      await load();
    }

    async function load() {
      const { accounts } = await api('GET', '/desk/api/accounts');
      const focusedName = document.activeElement?.dataset?.account;
      const focusedKind = document.activeElement?.dataset?.kind;
      $('accounts').replaceChildren(...accounts.map((a) => {
        const toggle = el('button', {
          cls: 'btn small quiet', text: a.active ? 'Uitschakelen' : 'Inschakelen',
          attrs: { type: 'button', 'data-account': a.name, 'data-kind': 'toggle' },
        }, el('span', { cls: 'sr', text: `: ${a.name}` }));
        toggle.addEventListener('click', () => change(a.name, { active: !a.active },
          a.active ? `${a.name} is uitgeschakeld en overal afgemeld.` : `${a.name} is weer ingeschakeld.`));
        const password = el('button', {
          cls: 'btn small quiet', text: 'Nieuw wachtwoord',
          attrs: { type: 'button', 'data-account': a.name, 'data-kind': 'password' },
        }, el('span', { cls: 'sr', text: `: ${a.name}` }));
        password.addEventListener('click', () => {
          changing = a.name;
          $('password-form').reset();
          show($('password-error'), '');
          $('password-dialog').showModal();
          $('new-password').focus();
        });
        return el('tr', {}, el('th', { attrs: { scope: 'row' }, text: a.name }), el('td', { text: a.displayName }),
          el('td', { text: roles[a.role] ?? a.role }), el('td', { text: a.active ? 'Ja' : 'Nee' }),
          el('td', { cls: 'actions' }, toggle, password));
      }));
      if (focusedName) {
        document.querySelector(`[data-account="${CSS.escape(focusedName)}"][data-kind="${focusedKind}"]`)?.focus();
      }
    }

    $('password-form').addEventListener('submit', async (event) => {
      event.preventDefault();
      const password = $('new-password').value;
      if (password.length < 12) {
        show($('password-error'), 'Het wachtwoord moet minstens 12 tekens hebben.');
        return;
      }
      $('password-dialog').close();
      await change(changing, { password }, `${changing} heeft een nieuw wachtwoord en is overal afgemeld.`);
    });

    $('add-form').addEventListener('submit', async (event) => {
      event.preventDefault();
      const form = event.target;
      const body = Object.fromEntries(new FormData(form));
      body.name = body.name.trim();
      body.displayName = body.displayName.trim() || body.name;
      if (!body.name) {
        show($('add-error'), 'Vul een naam in.');
        return;
      }
      if (body.password.length < 12) {
        show($('add-error'), 'Het wachtwoord moet minstens 12 tekens hebben.');
        return;
      }
      try {
        await api('POST', '/desk/api/accounts', body);
        show($('add-error'), '');
        form.reset();
        done(`${body.name} is toegevoegd.`);
        await load();
      } catch (e) {
        const field = e instanceof ApiError ? e.body.field : '';
        show($('add-error'), e instanceof ApiError && e.status === 409 ? 'Die naam bestaat al.'
          : field ? `Dat lukte niet: controleer ${{ name: 'de naam', displayName: 'de weergavenaam', password: 'het wachtwoord', role: 'de rol' }[field] ?? field}.`
            : problemText(e));
      }
    });

    const day = (d) => `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}`;
    const today = new Date();
    $('csv-to').value = day(today);
    $('csv-from').value = day(new Date(today.getTime() - 30 * 86400000));

    load().catch((e) => show($('problem'), problemText(e)));
  }

  // ------------------------------------------------------------ login

  function loginPage() {
    $('login').addEventListener('submit', async (event) => {
      event.preventDefault();
      const error = $('login-error');
      const name = $('name').value.trim();
      const password = $('password').value;
      if (!name || !password) {
        show(error, 'Vul uw naam en wachtwoord in.');
        return;
      }
      try {
        await api('POST', '/desk/api/login', { name, password });
        location.assign('/desk/');
      } catch (e) {
        if (e instanceof ApiError && e.status === 429) {
          const minutes = Math.max(1, Math.ceil(Number(e.retryAfter || 60) / 60));
          show(error, `Te veel pogingen. Probeer het over ${minutes} ${minutes === 1 ? 'minuut' : 'minuten'} opnieuw.`);
        } else if (e instanceof ApiError && e.status === 401) {
          show(error, 'Naam of wachtwoord klopt niet.');
        } else {
          show(error, problemText(e));
        }
        $('password').select();
      }
    });
  }

  if (page === 'login') {
    loginPage();
  } else {
    whoAmI().then(() => {
      if (page === 'queue') queuePage();
      else if (page === 'request') requestPage();
      else if (page === 'accounts') accountsPage();
    }, () => {});
  }
})();
