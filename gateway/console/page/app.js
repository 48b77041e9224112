// The gateway console: one live event stream from the gateway (Server-Sent
// Events read through fetch, so the access token travels in a header, never
// in a URL), one card per reader, actions posted as the gateway's own
// commands. Nothing here polls: the page redraws when the stream speaks.

const RATE_SECONDS = 300;
const STALE_AFTER_REFRESHES = 4;  // no event for this long: the stream is dead

const $ = (selector, root = document) => root.querySelector(selector);
const readers = new Map();  // name -> card state
let facts = null;           // the gateway's "hello"
let token = sessionStorage.getItem('tavoro-console-token') || '';

// ---- formatting -----------------------------------------------------------

const clock = new Intl.DateTimeFormat(undefined, { hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23' });
const timeOf = (ms) => (ms ? clock.format(new Date(ms)) : '—');
const number = new Intl.NumberFormat(undefined);
const oneDecimal = new Intl.NumberFormat(undefined, { minimumFractionDigits: 1, maximumFractionDigits: 1 });

function durationSince(ms, now) {
    const seconds = Math.max(0, Math.round((now - ms) / 1000));
    if (seconds < 90) return `${seconds} s`;
    if (seconds < 5400) return `${Math.round(seconds / 60)} min`;
    return `${Math.round(seconds / 3600)} h`;
}

// A reply of the gateway's dispatcher in words: the reason when it refused,
// otherwise each field of the result.
function describeReply(reply) {
    if (!reply || typeof reply !== 'object') return { ok: false, text: 'the gateway sent no reply' };
    if (reply.ok !== true) return { ok: false, text: `Refused: ${reply.error ?? 'no reason given'}` };
    const skip = new Set(['ok', 'id', 'command', 'reader']);
    const fields = Object.entries(reply.result && typeof reply.result === 'object' ? reply.result : reply)
        .filter(([key]) => !skip.has(key))
        .map(([key, value]) => `${key.replaceAll('_', ' ')}: ${typeof value === 'object' ? JSON.stringify(value) : value}`);
    return { ok: true, text: fields.length ? `Done. ${fields.join('; ')}` : 'Done.' };
}

// ---- the access token -----------------------------------------------------

const authHeaders = () => (token ? { Authorization: `Bearer ${token}` } : {});

function showAccess() {
    const access = facts?.access;
    if (!access) return;
    const needsToken = access.view === 'token' || access.actions === 'token';
    $('#access').hidden = access.view === 'open' && access.actions === 'open';
    $('#access-note').textContent = access.note;
    $('#token-form').hidden = !needsToken;
    $('#token-state').textContent = needsToken ? (token ? 'token set for this tab' : 'no token given') : '';
    const actionsUsable = access.actions === 'open' || (access.actions === 'token' && token);
    document.body.classList.toggle('actions-off', !actionsUsable);
    for (const button of document.querySelectorAll('[data-needs-action]')) {
        button.disabled = !actionsUsable;
        button.title = actionsUsable ? '' : access.actions === 'off' ? 'actions are off on this console' : 'give the access token first';
    }
}

$('#token-form').addEventListener('submit', (event) => {
    event.preventDefault();
    token = $('#token').value.trim();
    $('#token').value = '';
    if (token) sessionStorage.setItem('tavoro-console-token', token);
    else sessionStorage.removeItem('tavoro-console-token');
    showAccess();
    restartStream();
});

// ---- one card per reader --------------------------------------------------

function makeCard(name) {
    const node = $('#reader-template').content.firstElementChild.cloneNode(true);
    node.dataset.reader = name;
    $('.name', node).textContent = name;
    const card = {
        name, node, tags: new Map(), rows: new Map(), rates: new Map(), rateEnd: 0,
        sortKey: 'epc', sortUp: true, filter: '', status: null, chartDirty: true,
    };
    const settingSelect = $('.setting', node);
    for (const { name: key } of facts.settings ?? []) settingSelect.append(new Option(key.replaceAll('_', ' '), key));
    const describeSetting = () => {
        const setting = (facts.settings ?? []).find((s) => s.name === settingSelect.value);
        $('.setting-value', node).placeholder = setting?.value ?? '';
    };
    settingSelect.addEventListener('change', describeSetting);
    describeSetting();

    $('.filter', node).addEventListener('input', (event) => {
        card.filter = event.target.value.trim().toUpperCase();
        renderTags(card);
    });
    for (const th of node.querySelectorAll('th[data-key]')) {
        $('button', th).addEventListener('click', () => {
            const key = th.dataset.key;
            card.sortUp = card.sortKey === key ? !card.sortUp : key === 'epc';
            card.sortKey = key;
            for (const other of node.querySelectorAll('th[data-key]')) other.removeAttribute('aria-sort');
            th.setAttribute('aria-sort', card.sortUp ? 'ascending' : 'descending');
            renderTags(card, true);
        });
    }
    for (const button of node.querySelectorAll('[data-action]'))
        button.addEventListener('click', () => runAction(card, button.dataset.action));
    $('.clear-tags', node).addEventListener('click', () => clearTags(card));
    $('#readers').append(node);
    readers.set(name, card);
    return card;
}

function renderStatus(card, status, now) {
    card.status = status;
    const node = card.node;
    const badge = $('.state', node);
    badge.textContent = status.state;
    badge.className = `badge state state-${status.state}`;
    node.dataset.state = status.state;
    $('.since', node).textContent = status.since ? `since ${timeOf(status.since)} (${durationSince(status.since, now)})` : '';
    // The latest error stays after the reader is back, with its time.
    const error = status.last_error ? `${status.last_error} (${timeOf(status.last_error_at)})` : 'none';
    $('.error', node).textContent = error;
    $('.error-line', node).title = status.last_error ? error : '';
    $('.rate', node).textContent = oneDecimal.format(status.reads_per_s);
    $('.reads', node).textContent = number.format(status.reads);
    $('.tag-count', node).textContent = number.format(status.tag_count);
    $('.reconnects', node).textContent = number.format(status.reconnects);
    const untracked = $('.untracked', node);
    untracked.hidden = !status.untracked_reads;
    untracked.textContent = `The table is full: ${number.format(status.untracked_reads)} reads of further tags are counted but not listed.`;
}

const matches = (card, tag) => !card.filter || tag.epc.startsWith(card.filter);

function compareTags(card) {
    const key = card.sortKey;
    const sign = card.sortUp ? 1 : -1;
    return (a, b) => {
        const x = a[key], y = b[key];
        const order = typeof x === 'string' ? x.localeCompare(y) : x - y;
        return sign * (order || a.epc.localeCompare(b.epc));
    };
}

function fillRow(row, tag) {
    const cells = row.cells;
    cells[0].textContent = tag.epc;
    cells[1].textContent = number.format(tag.count);
    cells[2].textContent = oneDecimal.format(tag.rssi_last);
    cells[3].textContent = oneDecimal.format(tag.rssi_max);
    cells[4].textContent = tag.antenna;
    cells[5].textContent = Object.entries(tag.antennas).map(([antenna, count]) => `${antenna}: ${number.format(count)}`).join('  ');
    cells[6].textContent = timeOf(tag.first_seen);
    cells[7].textContent = timeOf(tag.last_seen);
}

// Rows are kept and updated in place; they move only when the order changes,
// so a streaming table does not flicker or jump under the finger.
function renderTags(card) {
    const body = $('tbody', card.node);
    const shown = [...card.tags.values()].filter((tag) => matches(card, tag)).sort(compareTags(card));
    const wanted = new Set(shown.map((tag) => tag.epc));
    for (const [epc, row] of card.rows) {
        if (!wanted.has(epc)) {
            row.remove();
            card.rows.delete(epc);
        }
    }
    let previous = null;
    for (const tag of shown) {
        let row = card.rows.get(tag.epc);
        if (!row) {
            row = body.insertRow();
            row.dataset.epc = tag.epc;
            for (let i = 0; i < 8; ++i) row.insertCell();
            row.cells[0].className = 'epc';
            card.rows.set(tag.epc, row);
        }
        if (row.dataset.filled !== String(tag.count) + tag.last_seen) {
            fillRow(row, tag);
            row.dataset.filled = String(tag.count) + tag.last_seen;
        }
        const expectedPlace = previous ? previous.nextSibling : body.firstChild;
        if (row !== expectedPlace) body.insertBefore(row, expectedPlace);
        previous = row;
    }
    renderAntennas(card, shown);
}

function renderAntennas(card, shown) {
    let counts = card.status?.antennas ?? {};
    if (card.filter) {
        counts = {};
        for (const tag of shown)
            for (const [antenna, count] of Object.entries(tag.antennas)) counts[antenna] = (counts[antenna] ?? 0) + count;
    }
    const parts = Object.entries(counts).map(([antenna, count]) => `Antenna ${antenna}: ${number.format(count)}`);
    $('.antennas', card.node).textContent = parts.length ? parts.join('   ·   ') : 'No reads yet';
}

function applyRates(card, from, rates) {
    rates.forEach((count, i) => card.rates.set(from + i, count));
    card.rateEnd = Math.max(card.rateEnd, from + rates.length - 1);
    for (const second of card.rates.keys()) if (second <= card.rateEnd - RATE_SECONDS) card.rates.delete(second);
    card.chartDirty = true;
}

// The chart spans the seconds since the first read it knows, at least a
// minute and at most RATE_SECONDS, so a reader that just started shows bars.
function drawChart(card) {
    if (!card.chartDirty) return;
    card.chartDirty = false;
    const canvas = $('.rate-chart', card.node);
    const scale = window.devicePixelRatio || 1;
    const width = Math.round(canvas.clientWidth * scale), height = Math.round(canvas.clientHeight * scale);
    if (!width || !height) return;
    if (canvas.width !== width || canvas.height !== height) Object.assign(canvas, { width, height });
    const context = canvas.getContext('2d');
    context.clearRect(0, 0, width, height);
    let max = 0, first = card.rateEnd;
    for (const [second, count] of card.rates) {
        max = Math.max(max, count);
        if (count) first = Math.min(first, second);
    }
    const span = Math.min(RATE_SECONDS, Math.max(60, card.rateEnd - first + 1));
    $('.chart-span', card.node).textContent = span >= 120 ? `${Math.round(span / 60)} minutes` : `${span} s`;
    $('.chart-max', card.node).textContent = `(peak ${number.format(max)})`;
    if (!max) return;
    const barWidth = width / span;
    context.fillStyle = getComputedStyle(card.node).getPropertyValue('--chart').trim() || '#1d4ed8';
    for (const [second, count] of card.rates) {
        const offset = second - (card.rateEnd - span + 1);
        if (!count || offset < 0) continue;
        const barHeight = Math.max(2, (count / max) * (height - 2));
        context.fillRect(offset * barWidth, height - barHeight, Math.max(1, barWidth - 1), barHeight);
    }
}

function applyReader(update, now) {
    const card = readers.get(update.name) ?? makeCard(update.name);
    if (update.reset) card.tags.clear();
    for (const tag of update.tags) card.tags.set(tag.epc, tag);
    renderStatus(card, update, now);
    applyRates(card, update.rate_from, update.rates);
    renderTags(card);
    drawChart(card);
}

// ---- actions --------------------------------------------------------------

const field = (card, selector) => $(selector, card.node).value.trim();
const wholeOrText = (text) => (/^-?\d+$/.test(text) ? Number(text) : text);
// A setting's value as JSON where it reads as JSON (27, [920125, 920625],
// {"1": 200}), otherwise the text itself; the gateway judges it.
function jsonOrText(text) {
    try {
        return JSON.parse(text);
    } catch {
        return text;
    }
}

function withTarget(card, command) {
    const epc = field(card, '.epc-filter').toUpperCase();
    const password = field(card, '.password');
    if (epc) command.epc = epc;
    if (password && password !== '00000000') command.password = password;
    return command;
}

// The gateway's command objects, the ones its MQTT command topic takes.
const commands = {
    'inventory-start': () => ({ command: 'inventory', action: 'start' }),
    'inventory-stop': () => ({ command: 'inventory', action: 'stop' }),
    get: (card) => ({ command: 'get', setting: field(card, '.setting') }),
    set: (card) => ({ command: 'set', setting: field(card, '.setting'), value: jsonOrText(field(card, '.setting-value')) }),
    read: (card) => withTarget(card, {
        command: 'read', bank: field(card, '.bank'),
        start: wholeOrText(field(card, '.start')), count: wholeOrText(field(card, '.words')),
    }),
    write: (card) => withTarget(card, {
        command: 'write', bank: field(card, '.bank'),
        start: wholeOrText(field(card, '.start')), data: field(card, '.data').replace(/\s+/g, '').toUpperCase(),
    }),
    lock: (card) => withTarget(card, { command: 'lock', target: field(card, '.lock-target'), mode: field(card, '.lock-mode') }),
    kill: (card) => {
        const epc = field(card, '.epc-filter').toUpperCase();
        return { command: 'kill', kill_password: field(card, '.kill-password'), ...(epc ? { epc } : {}) };
    },
};

// What a confirmation says before a command that cannot be taken back.
// Without an EPC the gateway refuses both, so there is nothing to confirm.
const irreversible = {
    kill: (card, command) => command.epc && {
        title: `Kill a tag on ${card.name}?`,
        text: `A killed tag never answers again, on any reader. This kills the tag with EPC ${command.epc}.`,
        check: 'I understand the tag cannot be brought back.',
    },
    lock: (card, command) => command.epc && {
        title: `Change the lock of a tag on ${card.name}?`,
        text: `Sets ${command.target.replaceAll('_', ' ')} to ${$('.lock-mode', card.node).selectedOptions[0].text} on the tag with EPC ${command.epc}. ${command.mode.startsWith('perma') ? 'This can never be changed back.' : 'Changing it back needs the access password.'}`,
        check: 'I have checked the tag and the setting.',
    },
};

function confirmWith({ title, text, check }) {
    const dialog = $('#confirm');
    $('#confirm-title').textContent = title;
    $('#confirm-text').textContent = text;
    $('#confirm-check-text').textContent = check;
    $('#confirm-check').checked = false;
    $('#confirm-go').disabled = true;
    dialog.returnValue = '';
    dialog.showModal();
    return new Promise((resolve) => dialog.addEventListener('close', () => resolve(dialog.returnValue === 'confirm'), { once: true }));
}
$('#confirm-check').addEventListener('change', (event) => { $('#confirm-go').disabled = !event.target.checked; });

function showReply(card, { ok, text }) {
    const output = $('.reply', card.node);
    output.textContent = text;
    output.className = `reply ${ok ? 'reply-ok' : 'reply-refused'}`;
}

async function post(path, body) {
    try {
        const response = await fetch(path, {
            method: 'POST', cache: 'no-store',
            headers: { 'Content-Type': 'application/json', ...authHeaders() },
            body: JSON.stringify(body),
        });
        const reply = await response.json().catch(() => ({ ok: false, error: `the gateway answered ${response.status}` }));
        return reply;
    } catch (error) {
        return { ok: false, error: `the gateway cannot be reached (${error.message})` };
    }
}

let commandsSent = 0;

async function runAction(card, action) {
    const command = { id: `console-${++commandsSent}`, ...commands[action](card) };
    const danger = irreversible[action]?.(card, command);
    if (danger && !(await confirmWith(danger))) {
        showReply(card, { ok: false, text: `Not sent: ${action} was not confirmed.` });
        return;
    }
    const output = $('.reply', card.node);
    output.textContent = `Sending ${action}…`;
    output.className = 'reply';
    const reply = await post('/api/command', { reader: card.name, command });
    showReply(card, describeReply(reply));
    const value = reply.ok && action === 'get' ? reply.result?.[command.setting] : undefined;
    if (value !== undefined) $('.setting-value', card.node).value = typeof value === 'object' ? JSON.stringify(value) : value;
}

async function clearTags(card) {
    const reply = await post('/api/clear', { reader: card.name });
    showReply(card, reply.ok ? { ok: true, text: 'The tag table was cleared.' } : describeReply(reply));
}

// ---- the event stream -----------------------------------------------------

let streamAbort = null;

function setLink(state, text) {
    const link = $('#link');
    link.className = `badge link-${state}`;
    link.textContent = text;
    document.body.classList.toggle('stale', state !== 'live');
}

function showProblem(text) {
    const problem = $('#problem');
    problem.hidden = !text;
    problem.textContent = text ?? '';
}

function handleEvent(name, data) {
    if (name === 'hello') {
        facts = data;
        for (const [reader, card] of readers) {
            if (!data.readers?.includes(reader)) {
                card.node.remove();
                readers.delete(reader);
            }
        }
        $('#gateway-id').textContent = data.gateway ? `“${data.gateway}”` : '';
        document.title = data.gateway ? `${data.gateway} · Tavoro gateway` : 'Tavoro gateway';
        showAccess();
        showProblem(null);
        return;
    }
    if (name !== 'snapshot' && name !== 'changes') return;
    setLink('live', 'live');
    for (const update of data.readers) applyReader(update, data.time);
    showAccess();
}

async function readStream(signal, onEvent) {
    const response = await fetch('/api/console/events', { headers: authHeaders(), cache: 'no-store', signal });
    if (!response.ok) {
        const reply = await response.json().catch(() => ({}));
        throw Object.assign(new Error(reply.error ?? `the gateway answered ${response.status}`), { status: response.status });
    }
    const lines = response.body.pipeThrough(new TextDecoderStream()).getReader();
    let buffer = '';
    for (;;) {
        const { value, done } = await lines.read();
        if (done) return;
        buffer += value;
        let end;
        while ((end = buffer.indexOf('\n\n')) >= 0) {
            const block = buffer.slice(0, end);
            buffer = buffer.slice(end + 2);
            let name = 'message', data = '';
            for (const line of block.split('\n')) {
                if (line.startsWith('event: ')) name = line.slice(7);
                else if (line.startsWith('data: ')) data += line.slice(6);
            }
            if (data) onEvent(name, JSON.parse(data));
        }
    }
}

async function stream() {
    for (;;) {
        const controller = new AbortController();
        streamAbort = controller;
        let watchdog = null;
        const arm = () => {
            clearTimeout(watchdog);
            const refresh = facts?.refresh_ms ?? 1000;
            watchdog = setTimeout(() => controller.abort(), Math.max(3000, refresh * STALE_AFTER_REFRESHES));
        };
        arm();
        let retryIn = 2000;
        try {
            await readStream(controller.signal, (name, data) => { arm(); handleEvent(name, data); });
            setLink('lost', 'gateway closed the stream');
        } catch (error) {
            if (controller.signal.aborted && streamAbort !== controller) continue;  // restarted on purpose
            if (error.status === 401 || error.status === 403) {
                const reply = await fetch('/api/console', { headers: authHeaders(), cache: 'no-store' }).then((r) => r.json()).catch(() => null);
                if (reply) facts = { ...(facts ?? {}), ...reply };
                showAccess();
                showProblem(error.message);
                setLink('lost', 'not allowed');
                await new Promise((resolve) => { restartWaiter = resolve; });
                continue;
            }
            showProblem(controller.signal.aborted ? 'The gateway stopped sending; reconnecting.' : `The gateway cannot be reached (${error.message}); reconnecting.`);
            setLink('lost', 'reconnecting');
            retryIn = 2000;
        } finally {
            clearTimeout(watchdog);
        }
        await new Promise((resolve) => setTimeout(resolve, retryIn));
    }
}

let restartWaiter = null;
function restartStream() {
    if (restartWaiter) {
        const wake = restartWaiter;
        restartWaiter = null;
        wake();
        return;
    }
    const running = streamAbort;
    streamAbort = null;
    running?.abort();
}

window.addEventListener('resize', () => { for (const card of readers.values()) { card.chartDirty = true; drawChart(card); } });

// Before the first event: what may be done here (and whether a token is asked for).
fetch('/api/console', { headers: authHeaders(), cache: 'no-store' })
    .then((response) => response.json())
    .then((reply) => { facts = { ...reply, ...(facts ?? {}) }; showAccess(); })
    .catch(() => {});
stream();
