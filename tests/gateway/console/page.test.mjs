// The console page in headless Chromium against the console alone
// (console_host): the fleet overview, a reader's tag table (order, filter,
// only the rows in view in the document, an order that holds under the
// pointer), a layout that stays put while tags stream in, and confirmation
// before what changes a tag for good.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Child, launchBrowser, watchedPage, eventually, sleep } from './harness.mjs';

const hostProgram = process.env.TAVORO_CONSOLE_HOST;
const READERS = ['door-1', 'door-2', 'door-3', 'door-4'];
let host, port, chromium;

const send = (message) => host.process.stdin.write(`${JSON.stringify(message)}\n`);
const commandsSeen = () => host.output.split('\n').filter((line) => line.startsWith('{')).map((line) => JSON.parse(line));

before(async () => {
    host = new Child('console_host', hostProgram, ['--readers', READERS.join(','), '--tags-per-reader', '5000']);
    [, port] = await host.waitForOutput(/port (\d+)/);
    for (const reader of READERS) send({ state: { reader, state: 'online' } });
    chromium = await launchBrowser();
});

after(async () => {
    await chromium?.close();
    host?.process.stdin.end();
    await host?.stop();
});

async function openConsole(reader, viewport) {
    const { page, problems } = await watchedPage(chromium.browser, viewport);
    await page.goto(`http://127.0.0.1:${port}/${reader ? `#reader=${reader}` : ''}`);
    if (reader) await page.waitForSelector(`#detail [data-reader="${reader}"][data-state="online"]`);
    else await page.waitForSelector('#fleet tr[data-reader="door-1"][data-state="online"]');
    return { page, problems };
}

const rowsOf = (page) => page.$$eval('#detail tbody tr[data-epc]',
    (rows) => rows.map((row) => ({ epc: row.dataset.epc, count: Number(row.cells[3].textContent.replace(/\D/g, '')) })));
const settled = (page) => page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));

test('the fleet comes first: counts, offline readers at the top, a reader\'s detail on a click', async () => {
    send({ state: { reader: 'door-4', state: 'offline', error: 'no reply within 2 s' } });
    const { page, problems } = await openConsole();
    await eventually('door-4 offline', () => page.$eval('#fleet tr[data-reader="door-4"]', (row) => row.dataset.state === 'offline'));
    assert.deepEqual(await page.$eval('#summary', (s) => [...s.querySelectorAll('b')].map((b) => b.textContent)), ['1', '0', '3']);
    assert.deepEqual(await page.$$eval('#fleet tbody tr', (rows) => rows.map((row) => row.dataset.reader)),
        ['door-4', 'door-1', 'door-2', 'door-3'], 'offline first, then by name');
    assert.match(await page.$eval('#fleet tr[data-reader="door-4"] .last-error', (cell) => cell.textContent), /no reply within 2 s/);
    await page.click('#fleet th[data-key="name"] button');
    assert.equal(await page.$eval('#fleet tbody tr', (row) => row.dataset.reader), 'door-1', 'sorted by name');
    await page.type('#fleet-filter', 'R-3');
    assert.deepEqual(await page.$$eval('#fleet tbody tr', (rows) => rows.map((row) => row.dataset.reader)), ['door-3'], 'filtered by name, any case');
    await page.$eval('#fleet-filter', (input) => { input.value = ''; input.dispatchEvent(new Event('input', { bubbles: true })); });

    await page.click('#summary .offline-name');
    await page.waitForSelector('#detail [data-reader="door-4"][data-state="offline"]');
    assert.equal(await page.$eval('#fleet', (fleet) => fleet.hidden), true);
    assert.match(await page.$eval('#detail .error', (span) => span.textContent), /no reply within 2 s/);
    await page.click('#back');
    await page.waitForSelector('#fleet:not([hidden])');
    send({ state: { reader: 'door-4', state: 'online' } });
    assert.deepEqual(problems, []);
    await page.close();
});

