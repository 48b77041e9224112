// The gateway console: one live event stream from the gateway (Server-Sent
// Events read through fetch, so the access token travels in a header, never
// in a URL). The first screen is the fleet: counts and one compact row per
// reader, offline readers first; one reader's detail (its tag table, chart
// and actions) opens on demand. The stream carries only what changed; the
// page keeps every reader's tags and draws only what is on screen: the tag
// table holds the rows in view, not one per tag. Nothing here polls.

const RATE_SECONDS = 300;
const STALE_AFTER_REFRESHES = 4;  // no event for this long: the stream is dead
const ROW_PX = 32;                // a tag row's height, fixed by style.css
const OVERSCAN_ROWS = 6;          // rows drawn beyond the box, for smooth scrolling

const $ = (selector, root = document) => root.querySelector(selector);
const readers = new Map();  // name -> { name, status, tags: Map epc -> tag, rates: Map second -> reads, rateEnd }
let facts = null;           // the gateway's "hello"
let serverNow = Date.now(); // the time of the latest event, the gateway's clock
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
        .filter(([key, value]) => !skip.has(key) && value !== null)
        .map(([key, value]) => `${key.replaceAll('_', ' ')}: ${typeof value === 'object' ? JSON.stringify(value) : value}`);
    return { ok: true, text: fields.length ? `Done. ${fields.join('; ')}` : 'Done.' };
}

// Sets a node's text only when it changes: most cells stay as they are from
// one update to the next, and an unchanged text costs no style or layout.
function setText(node, text) {
    if (node.textContent !== text) node.textContent = text;
}

// ---- the GS1 identity of a tag --------------------------------------------

