// The console page in headless Chromium against the console alone
// (console_host): the table's order and filter, a layout that stays put
// while tags stream in, and confirmation before an irreversible action.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Child, launchBrowser, watchedPage, eventually, sleep } from './harness.mjs';

const hostProgram = process.env.TAVORO_CONSOLE_HOST;
let host, port, chromium;

const send = (message) => host.process.stdin.write(`${JSON.stringify(message)}\n`);
const commandsSeen = () => host.output.split('\n').filter((line) => line.startsWith('{')).map((line) => JSON.parse(line));
const epc = (n) => `E2801160600002${String(n).padStart(10, '0')}`;

before(async () => {
    host = new Child('console_host', hostProgram, ['--readers', 'door-1,door-2']);
    [, port] = await host.waitForOutput(/port (\d+)/);
    send({ state: { reader: 'door-1', state: 'online' } });
    send({ state: { reader: 'door-2', state: 'online' } });
    chromium = await launchBrowser();
});

after(async () => {
    await chromium?.close();
    host?.process.stdin.end();
    await host?.stop();
});

async function openConsole() {
    const { page, problems } = await watchedPage(chromium.browser);
    await page.goto(`http://127.0.0.1:${port}/`);
    await page.waitForSelector('[data-reader="door-1"][data-state="online"]');
    return { page, problems };
}

const rowsOf = (page, reader) => page.$$eval(`[data-reader="${reader}"] tbody tr`,
    (rows) => rows.map((row) => ({ epc: row.dataset.epc, count: Number(row.cells[1].textContent.replace(/\D/g, '')) })));

test('the tag table sorts by a column and filters by EPC prefix', async () => {
    const { page, problems } = await openConsole();
    const tags = [  // EPC, reads, antenna
        ['E28011600000000000000001', 1, 1], ['E28011600000000000000002', 2, 2], ['E28011700000000000000003', 3, 1],
        ['E28011700000000000000004', 4, 2], ['300833B2DDD9014000000005', 5, 1]];
    for (const [tag, reads, antenna] of tags)
        for (let i = 0; i < reads; ++i) send({ read: { reader: 'door-2', epc: tag, antenna, rssi: -50 - i } });
    await eventually('every read in the table', async () => (await rowsOf(page, 'door-2')).reduce((s, r) => s + r.count, 0) === 15);

    const card = '[data-reader="door-2"]';
    const order = async () => (await rowsOf(page, 'door-2')).map((r) => r.count);
    assert.deepEqual(await order(), [5, 1, 2, 3, 4], 'EPC order at first');
    await page.click(`${card} th[data-key="count"] button`);
    assert.deepEqual(await order(), [5, 4, 3, 2, 1], 'count, highest first');
    await page.click(`${card} th[data-key="count"] button`);
    assert.deepEqual(await order(), [1, 2, 3, 4, 5], 'count, lowest first');

    await page.type(`${card} .filter`, 'e280117');
    assert.deepEqual(await order(), [3, 4], 'only the two tags with the prefix, any case');
    assert.equal(await page.$eval(`${card} .antennas`, (p) => p.textContent), 'Antenna 1: 3   ·   Antenna 2: 4');
    assert.deepEqual(problems, []);
    await page.close();
});

test('nothing on the page moves while tags stream in', async () => {
    const { page, problems } = await openConsole();
    await page.click('[data-reader="door-1"] details.actions summary');
    const boxes = () => page.$$eval('.reader, .reader .table-box, .reader .reply, .reader .figures, .reader details', (nodes) =>
        nodes.map((node) => { const r = node.getBoundingClientRect(); return [Math.round(r.x), Math.round(r.y), Math.round(r.width), Math.round(r.height)]; }));
    const before = await boxes();
    // 120 new tags with growing counts, errors and rates on both readers.
    for (let round = 0; round < 6; ++round) {
        for (let n = 0; n < 20; ++n)
            for (const reader of ['door-1', 'door-2'])
                send({ read: { reader, epc: `E2${String(round * 20 + n).padStart(22, '0')}`, antenna: 1 + (n % 4), rssi: -40 - n * 1.5 } });
        send({ state: { reader: 'door-1', state: round % 2 ? 'online' : 'offline', error: round % 2 ? '' : 'the reader stopped answering: no reply within 2 s to the frame sent at 12:00:00 '.repeat(4), reconnects: 1000000 * round } });
        await sleep(250);
    }
    await eventually('every streamed tag listed', async () => (await rowsOf(page, 'door-1')).length >= 120);
    assert.deepEqual(await boxes(), before);
    assert.deepEqual(problems, []);
    await page.close();
});

test('kill and lock go out only after an explicit confirmation, and the reply is shown in words', async () => {
    const { page, problems } = await openConsole();
    const card = '[data-reader="door-1"]';
    await page.click(`${card} details.actions summary`);
    await page.type(`${card} .epc-filter`, 'e28011600000000000000001');
    await page.type(`${card} .kill-password`, '12345678');
    const sent = () => commandsSeen().filter((c) => ['kill', 'lock'].includes(c.command.command)).length;

    for (const [action, confirm] of [['kill', false], ['lock', false], ['kill', true]]) {
        const before = sent();
        send({ reply: { ok: false, error: 'the tag did not answer (no tag in the field)' } });
        await page.click(`${card} [data-action="${action}"]`);
        await page.waitForSelector('#confirm[open]');
        const text = await page.$eval('#confirm', (dialog) => dialog.textContent);
        assert.match(text, /E28011600000000000000001/, `${action}: the dialog names the tag`);
        assert.equal(await page.$eval('#confirm-go', (button) => button.disabled), true, `${action}: confirm needs the box ticked`);
        if (confirm) {
            await page.click('#confirm-check');
            await page.click('#confirm-go');
        } else {
            await page.click('#confirm button[value="cancel"]');
        }
        await page.waitForSelector('#confirm:not([open])');
        const reply = await eventually(`${action}: a reply`, () => page.$eval(`${card} .reply`, (o) => !o.textContent.startsWith('Sending') && o.textContent));
        if (confirm) {
            await eventually('the kill reaching the dispatcher', () => sent() === before + 1);
            const { reader, command: { id, ...kill } } = commandsSeen().at(-1);
            assert.equal(reader, 'door-1');
            assert.match(String(id), /^console-\d+$/, 'each command has an id of its own');
            assert.deepEqual(kill, { command: 'kill', kill_password: '12345678', epc: 'E28011600000000000000001' });
            assert.equal(reply, 'Refused: the tag did not answer (no tag in the field)');
        } else {
            await sleep(300);
            assert.equal(sent(), before, `${action}: nothing sent without confirmation`);
            assert.match(reply, /not confirmed/);
        }
    }
    send({ reply: { ok: true } });
    assert.deepEqual(problems, []);
    await page.close();
});