test('the tag table sorts by a column and filters by any part of the EPC', async () => {
    const { page, problems } = await openConsole('door-2');
    const tags = [  // EPC, reads, antenna
        ['E28011600000000000000001', 1, 1], ['E28011600000000000000002', 2, 2], ['E28011700000000000000003', 3, 1],
        ['E28011700000000000000004', 4, 2], ['300833B2DDD9014000000005', 5, 1]];
    for (const [tag, reads, antenna] of tags)
        for (let i = 0; i < reads; ++i) send({ read: { reader: 'door-2', epc: tag, antenna, rssi: -50 - i } });
    await eventually('every read in the table', async () => (await rowsOf(page)).reduce((s, r) => s + r.count, 0) === 15);

    const order = async () => (await rowsOf(page)).map((r) => r.count);
    assert.deepEqual(await order(), [5, 1, 2, 3, 4], 'EPC order at first');
    await page.click('#detail th[data-key="count"] button');
    assert.deepEqual(await order(), [5, 4, 3, 2, 1], 'count, highest first');
    await page.click('#detail th[data-key="count"] button');
    assert.deepEqual(await order(), [1, 2, 3, 4, 5], 'count, lowest first');

    await page.type('#detail .filter', '117000');
    assert.deepEqual(await order(), [3, 4], 'the two tags holding the text, any case');
    assert.equal(await page.$eval('#detail .antennas', (p) => p.textContent), 'Antenna 1: 3   ·   Antenna 2: 4');
    assert.deepEqual(problems, []);
    await page.close();
});

test('5,000 tags: only the rows in view are in the document, and scrolling shows the others', async () => {
    const many = Array.from({ length: 5000 }, (_, n) => `E2C0${String(n).padStart(20, '0')}`);
    for (let n = 0; n < many.length; n += 500)
        host.process.stdin.write(many.slice(n, n + 500).map((epc) => JSON.stringify({ read: { reader: 'door-3', epc, antenna: 1, rssi: -60 } })).join('\n') + '\n');
    const { page, problems } = await openConsole('door-3');
    await eventually('5,000 tags counted', () => page.$eval('#detail .tag-count', (dd) => dd.textContent.replace(/\D/g, '') === '5000'), 10000);
    await settled(page);
    const rows = await page.$$eval('#detail tbody tr[data-epc]', (rows) => rows.length);
    assert.ok(rows > 10 && rows < 60, `${rows} rows in the document`);
    assert.ok(await page.evaluate(() => document.getElementsByTagName('*').length) < 1500, 'the page stays small');

    await page.$eval('#detail .table-box', (box) => { box.scrollTop = box.scrollHeight; });
    await eventually('the last tag in view', async () => (await rowsOf(page)).at(-1)?.epc === many.at(-1));
    await page.$eval('#detail .table-box', (box) => { box.scrollTop = 32 * 2500; });
    await eventually('the middle in view', async () => (await rowsOf(page)).some((row) => row.epc === many[2500]));
    assert.deepEqual(problems, []);
    await page.close();
});

test('sorted by a live column, rows hold their places while the pointer is on the table', async () => {
    const { page, problems } = await openConsole('door-1');
    const epcs = ['E2D0000000000000000000A1', 'E2D0000000000000000000A2', 'E2D0000000000000000000A3'];
    epcs.forEach((epc, i) => { for (let n = 0; n <= i; ++n) send({ read: { reader: 'door-1', epc, antenna: 1, rssi: -50 } }); });
    await eventually('three rows', async () => (await rowsOf(page)).length === 3);
    await page.click('#detail th[data-key="count"] button');  // highest first: A3, A2, A1
    const order = async () => (await rowsOf(page)).map((row) => row.epc.slice(-2));
    assert.deepEqual(await order(), ['A3', 'A2', 'A1']);

    const box = await page.$eval('#detail .table-box', (node) => { const r = node.getBoundingClientRect(); return { x: r.x + 60, y: r.y + 60 }; });
    await page.mouse.move(box.x, box.y);
    for (let n = 0; n < 5; ++n) send({ read: { reader: 'door-1', epc: epcs[0], antenna: 1, rssi: -50 } });
    await eventually('A1 counted 6 in its place', async () => (await rowsOf(page)).at(-1).count === 6);
    assert.deepEqual(await order(), ['A3', 'A2', 'A1'], 'held under the pointer');
    assert.equal(await page.$eval('#detail .held', (note) => note.hidden), false, 'and says so');
    await page.mouse.move(5, 5);
    await eventually('sorted again', async () => (await order()).join() === 'A1,A3,A2');
    assert.deepEqual(problems, []);
    await page.close();
});