// The GS1 key a person looks for and the serial beside it, by scheme; the
// gateway sends "gs1" with each tag whose EPC is a GS1 identifier.
function gs1Columns(gs1) {
    if (!gs1 || typeof gs1 !== 'object') return { key: '', serial: '' };
    const scheme = String(gs1.scheme ?? '');
    if (gs1.gtin) return { key: gs1.gtin, serial: gs1.serial ?? '' };
    if (gs1.sscc) return { key: `SSCC ${gs1.sscc}`, serial: '' };
    if (gs1.gln) return { key: `GLN ${gs1.gln}`, serial: gs1.extension ?? '' };
    if (gs1.grai) return { key: `GRAI ${gs1.grai}`, serial: gs1.serial ?? '' };
    if (gs1.giai) return { key: `GIAI ${gs1.giai}`, serial: '' };
    if (gs1.manager !== undefined) return { key: `GID ${gs1.manager}.${gs1.class}`, serial: String(gs1.serial ?? '') };
    return { key: scheme.toUpperCase(), serial: '' };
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

// ---- what the stream says -------------------------------------------------

function readerNamed(name) {
    let reader = readers.get(name);
    if (!reader) {
        reader = { name, status: null, tags: new Map(), rates: new Map(), rateEnd: 0, tagsChanged: 0 };
        readers.set(name, reader);
    }
    return reader;
}

function dropReader(name) {
    readers.delete(name);
    fleet.rows.get(name)?.remove();
    fleet.rows.delete(name);
}

function keepReaders(names) {
    for (const name of readers.keys()) if (!names.includes(name)) dropReader(name);
}

function applyRates(reader, from, rates) {
    if (from === undefined || !rates) return;
    rates.forEach((count, i) => reader.rates.set(from + i, count));
    reader.rateEnd = Math.max(reader.rateEnd, from + rates.length - 1);
    for (const second of reader.rates.keys()) if (second <= reader.rateEnd - RATE_SECONDS) reader.rates.delete(second);
}

// Rows are kept as objects the tables draw from; a row the page has had
// comes without what never changes (first_seen), so it is merged in.
function applyReader(update) {
    const reader = readerNamed(update.name);
    if (update.reset) reader.tags.clear();
    for (const row of update.tags ?? []) {
        const tag = reader.tags.get(row.epc);
        if (tag) Object.assign(tag, row);
        else {
            const { key, serial } = gs1Columns(row.gs1);
            reader.tags.set(row.epc, Object.assign(row, { key, serial, search: `${row.epc} ${key} ${serial}`.toUpperCase() }));
        }
    }
    if (update.reset || update.tags?.length) reader.tagsChanged += 1;
    const { tags, rates, rate_from: rateFrom, ...status } = update;
    reader.status = { ...(reader.status ?? {}), ...status };
    applyRates(reader, rateFrom, rates);
}

// ---- sorting, and holding the order under the pointer ---------------------

const compareText = (x, y) => (x < y ? -1 : x > y ? 1 : 0);
const compareNames = new Intl.Collator(undefined, { numeric: true }).compare;  // door-2 before door-10

// A table whose order follows a value that changes while one looks (reads/s,
// count, last seen) keeps its order while the pointer is on it, so a row
// does not move away from under a click; it sorts again when the pointer
// leaves. Values still update in place.
class HeldOrder {
    constructor(box, note, liveKeys) {
        this.box = box;
        this.note = note;
        this.liveKeys = liveKeys;
        this.pointerIn = false;
        this.onRelease = null;
        box.addEventListener('pointerenter', () => { this.pointerIn = true; this.showNote(); });
        box.addEventListener('pointerleave', () => {
            this.pointerIn = false;
            this.showNote();
            this.onRelease?.();
        });
    }
    held(sortKey) { return this.pointerIn && this.liveKeys.has(sortKey); }
    showNote(sortKey = this.sortKey) {
        this.sortKey = sortKey;
        this.note.hidden = !this.held(sortKey);
    }
}

function sortHeads(table, state, onChange) {
    for (const th of table.querySelectorAll('th[data-key]')) {
        $('button', th).addEventListener('click', () => {
            const key = th.dataset.key;
            state.sortUp = state.sortKey === key ? !state.sortUp : state.ascendingFirst.has(key);
            state.sortKey = key;
            for (const other of table.querySelectorAll('th[data-key]')) other.removeAttribute('aria-sort');
            th.setAttribute('aria-sort', state.sortUp ? 'ascending' : 'descending');
            onChange();
        });
    }
}

// ---- the fleet ------------------------------------------------------------

const STATE_RANK = { offline: 0, connecting: 1, online: 2 };
const fleet = {
    sortKey: 'state', sortUp: true, ascendingFirst: new Set(['name', 'state']), filter: '',
    rows: new Map(),  // name -> tr
    order: [],        // names in the order shown
};
const fleetBody = $('#fleet tbody');
const fleetHold = new HeldOrder($('#fleet .fleet-box'), $('#fleet .held'), new Set(['state', 'reads_per_s', 'last_read', 'tag_count', 'errors']));
fleetHold.onRelease = () => renderFleet(true);

function fleetValue(reader, key) {
    const status = reader.status ?? {};
    if (key === 'name') return reader.name;
    if (key === 'state') return STATE_RANK[status.state] ?? 1;
    if (key === 'last_read') return status.last_read || 0;
    return status[key] ?? 0;
}

function compareReaders(key, up) {
    const sign = up ? 1 : -1;
    return (a, b) => {
        const x = fleetValue(a, key), y = fleetValue(b, key);
        const order = typeof x === 'string' ? compareNames(x, y) : x - y;
        return sign * order || compareNames(a.name, b.name);
    };
}

function fleetRow(name) {
    let row = fleet.rows.get(name);
    if (row) return row;
    row = document.createElement('tr');
    row.dataset.reader = name;
    row.innerHTML = '<td class="name"><button type="button" class="open-reader"></button></td><td><span class="badge state"></span></td>' +
        '<td class="rate num"></td><td class="age num"></td><td class="tags num"></td><td class="errors num"></td><td class="last-error"></td>';
    $('.open-reader', row).textContent = name;
    $('.open-reader', row).addEventListener('click', () => openReader(name));
    fleet.rows.set(name, row);
    return row;
}

function fillFleetRow(row, reader) {
    const status = reader.status ?? {};
    const state = status.state ?? 'connecting';
    const badge = $('.state', row);
    setText(badge, state);
    if (row.dataset.state !== state) {
        row.dataset.state = state;
        badge.className = `badge state state-${state}`;
    }
    setText($('.rate', row), oneDecimal.format(status.reads_per_s ?? 0));
    setText($('.age', row), status.last_read ? `${durationSince(status.last_read, serverNow)} ago` : 'never');
    setText($('.tags', row), number.format(status.tag_count ?? 0));
    setText($('.errors', row), number.format(status.errors ?? 0));
    const error = status.last_error ? `${status.last_error} (${timeOf(status.last_error_at)})` : '';
    const cell = $('.last-error', row);
    setText(cell, error);
    if (cell.title !== error) cell.title = error;
}

function renderCounts() {
    const counts = { online: 0, offline: 0, connecting: 0 };
    const offline = [];
    for (const reader of readers.values()) {
        const state = reader.status?.state ?? 'connecting';
        counts[state in counts ? state : 'connecting'] += 1;
        if (state === 'offline') offline.push(reader.name);
    }
    for (const [state, count] of Object.entries(counts)) setText($(`#count-${state}`), number.format(count));
    $('#summary').dataset.offline = counts.offline ? 'yes' : 'no';
    // The offline readers by name, whichever view is open.
    const names = $('#offline-names');
    const key = offline.sort().join('\n');
    if (names.dataset.names === key) return;
    names.dataset.names = key;
    names.replaceChildren(...offline.slice(0, 12).map((name) => {
        const button = document.createElement('button');
        button.type = 'button';
        button.className = 'offline-name';
        button.textContent = name;
        button.addEventListener('click', () => openReader(name));
        return button;
    }));
    if (offline.length > 12) names.append(` and ${offline.length - 12} more`);
}

function renderFleet(resort = false) {
    renderCounts();
    if ($('#fleet').hidden) return;
    const filter = fleet.filter;
    const shown = [...readers.values()].filter((reader) => !filter || reader.name.toUpperCase().includes(filter));
    fleetHold.showNote(fleet.sortKey);
    let names;
    if (fleetHold.held(fleet.sortKey) && !resort) {
        // Held: the rows stay where they are; new readers go at the end.
        const wanted = new Set(shown.map((reader) => reader.name));
        names = fleet.order.filter((name) => wanted.has(name));
        const kept = new Set(names);
        for (const reader of shown) if (!kept.has(reader.name)) names.push(reader.name);
    } else {
        names = shown.sort(compareReaders(fleet.sortKey, fleet.sortUp)).map((reader) => reader.name);
    }
    for (const name of names) fillFleetRow(fleetRow(name), readers.get(name));
    const same = names.length === fleet.order.length && names.every((name, i) => name === fleet.order[i]);
    if (!same) fleetBody.replaceChildren(...names.map((name) => fleet.rows.get(name)));
    fleet.order = names;
}

sortHeads($('#fleet table'), fleet, () => renderFleet(true));
$('#fleet-filter').addEventListener('input', (event) => {
    fleet.filter = event.target.value.trim().toUpperCase();
    renderFleet(true);
});

// ---- one reader's detail --------------------------------------------------

const detailNode = $('#detail .reader');
const detail = {
    name: null, sortKey: 'epc', sortUp: true, ascendingFirst: new Set(['epc', 'key', 'serial']), filter: '',
    sorted: [],          // the reader's tags in table order (held while the pointer is on it)
    shown: [],           // of those, the ones the filter lets through
    sortedFor: -1,       // the reader's tagsChanged when sorted
    selected: '',        // the EPC clicked
    box: $('.table-box', detailNode),
    body: $('tbody', detailNode),
    boxHeight: 0,
    chartWidth: 0,
    drawn: { first: -1, count: 0, key: '' },
};
const tagHold = new HeldOrder(detail.box, $('#detail .held'), new Set(['count', 'rssi_last', 'rssi_max', 'antenna', 'last_seen']));
tagHold.onRelease = () => { detail.sortedFor = -1; scheduleDetail(); };

function compareTags(key, up) {
    const sign = up ? 1 : -1;
    return (a, b) => {
        const x = a[key] ?? '', y = b[key] ?? '';
        const order = typeof x === 'string' ? compareText(x, y) : x - y;
        return sign * order || compareText(a.epc, b.epc);
    };
}

function openReader(name) {
    if (location.hash !== `#reader=${encodeURIComponent(name)}`) location.hash = `reader=${encodeURIComponent(name)}`;
    else showView();
}

function showView() {
    const match = /^#reader=(.+)$/.exec(location.hash);
    const name = match ? decodeURIComponent(match[1]) : null;
    const open = name !== null && readers.has(name);
    $('#fleet').hidden = open;
    $('#detail').hidden = !open;
    if (!open) {
        detail.name = null;
        detailNode.removeAttribute('data-reader');
        renderFleet(true);
        return;
    }
    if (detail.name !== name) {
        detail.name = name;
        detail.sortedFor = -1;
        detail.selected = '';
        detail.drawn = { first: -1, count: 0, key: '' };
        detailNode.dataset.reader = name;
        setText($('.name', detailNode), name);
        $('.filter', detailNode).value = detail.filter = '';
        $('.epc-filter', detailNode).value = '';
        $('.any-tag', detailNode).checked = false;
        $('.selected-tag', detailNode).textContent = '';
        $('.reply', detailNode).textContent = '';
        detail.box.scrollTop = 0;
    }
    renderDetail();
}
window.addEventListener('hashchange', showView);
$('#back').addEventListener('click', (event) => {
    event.preventDefault();
    history.pushState(null, '', location.pathname + location.search);
    showView();
});

function renderStatus(reader) {
    const status = reader.status ?? {};
    const state = status.state ?? 'connecting';
    const badge = $('.state', detailNode);
    setText(badge, state);
    badge.className = `badge state state-${state}`;
    detailNode.dataset.state = state;
    setText($('.since', detailNode), status.since ? `since ${timeOf(status.since)} (${durationSince(status.since, serverNow)})` : '');
    // The latest error stays after the reader is back, with its time.
    const error = status.last_error ? `${status.last_error} (${timeOf(status.last_error_at)})` : 'none';
    setText($('.error', detailNode), error);
    $('.error-line', detailNode).title = status.last_error ? error : '';
    setText($('.rate', detailNode), oneDecimal.format(status.reads_per_s ?? 0));
    setText($('.reads', detailNode), number.format(status.reads ?? 0));
    setText($('.tag-count', detailNode), number.format(status.tag_count ?? 0));
    setText($('.reconnects', detailNode), number.format(status.reconnects ?? 0));
    const untracked = $('.untracked', detailNode);
    untracked.hidden = !status.untracked_reads;
    setText(untracked, `The table is full: ${number.format(status.untracked_reads ?? 0)} reads of further tags are counted but not listed.`);
}

// The order of the reader's tags, then what the filter lets through.
function orderTags(reader, force) {
    const held = tagHold.held(detail.sortKey);
    if (held && !force) {
        // Held: known rows keep their places, new tags go at the end.
        if (detail.sortedFor !== reader.tagsChanged) {
            const placed = new Set(detail.sorted.map((tag) => tag.epc));
            detail.sorted = detail.sorted.filter((tag) => reader.tags.get(tag.epc) === tag);
            for (const tag of reader.tags.values()) if (!placed.has(tag.epc)) detail.sorted.push(tag);
        }
    } else if (force || detail.sortedFor !== reader.tagsChanged) {
        detail.sorted = [...reader.tags.values()].sort(compareTags(detail.sortKey, detail.sortUp));
    }
    detail.sortedFor = reader.tagsChanged;
    const filter = detail.filter;
    detail.shown = filter ? detail.sorted.filter((tag) => tag.search.includes(filter)) : detail.sorted;
}

function renderAntennas() {
    const counts = new Map();
    for (const tag of detail.shown)
        for (const [antenna, count] of Object.entries(tag.antennas ?? {})) counts.set(antenna, (counts.get(antenna) ?? 0) + count);
    const text = [...counts].sort((a, b) => Number(a[0]) - Number(b[0]))
        .map(([antenna, count]) => `Antenna ${antenna}: ${number.format(count)}`).join('   ·   ');
    setText($('.antennas', detailNode), text || 'No reads yet');
}

function makeTagRow() {
    const row = document.createElement('tr');
    row.tabIndex = 0;  // Enter on a focused row picks it, as a click does
    for (let i = 0; i < 10; ++i) row.insertCell();
    row.cells[0].className = 'epc';
    row.cells[1].className = 'key';
    row.cells[2].className = 'serial';
    return row;
}

function fillTagRow(row, tag, index) {
    if (row.dataset.epc !== tag.epc) row.dataset.epc = tag.epc;
    row.classList.toggle('odd', index % 2 === 1);
    row.classList.toggle('selected', tag.epc === detail.selected);
    const cells = row.cells;
    setText(cells[0], tag.epc);
    setText(cells[1], tag.key);
    setText(cells[2], tag.serial);
    setText(cells[3], number.format(tag.count));
    setText(cells[4], oneDecimal.format(tag.rssi_last));
    setText(cells[5], oneDecimal.format(tag.rssi_max));
    setText(cells[6], String(tag.antenna));
    setText(cells[7], Object.entries(tag.antennas ?? {}).map(([antenna, count]) => `${antenna}: ${number.format(count)}`).join('  '));
    setText(cells[8], timeOf(tag.first_seen));
    setText(cells[9], timeOf(tag.last_seen));
}

// Only the rows in view (and a few beyond) are in the document; two spacer
// rows stand for the others, so the scroll bar is that of the whole table.
function renderTagWindow() {
    const total = detail.shown.length;
    const visible = Math.ceil((detail.boxHeight || 640) / ROW_PX) + 2 * OVERSCAN_ROWS;
    const first = Math.max(0, Math.min(Math.floor(detail.box.scrollTop / ROW_PX) - OVERSCAN_ROWS, total - visible));
    const count = Math.min(visible, total - first);
    const body = detail.body;
    let top = body.firstElementChild, bottom = body.lastElementChild;
    if (!top?.classList.contains('spacer')) {
        top = document.createElement('tr');
        top.className = 'spacer';
        top.append(Object.assign(document.createElement('td'), { colSpan: 10 }));
        bottom = top.cloneNode(true);
        body.replaceChildren(top, bottom);
    }
    while (body.children.length - 2 < count) body.insertBefore(makeTagRow(), bottom);
    while (body.children.length - 2 > count) bottom.previousElementSibling.remove();
    const topPx = `${first * ROW_PX}px`, bottomPx = `${(total - first - count) * ROW_PX}px`;
    if (top.firstChild.style.height !== topPx) top.firstChild.style.height = topPx;
    if (bottom.firstChild.style.height !== bottomPx) bottom.firstChild.style.height = bottomPx;
    top.hidden = first === 0;
    bottom.hidden = total - first - count === 0;
    let row = top.nextElementSibling;
    for (let i = 0; i < count; ++i, row = row.nextElementSibling) fillTagRow(row, detail.shown[first + i], first + i);
}

function renderDetail(force = false) {
    const reader = readers.get(detail.name);
    if (!reader) return;
    renderStatus(reader);
    tagHold.showNote(detail.sortKey);
    orderTags(reader, force);
    renderAntennas();
    renderTagWindow();
    drawChart(reader);
}

let detailFrame = 0;
function scheduleDetail() {
    if (detailFrame || detail.name === null) return;
    detailFrame = requestAnimationFrame(() => {
        detailFrame = 0;
        renderDetail();
    });
}

detail.box.addEventListener('scroll', () => {
    if (detailFrame) return;
    detailFrame = requestAnimationFrame(() => {
        detailFrame = 0;
        renderTagWindow();
    });
}, { passive: true });
// Sizes come from the observer, never read back after a write: no forced layout.
const sizes = new ResizeObserver((entries) => {
    for (const entry of entries) {
        if (entry.target === detail.box) detail.boxHeight = entry.contentRect.height;
        else detail.chartWidth = entry.contentRect.width;
    }
    scheduleDetail();
});
sizes.observe(detail.box);
sizes.observe($('.rate-chart', detailNode));
sortHeads($('table.tags', detailNode), detail, () => renderDetail(true));
$('.filter', detailNode).addEventListener('input', (event) => {
    detail.filter = event.target.value.trim().toUpperCase();
    detail.box.scrollTop = 0;
    renderDetail();
});

// A click on a tag (or Enter on it) makes it the target of the actions.
function pickRow(event) {
    const row = event.target.closest('tr[data-epc]');
    const tag = row && readers.get(detail.name)?.tags.get(row.dataset.epc);
    if (tag) selectTag(tag);
}
detail.body.addEventListener('click', pickRow);
detail.body.addEventListener('keydown', (event) => {
    if (event.key === 'Enter' || event.key === ' ') {
        event.preventDefault();
        pickRow(event);
    }
});

function selectTag(tag) {
    detail.selected = tag.epc;
    $('.epc-filter', detailNode).value = tag.epc;
    $('.any-tag', detailNode).checked = false;
    describeTarget();
    $('details.actions', detailNode).open = true;
    renderTagWindow();
}

function describeTarget() {
    const epc = $('.epc-filter', detailNode).value.trim().toUpperCase();
    const tag = readers.get(detail.name)?.tags.get(epc);
    const identity = tag?.key ? ` (${tag.key}${tag.serial ? `, serial ${tag.serial}` : ''})` : '';
    setText($('.selected-tag', detailNode), epc ? `Acting on the tag with EPC ${epc}${identity}.` :
        $('.any-tag', detailNode).checked ? 'Acting on whichever tag answers first.' : 'No tag chosen: reads and user-bank writes go to whichever tag answers first.');
}
$('.epc-filter', detailNode).addEventListener('input', () => { detail.selected = ''; describeTarget(); });
$('.any-tag', detailNode).addEventListener('change', describeTarget);

// The chart spans the seconds since the first read it knows, at least a
// minute and at most RATE_SECONDS, so a reader that just started shows bars.
function drawChart(reader) {
    const canvas = $('.rate-chart', detailNode);
    const scale = window.devicePixelRatio || 1;
    const width = Math.round((detail.chartWidth || 600) * scale), height = Math.round(80 * scale);
    if (canvas.width !== width || canvas.height !== height) Object.assign(canvas, { width, height });
    const context = canvas.getContext('2d');
    context.clearRect(0, 0, width, height);
    // Seconds without reads are not sent: the chart runs on the gateway's clock.
    const end = Math.max(reader.rateEnd, Math.floor(serverNow / 1000) - 1);
    let max = 0, first = end;
    for (const [second, count] of reader.rates) {
        max = Math.max(max, count);
        if (count) first = Math.min(first, second);
    }
    const span = Math.min(RATE_SECONDS, Math.max(60, end - first + 1));
    setText($('.chart-span', detailNode), span >= 120 ? `${Math.round(span / 60)} minutes` : `${span} s`);
    setText($('.chart-max', detailNode), `(peak ${number.format(max)})`);
    if (!max) return;
    const barWidth = width / span;
    context.fillStyle = '#1d4ed8';
    for (const [second, count] of reader.rates) {
        const offset = second - (end - span + 1);
        if (!count || offset < 0) continue;
        const barHeight = Math.max(2, (count / max) * (height - 2));
        context.fillRect(offset * barWidth, height - barHeight, Math.max(1, barWidth - 1), barHeight);
    }
}

// ---- actions --------------------------------------------------------------

const field = (selector) => $(selector, detailNode).value.trim();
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

// Commands that change what identifies or protects a tag, or end it: they
// name the tag (its EPC) or say in so many words that any tag will do.
const guarded = (command) => command.command === 'lock' || command.command === 'kill' ||
    (command.command === 'write' && (command.bank === 'reserved' || command.bank === 'epc'));

function withTarget(command) {
    const epc = field('.epc-filter').toUpperCase();
    const password = field('.password');
    if (epc) command.epc = epc;
    else if (guarded(command) && $('.any-tag', detailNode).checked) command.any_tag = true;
    if (password && password !== '00000000') command.password = password;
    return command;
}

// The gateway's command objects, the ones its MQTT command topic takes.
const commands = {
    'inventory-start': () => ({ command: 'inventory', action: 'start' }),
    'inventory-stop': () => ({ command: 'inventory', action: 'stop' }),
    get: () => ({ command: 'get', setting: field('.setting') }),
    set: () => ({ command: 'set', setting: field('.setting'), value: jsonOrText(field('.setting-value')) }),
    read: () => withTarget({
        command: 'read', bank: field('.bank'), start: wholeOrText(field('.start')), count: wholeOrText(field('.words')),
    }),
    write: () => withTarget({
        command: 'write', bank: field('.bank'), start: wholeOrText(field('.start')), data: field('.data').replace(/\s+/g, '').toUpperCase(),
    }),
    lock: () => withTarget({ command: 'lock', target: field('.lock-target'), mode: field('.lock-mode') }),
    kill: () => {
        const { password, ...kill } = withTarget({ command: 'kill', kill_password: field('.kill-password') });
        return kill;
    },
};

const whichTag = (command) => (command.epc ? `the tag with EPC ${command.epc}` : 'whichever tag answers first (no EPC given)');

// What a confirmation says before a command that changes a tag's identity or
// protection, or ends it.
const confirmations = {
    kill: (name, command) => ({
        title: `Kill a tag on ${name}?`,
        text: `A killed tag never answers again, on any reader. This kills ${whichTag(command)}.`,
        check: 'I understand the tag cannot be brought back.',
    }),
    lock: (name, command) => ({
        title: `Change the lock of a tag on ${name}?`,
        text: `Sets ${command.target.replaceAll('_', ' ')} to ${$('.lock-mode', detailNode).selectedOptions[0].text} on ${whichTag(command)}. ${command.mode.startsWith('perma') ? 'This can never be changed back.' : 'Changing it back needs the access password.'}`,
        check: 'I have checked the tag and the setting.',
    }),
    write: (name, command) => ({
        title: `Write the ${command.bank === 'reserved' ? 'passwords' : 'EPC'} of a tag on ${name}?`,
        text: `Writes ${command.data || 'nothing'} at word ${command.start} of the ${command.bank === 'reserved' ? 'reserved bank (kill and access passwords)' : 'EPC bank'} of ${whichTag(command)}. ${command.bank === 'epc' ? 'The tag then answers to another EPC.' : 'The tag then needs the new password for what it protects.'}`,
        check: 'I have checked the tag and the data.',
    }),
};

function confirmWith({ title, text, check }) {
    const dialog = $('#confirm');
    $('#confirm-title').textContent = title;
    $('#confirm-text').textContent = text;
    $('#confirm-check-line').hidden = !check;
    $('#confirm-check-text').textContent = check ?? '';
    $('#confirm-check').checked = false;
    $('#confirm-go').disabled = Boolean(check);
    dialog.returnValue = '';
    dialog.showModal();
    return new Promise((resolve) => dialog.addEventListener('close', () => resolve(dialog.returnValue === 'confirm'), { once: true }));
}
$('#confirm-check').addEventListener('change', (event) => { $('#confirm-go').disabled = !event.target.checked; });

function showReply({ ok, text }) {
    const output = $('.reply', detailNode);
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

async function runAction(action) {
    const name = detail.name;
    const command = { id: `console-${++commandsSent}`, ...commands[action]() };
    if (guarded(command)) {
        if (!command.epc && !command.any_tag) {
            showReply({ ok: false, text: `Not sent: ${action} needs the tag. Click it in the table, type its EPC, or tick "Any tag in the field".` });
            return;
        }
        if (!(await confirmWith(confirmations[command.command](name, command)))) {
            showReply({ ok: false, text: `Not sent: ${action} was not confirmed.` });
            return;
        }
    }
    const output = $('.reply', detailNode);
    output.textContent = `Sending ${action}…`;
    output.className = 'reply';
    const reply = await post('/api/command', { reader: name, command });
    if (detail.name !== name) return;
    showReply(describeReply(reply));
    const value = reply.ok && action === 'get' ? reply.result?.[command.setting] : undefined;
    if (value !== undefined) $('.setting-value', detailNode).value = typeof value === 'object' ? JSON.stringify(value) : value;
}

for (const button of detailNode.querySelectorAll('[data-action]'))
    button.addEventListener('click', () => runAction(button.dataset.action));

$('.clear-tags', detailNode).addEventListener('click', async () => {
    const name = detail.name;
    const confirmed = await confirmWith({
        title: `Clear the tag table of ${name}?`,
        text: 'The table starts afresh for everyone watching this console. The reads and the MQTT stream are not touched.',
    });
    if (!confirmed) {
        showReply({ ok: false, text: 'The table was not cleared.' });
        return;
    }
    const reply = await post('/api/clear', { reader: name });
    showReply(reply.ok ? { ok: true, text: 'The tag table was cleared.' } : describeReply(reply));
});

function fillSettings() {
    const select = $('.setting', detailNode);
    if (select.options.length || !facts?.settings) return;
    for (const { name: key } of facts.settings) select.append(new Option(key.replaceAll('_', ' '), key));
    const describe = () => {
        const setting = facts.settings.find((s) => s.name === select.value);
        $('.setting-value', detailNode).placeholder = setting?.value ?? '';
    };
    select.addEventListener('change', describe);
    describe();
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
        keepReaders(data.readers ?? []);
        for (const name of data.readers ?? []) readerNamed(name);
        $('#gateway-id').textContent = data.gateway ? `“${data.gateway}”` : '';
        document.title = data.gateway ? `${data.gateway} · Tavoro gateway` : 'Tavoro gateway';
        fillSettings();
        showAccess();
        showProblem(null);
        return;
    }
    if (name !== 'snapshot' && name !== 'changes') return;
    setLink('live', 'live');
    serverNow = data.time ?? Date.now();
    // A reload of the gateway's configuration adds and removes readers: a
    // snapshot lists every reader there is, an update names those that left.
    if (name === 'snapshot') keepReaders(data.readers.map((update) => update.name));
    for (const gone of data.removed ?? []) dropReader(gone);
    for (const update of data.readers) applyReader(update);
    // A reader's detail open when it was removed goes back to the overview.
    const detailGone = detail.name !== null && !readers.has(detail.name);
    if (detailGone) history.replaceState(null, '', location.pathname + location.search);
    if (name === 'snapshot' || detailGone || (detail.name === null && location.hash)) showView();
    renderFleet();
    if (detail.name !== null) scheduleDetail();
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

// Before the first event: what may be done here (and whether a token is asked for).
fetch('/api/console', { headers: authHeaders(), cache: 'no-store' })
    .then((response) => response.json())
    .then((reply) => { facts = { ...reply, ...(facts ?? {}) }; showAccess(); })
    .catch(() => {});
stream();