test('nothing on the page moves while tags stream in', async () => {
    const { page, problems } = await openConsole('door-1');
    await page.click('#detail details.actions summary');
    const boxes = () => page.$$eval('#summary, #detail .reader, #detail .table-box, #detail .reply, #detail .figures, #detail details', (nodes) =>
        nodes.map((node) => { const r = node.getBoundingClientRect(); return [Math.round(r.x), Math.round(r.y), Math.round(r.width), Math.round(r.height)]; }));
    const before = await boxes();
    // 120 new tags with growing counts, errors and rates on two readers.
    for (let round = 0; round < 6; ++round) {
        for (let n = 0; n < 20; ++n)
            for (const reader of ['door-1', 'door-2'])
                send({ read: { reader, epc: `E2${String(round * 20 + n).padStart(22, '0')}`, antenna: 1 + (n % 4), rssi: -40 - n * 1.5 } });
        send({ state: { reader: 'door-1', state: round % 2 ? 'online' : 'offline', error: round % 2 ? '' : 'the reader stopped answering: no reply within 2 s to the frame sent at 12:00:00 '.repeat(4), reconnects: 1000000 * round } });
        await sleep(250);
    }
    await eventually('every streamed tag counted', () => page.$eval('#detail .tag-count', (dd) => Number(dd.textContent.replace(/\D/g, '')) >= 120));
    assert.deepEqual(await boxes(), before);
    assert.deepEqual(problems, []);
    await page.close();
});

test('a clicked tag is the target; what changes a tag for good needs it (or "any tag") and a confirmation', async () => {
    const { page, problems } = await openConsole('door-4');
    const tag = 'E28011600000000000000001';
    send({ read: { reader: 'door-4', epc: tag, antenna: 1, rssi: -50 } });
    await page.click('#detail details.actions summary');
    for (const selector of ['.password', '.kill-password'])
        assert.equal(await page.$eval(`#detail ${selector}`, (input) => input.type), 'password', `${selector} is a password field`);
    const guarded = () => commandsSeen().filter(({ command: c }) => ['kill', 'lock'].includes(c.command) || (c.command === 'write' && c.bank !== 'user'));
    // The reply line keeps the last answer until the page sends the next
    // command (a task after the dialog closes): a reply is read only once the
    // command reached the dispatcher, or once the page said it was not sent.
    const reply = () => eventually('a reply', () => page.$eval('#detail .reply', (o) => !o.textContent.startsWith('Sending') && o.textContent));
    const shown = (text) => eventually(`the reply "${text}"`, () => page.$eval('#detail .reply', (o, text) => o.textContent === text, text));
    const answer = async (confirm) => {
        await page.waitForSelector('#confirm[open]');
        const text = await page.$eval('#confirm', (dialog) => dialog.textContent);
        assert.equal(await page.$eval('#confirm-go', (button) => button.disabled), true, 'confirm needs the box ticked');
        if (confirm) {
            await page.click('#confirm-check');
            await page.click('#confirm-go');
        } else {
            await page.click('#confirm button[value="cancel"]');
        }
        await page.waitForSelector('#confirm:not([open])');
        return text;
    };

    // No tag chosen: nothing to confirm, nothing sent.
    await page.select('#detail .bank', 'reserved');
    await page.type('#detail .data', '0000 0000 C0FF EE01');
    await page.click('#detail [data-action="write"]');
    assert.match(await reply(), /^Not sent: write needs the tag/);
    assert.equal(guarded().length, 0);

    await page.waitForSelector(`#detail tbody tr[data-epc="${tag}"]`);
    await page.click(`#detail tbody tr[data-epc="${tag}"]`);
    assert.equal(await page.$eval('#detail .epc-filter', (input) => input.value), tag, 'the click fills the EPC');
    assert.match(await page.$eval('#detail .selected-tag', (p) => p.textContent), new RegExp(tag));
    await page.type('#detail .kill-password', '12345678');
    for (const [action, confirm] of [['kill', false], ['lock', false], ['write', false], ['kill', true]]) {
        const before = guarded().length;
        send({ reply: { ok: false, error: 'the tag did not answer (no tag in the field)' } });
        await page.click(`#detail [data-action="${action}"]`);
        assert.match(await answer(confirm), new RegExp(tag), `${action}: the dialog names the tag`);
        if (confirm) {
            await eventually('the kill reaching the dispatcher', () => guarded().length === before + 1);
            const { reader, command: { id, ...kill } } = commandsSeen().at(-1);
            assert.equal(reader, 'door-4');
            assert.match(String(id), /^console-\d+$/, 'each command has an id of its own');
            assert.deepEqual(kill, { command: 'kill', kill_password: '12345678', epc: tag });
            assert.equal(await reply(), 'Refused: the tag did not answer (no tag in the field)');
        } else {
            await shown(`Not sent: ${action} was not confirmed.`);
            assert.equal(guarded().length, before, `${action}: nothing sent without confirmation`);
        }
    }

    // "Any tag", said in so many words, is sent as such and confirmed as such.
    await page.$eval('#detail .epc-filter', (input) => { input.value = ''; input.dispatchEvent(new Event('input', { bubbles: true })); });
    await page.click('#detail .any-tag');
    send({ reply: { ok: true, result: { epc: null, any_tag: true } } });
    const sent = commandsSeen().length;
    await page.click('#detail [data-action="write"]');
    assert.match(await answer(true), /whichever tag answers first/);
    await eventually('the write reaching the dispatcher', () => commandsSeen().length === sent + 1);
    assert.equal(await reply(), 'Done. any tag: true', 'the reply says no tag was named');
    const { command: { id, ...write } } = commandsSeen().at(-1);
    assert.deepEqual(write, { command: 'write', bank: 'reserved', start: 0, data: '00000000C0FFEE01', any_tag: true });
    send({ reply: { ok: true } });
    assert.deepEqual(problems, []);
    await page.close();
});

test('"Clear table" asks first', async () => {
    send({ read: { reader: 'door-2', epc: 'E2F000000000000000000001', antenna: 1, rssi: -50 } });
    const { page, problems } = await openConsole('door-2');
    await eventually('a row', async () => (await rowsOf(page)).length > 0);
    for (const confirm of [false, true]) {
        await page.click('#detail .clear-tags');
        await page.waitForSelector('#confirm[open]');
        assert.equal(await page.$eval('#confirm-check-line', (line) => line.hidden), true, 'no box to tick');
        await page.click(confirm ? '#confirm-go' : '#confirm button[value="cancel"]');
        if (confirm) await eventually('the table empty', async () => (await rowsOf(page)).length === 0);
        else {
            await sleep(600);
            assert.ok((await rowsOf(page)).length > 0, 'kept when cancelled');
        }
    }
    assert.deepEqual(problems, []);
    await page.close();
});

test('GS1 identities show beside the EPC, and the filter finds a GTIN or serial', async () => {
    // A fixed stream of the gateway's shape: each tag whose EPC is a GS1
    // identifier carries "gs1", as the gateway's reads do.
    const tag = (epc, gs1) => ({ epc, pc: '3000', count: 1, rssi_last: -50, rssi_max: -50, antenna: 1, antennas: { 1: 1 }, first_seen: 1, last_seen: 1, ...(gs1 ? { gs1 } : {}) });
    const tags = [
        [tag('3074257BF7194E4000001A85', { scheme: 'sgtin-96', uri: 'urn:epc:id:sgtin:0614141.812345.6789', filter: 3, gtin: '80614141123458', serial: '6789' }), '80614141123458', '6789'],
        [tag('3114257BF4B1A2F2E8400000', { scheme: 'sscc-96', uri: 'urn:epc:id:sscc:0614141.1234567890', filter: 0, sscc: '106141412345678908' }), 'SSCC 106141412345678908', ''],
        [tag('3214257BF460720000000D80', { scheme: 'sgln-96', uri: 'urn:epc:id:sgln:0614141.12345.3456', filter: 0, gln: '0614141123452', extension: '3456' }), 'GLN 0614141123452', '3456'],
        [tag('3314257BF4000CA000003039', { scheme: 'grai-96', uri: 'urn:epc:id:grai:0614141.12345.12345', filter: 0, grai: '06141411234525', serial: '12345' }), 'GRAI 06141411234525', '12345'],
        [tag('3414257BF400000000003039', { scheme: 'giai-96', uri: 'urn:epc:id:giai:0614141.12345', filter: 0, giai: '061414112345' }), 'GIAI 061414112345', ''],
        [tag('35000000A0000B0000000042', { scheme: 'gid-96', uri: 'urn:epc:id:gid:10.11.66', manager: '10', class: '11', serial: '66' }), 'GID 10.11', '66'],
        [tag('E28011600000000000000001'), '', ''],
    ];
    const status = { name: 'door-1', state: 'online', since: 1, error: '', last_error: '', last_error_at: 0, errors: 0, reconnects: 0, reads: 7, last_read: 1, reads_per_s: 0, tag_count: 7, untracked_reads: 0, antennas: { 1: 7 }, rate_from: 0, rates: [], reset: true };
    const body = `event: hello\ndata: ${JSON.stringify({ access: { view: 'open', actions: 'open', note: '' }, refresh_ms: 200, gateway: 'fixture', readers: ['door-1'], settings: [] })}\n\n` +
        `event: snapshot\ndata: ${JSON.stringify({ time: Date.now(), readers: [{ ...status, tags: tags.map(([t]) => t) }] })}\n\n`;
    const { page, problems } = await watchedPage(chromium.browser);
    await page.setRequestInterception(true);
    page.on('request', (request) => (request.url().endsWith('/api/console/events')
        ? request.respond({ status: 200, contentType: 'text/event-stream', body }) : request.continue()));
    await page.goto(`http://127.0.0.1:${port}/#reader=door-1`);
    await page.waitForSelector('#detail [data-reader="door-1"] tbody tr[data-epc="E28011600000000000000001"]');
    const shown = await page.$$eval('#detail tbody tr[data-epc]', (rows) => Object.fromEntries(rows.map((row) => [row.dataset.epc, [row.cells[1].textContent, row.cells[2].textContent]])));
    for (const [{ epc }, key, serial] of tags) assert.deepEqual(shown[epc], [key, serial], epc);

    const filtered = async (text) => {
        await page.$eval('#detail .filter', (input, text) => { input.value = text; input.dispatchEvent(new Event('input', { bubbles: true })); }, text);
        return page.$$eval('#detail tbody tr[data-epc]', (rows) => rows.map((row) => row.dataset.epc));
    };
    assert.deepEqual(await filtered('80614141123458'), ['3074257BF7194E4000001A85'], 'by GTIN');
    assert.deepEqual(await filtered('1414112345'), ['3074257BF7194E4000001A85', '3214257BF460720000000D80', '3314257BF4000CA000003039', '3414257BF400000000003039'], 'by part of a key');
    assert.deepEqual(await filtered('GID'), ['35000000A0000B0000000042'], 'by scheme');
    await filtered('');
    await page.focus('#detail tbody tr[data-epc="3074257BF7194E4000001A85"]');
    await page.keyboard.press('Enter');  // the keyboard picks a tag as a click does
    assert.equal(await page.$eval('#detail .epc-filter', (input) => input.value), '3074257BF7194E4000001A85');
    assert.match(await page.$eval('#detail .selected-tag', (p) => p.textContent), /80614141123458, serial 6789/);
    assert.deepEqual(problems, []);
    await page.close();
});
