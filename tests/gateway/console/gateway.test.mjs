// The console as tavoro-gateway serves it, in headless Chromium, against two
// virtual readers (and a fleet of 64) and a real Mosquitto, all started here
// on 127.0.0.1 and stopped by pid. Screenshots of the main views go to $TAVORO_CONSOLE_SHOTS
// (docs/ keeps the ones the documentation shows).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync, rmSync, existsSync } from 'node:fs';
import { connect } from 'node:net';
import { join } from 'node:path';
import { Child, launchBrowser, watchedPage, eventually, freePort, tempDir, sleep } from './harness.mjs';

const programs = {
    gateway: process.env.TAVORO_GATEWAY,
    sim: process.env.TAVORO_SIM,
    mosquitto: process.env.TAVORO_MOSQUITTO || (existsSync('/usr/sbin/mosquitto') ? '/usr/sbin/mosquitto' : 'mosquitto'),
};
const shots = process.env.TAVORO_CONSOLE_SHOTS;
const REFRESH_MS = 500;
const TOKEN = 'console-test-token-7f3a';

const work = tempDir('console-e2e-');
const children = [];
let broker, brokerPort, chromium;
const readers = {};  // name -> { sim, tcpPort, controlPort, rate }
let gateway, consoleUrl;

function start(name, command, args, options) {
    const child = new Child(name, command, args, options);
    children.push(child);
    return child;
}

// One request line to a virtual reader's control channel, its answer line back.
function control(port, line) {
    return new Promise((resolve, reject) => {
        const socket = connect(port, '127.0.0.1');
        let answer = '';
        socket.setTimeout(3000, () => socket.destroy(new Error(`control ${line}: no answer`)));
        socket.on('connect', () => socket.write(`${line}\n`));
        socket.on('data', (chunk) => {
            answer += chunk;
            if (answer.includes('\n')) { socket.end(); resolve(answer.trim()); }
        });
        socket.on('error', reject);
    });
}
const simReports = async (name) => Number((await control(readers[name].controlPort, 'stats')).match(/reports=(\d+)/)[1]);

async function startSim(name, tcpPort = 0, rate = readers[name]?.rate ?? 100, extra = []) {
    const ready = join(work, `${name}.ready`);
    rmSync(ready, { force: true });
    const sim = start(`sim ${name}`, programs.sim, ['--tcp', String(tcpPort), '--control', '0', '--ready-file', ready,
        '--quiet', '--exit-after', '600', '--set', `stream-rate=${rate}`, ...extra]);
    const text = await eventually(`${name} ready`, () => {
        if (!sim.running) throw new Error(`${name} exited: ${sim.output}`);
        return existsSync(ready) && readFileSync(ready, 'utf8');
    });
    return { sim, tcpPort: Number(text.match(/tcp (\d+)/)[1]), controlPort: Number(text.match(/control (\d+)/)[1]) };
}

// readerPorts: name -> TCP port, or name -> [port, more lines of its [[reader]] table].
function writeConfig(name, { listen, readerPorts, consoleTable = '' }) {
    const dir = join(work, name);
    mkdirSync(dir, { recursive: true });
    const config = join(dir, 'gateway.toml');
    writeFileSync(config, [
        '[gateway]', `id = "${name}"`,
        '[mqtt]', `url = "mqtt://127.0.0.1:${brokerPort}"`,
        '[queue]', `dir = "${join(dir, 'queue')}"`,
        '[http]', `listen = "${listen}"`,
        '[console]', `refresh_ms = ${REFRESH_MS}`, consoleTable,
        ...Object.entries(readerPorts).flatMap(([reader, port]) =>
            ['[[reader]]', `name = "${reader}"`, `tcp = "127.0.0.1:${[port].flat()[0]}"`, ...[port].flat().slice(1)]),
    ].join('\n'));
    return config;
}

async function startGateway(name, options) {
    const { listen, env = {} } = options;
    const config = writeConfig(name, options);
    const child = start(`gateway ${name}`, programs.gateway, ['--config', config], { env: { ...process.env, ...env } });
    const url = `http://${listen}/`;
    await eventually(`${name} serving its console`, async () => {
        if (!child.running) throw new Error(`gateway exited: ${child.output}`);
        return (await fetch(`${url}api/console`)).ok;
    }, 10000);
    return { child, url };
}

before(async () => {
    brokerPort = await freePort();
    writeFileSync(join(work, 'mosquitto.conf'), `listener ${brokerPort} 127.0.0.1\nallow_anonymous true\npersistence false\n`);
    broker = start('mosquitto', programs.mosquitto, ['-c', join(work, 'mosquitto.conf')]);
    readers['door-1'] = { rate: 120 };
    readers['door-2'] = { rate: 40 };
    for (const name of Object.keys(readers)) Object.assign(readers[name], await startSim(name));
    const httpPort = await freePort();
    ({ child: gateway, url: consoleUrl } = await startGateway('dock', {
        listen: `127.0.0.1:${httpPort}`,
        readerPorts: Object.fromEntries(Object.entries(readers).map(([name, r]) => [name, r.tcpPort])),
    }));
    chromium = await launchBrowser();
});

after(async () => {
    await chromium?.close();
    for (const child of children.reverse()) await child.stop();
    rmSync(work, { recursive: true, force: true });
});

async function openConsole(url = consoleUrl, viewport) {
    const watched = await watchedPage(chromium.browser, viewport);
    await watched.page.goto(url);
    return watched;
}

// A reader's state as the fleet overview shows it, or its detail when open.
const stateOf = (page, reader) => page.$eval(`#fleet:not([hidden]) tr[data-reader="${reader}"] .state, #detail:not([hidden]) [data-reader="${reader}"] .state`,
    (badge) => badge.textContent).catch(() => null);
async function showReader(page, reader) {
    await page.evaluate((name) => { location.hash = `reader=${encodeURIComponent(name)}`; }, reader);
    await page.waitForSelector(`#detail [data-reader="${reader}"]`);
}
const tableOf = (page, reader) => page.$$eval(`#detail [data-reader="${reader}"] tbody tr[data-epc]`,
    (rows) => rows.map((row) => ({ epc: row.dataset.epc, count: Number(row.cells[3].textContent.replace(/\D/g, '')) })));
const tableTotal = async (page, reader) => (await tableOf(page, reader)).reduce((sum, row) => sum + row.count, 0);

async function act(page, reader, action, fields = {}) {
    const card = `#detail [data-reader="${reader}"]`;
    if (!(await page.$(card))) await showReader(page, reader);
    if (!(await page.$eval(`${card} details.actions`, (details) => details.open)))
        await page.click(`${card} details.actions summary`);
    for (const [selector, value] of Object.entries(fields)) {
        await page.$eval(`${card} ${selector}`, (input, value) => {
            input.value = value;
            input.dispatchEvent(new Event('input', { bubbles: true }));
        }, String(value));
    }
    await page.$eval(`${card} .reply`, (output) => { output.textContent = ''; });
    await page.click(`${card} [data-action="${action}"]`);
    return eventually(`${reader} ${action}: the reply`, () =>
        page.$eval(`${card} .reply`, (output) => !output.textContent.startsWith('Sending') && output.textContent), 10000);
}

test('both readers show online and the tag table counts what the virtual readers sent', async () => {
    const { page, problems } = await openConsole();
    for (const name of Object.keys(readers))
        await eventually(`${name} online`, async () => (await stateOf(page, name)) === 'online', 10000);
    for (const name of Object.keys(readers)) {
        await showReader(page, name);
        await eventually(`${name} tags listed`, async () => (await tableOf(page, name)).length === 4, 5000);
        // While streaming: what the table shows lies between what the reader
        // had sent one refresh before and what it has sent by now.
        const before = await simReports(name);
        await sleep(2 * REFRESH_MS);
        const shown = await tableTotal(page, name);
        const after = await simReports(name);
        assert.ok(before <= shown && shown <= after, `${name}: table ${shown}, reader sent ${before}..${after}`);
    }
    if (shots) await page.screenshot({ path: join(shots, 'console-reader.png'), fullPage: true });

    // Stopped: every report the reader sent is in the table, no more.
    for (const name of Object.keys(readers)) {
        assert.match(await act(page, name, 'inventory-stop'), /^Done/);
        const sent = await simReports(name);
        await eventually(`${name} table equal to the reader's ${sent} reports`, async () => (await tableTotal(page, name)) === sent, 3 * REFRESH_MS);
        const rows = await tableOf(page, name);
        for (const row of rows) assert.ok(Math.abs(row.count - sent / 4) <= 1, `${name} ${row.epc}: ${row.count} of ${sent}`);
        assert.match(await act(page, name, 'inventory-start'), /^Done/);
    }
    assert.deepEqual(problems, []);
    await page.close();
});

test('a killed virtual reader shows offline within 3 s and online again after its restart', async () => {
    const { page, problems } = await openConsole();
    await eventually('door-2 online', async () => (await stateOf(page, 'door-2')) === 'online', 10000);
    const { sim, tcpPort } = readers['door-2'];
    const killed = Date.now();
    await sim.kill();
    await eventually('door-2 offline', async () => (await stateOf(page, 'door-2')) === 'offline', 3000, 20);
    const offlineAfter = Date.now() - killed;
    const error = await page.$eval('#fleet tr[data-reader="door-2"] .last-error', (cell) => cell.textContent);
    assert.notEqual(error, '', 'the reason is shown');

    Object.assign(readers['door-2'], await startSim('door-2', tcpPort));
    await eventually('door-2 online again', async () => (await stateOf(page, 'door-2')) === 'online', 15000);
    await showReader(page, 'door-2');
    const reconnects = await page.$eval('#detail .reconnects', (dd) => Number(dd.textContent));
    assert.ok(reconnects >= 1, `reconnects ${reconnects}`);
    console.log(`# door-2 offline on the page ${offlineAfter} ms after the kill`);
    // The console's stream itself survives; no errors from the page.
    assert.deepEqual(problems, []);
    await page.close();
});

test('power set through the page reaches the reader; an invalid value is refused and changes nothing', async () => {
    const { page, problems } = await openConsole();
    await eventually('door-1 online', async () => (await stateOf(page, 'door-1')) === 'online', 10000);
    const port = readers['door-1'].controlPort;
    const cases = [  // value typed, reply pattern, reader's power afterwards
        ['21', /^Done/, 'ok 21'],
        ['300', /^Refused: .*power/, 'ok 21'],
        ['twenty', /^Refused: .*power/, 'ok 21'],
        ['27', /^Done/, 'ok 27'],
    ];
    for (const [value, reply, power] of cases) {
        const text = await act(page, 'door-1', 'set', { '.setting': 'power', '.setting-value': value });
        assert.match(text, reply, `set power ${value}`);
        assert.equal(await control(port, 'get power'), power, `reader's power after set ${value}`);
    }
    assert.match(await act(page, 'door-1', 'get', { '.setting': 'power' }), /27/);
    assert.equal(await page.$eval('#detail [data-reader="door-1"] .setting-value', (input) => input.value), '27');
    if (shots) await page.screenshot({ path: join(shots, 'console-actions.png'), fullPage: true });
    assert.deepEqual(problems, []);
    await page.close();
});

test('user memory written through the page reads back the same', async () => {
    const { page, problems } = await openConsole();
    await eventually('door-1 online', async () => (await stateOf(page, 'door-1')) === 'online', 10000);
    const epc = (await control(readers['door-1'].controlPort, 'tags list')).split(' ')[2].split('/')[0];
    const target = { '.bank': 'user', '.start': 2, '.epc-filter': epc };
    assert.match(await act(page, 'door-1', 'write', { ...target, '.data': '1234 ABCD 0F0F' }), /^Done/);
    assert.match(await act(page, 'door-1', 'read', { ...target, '.words': 3 }), /1234ABCD0F0F/);
    // Writing an odd number of hex digits is refused; the words stay.
    assert.match(await act(page, 'door-1', 'write', { ...target, '.data': '12345' }), /^Refused/);
    assert.match(await act(page, 'door-1', 'read', { ...target, '.words': 3 }), /1234ABCD0F0F/);
    assert.deepEqual(problems, []);
    await page.close();
});

test('lock and kill, confirmed on the page, reach the tag', async () => {
    const { page, problems } = await openConsole();
    await eventually('door-2 online', async () => (await stateOf(page, 'door-2')) === 'online', 10000);
    const port = readers['door-2'].controlPort;
    const epc = (await control(port, 'tags list')).split(' ').at(-1).split('/')[0];
    const confirmed = async (action, fields) => {
        const reply = act(page, 'door-2', action, { '.epc-filter': epc, ...fields });
        await page.waitForSelector('#confirm[open]');
        assert.match(await page.$eval('#confirm-text', (p) => p.textContent), new RegExp(epc), `${action}: the dialog names the tag`);
        await page.click('#confirm-check');
        await page.click('#confirm-go');
        return reply;
    };
    // Permalocked, the user bank cannot be unlocked again.
    assert.match(await confirmed('lock', { '.lock-target': 'user', '.lock-mode': 'permalock' }), /^Done/);
    assert.match(await confirmed('lock', { '.lock-target': 'user', '.lock-mode': 'unlock' }), /^Refused/);
    // A tag with no kill password cannot be killed; with one it can.
    assert.match(await confirmed('kill', { '.kill-password': '00000000' }), /^Refused/);
    assert.match(await confirmed('write', { '.bank': 'reserved', '.start': 0, '.data': 'C0FFEE01' }), new RegExp(`^Done.*${epc}`), 'the reply names the tag');
    assert.match(await confirmed('kill', { '.kill-password': 'C0FFEE01' }), /^Done/);
    assert.match(await control(port, 'tags list'), new RegExp(`${epc}/-?\\d+/\\d+/killed`));
    assert.deepEqual(problems, []);
    await page.close();
});

test('listening beyond loopback with a token, actions without it are refused', async () => {
    const httpPort = await freePort();
    // 127.0.0.2 is this machine too, but not the address the console treats
    // as loopback-only: it takes the path of a console open to the network.
    const remote = await startGateway('remote', {
        listen: `127.0.0.2:${httpPort}`,
        readerPorts: { 'door-9': await freePort() },
        consoleTable: 'token_env = "TAVORO_CONSOLE_TOKEN"\nopen_view = true',
        env: { TAVORO_CONSOLE_TOKEN: TOKEN },
    });
    const { page } = await openConsole(remote.url, { width: 1024, height: 768 });
    await page.waitForSelector('#fleet tr[data-reader="door-9"]');
    await showReader(page, 'door-9');
    assert.match(await page.$eval('#access-note', (p) => p.textContent), /reachable from other machines.*token/);
    assert.equal(await page.$eval('#detail [data-action="get"]', (button) => button.disabled), true);
    if (shots) await page.screenshot({ path: join(shots, 'console-token.png') });

    // Straight from the page's origin, past the disabled buttons.
    const post = (token) => page.evaluate(async (token) => {
        const headers = { 'Content-Type': 'application/json', ...(token ? { Authorization: `Bearer ${token}` } : {}) };
        const response = await fetch('/api/command', { method: 'POST', headers,
            body: JSON.stringify({ reader: 'door-9', command: { command: 'get', setting: 'power' } }) });
        return { status: response.status, body: await response.json() };
    }, token);
    for (const token of ['', 'wrong-token']) {
        const refused = await post(token);
        assert.equal(refused.status, 401, `token "${token}"`);
        assert.equal(refused.body.ok, false);
    }
    // With the token the action reaches the gateway (which says the reader is not there).
    await page.type('#token', TOKEN);
    await page.click('#token-form button');
    await eventually('actions enabled', () => page.$eval('#detail [data-action="get"]', (button) => !button.disabled));
    const reply = await act(page, 'door-9', 'get', { '.setting': 'power' });
    assert.doesNotMatch(reply, /token/, reply);
    assert.ok(!remote.child.output.includes(TOKEN), 'the gateway never prints the token');
    await page.close();
    await remote.child.stop();
});

test('on a tablet the console fits the width', async () => {
    const { page, problems } = await openConsole(consoleUrl, { width: 820, height: 1180, isMobile: true, hasTouch: true });
    await eventually('door-1 online', async () => (await stateOf(page, 'door-1')) === 'online', 10000);
    const overflow = () => page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
    assert.equal(await overflow(), 0, 'no sideways scrolling of the fleet');
    await showReader(page, 'door-1');
    await eventually('door-1 tags listed', async () => (await tableOf(page, 'door-1')).length === 4);
    assert.equal(await overflow(), 0, 'no sideways scrolling of a reader');
    if (shots) await page.screenshot({ path: join(shots, 'console-tablet.png') });
    assert.deepEqual(problems, []);
    await page.close();
});

const SGTIN = '3074257BF7194E4000001A85';  // GTIN 80614141123458, serial 6789

test('64 readers: a killed one shows offline on the first screen within 3 s; a GS1 tag shows its GTIN and serial', async () => {
    const fleet = Object.fromEntries(Array.from({ length: 64 }, (_, i) => [`bay-${String(i + 1).padStart(2, '0')}`, null]));
    const sims = await Promise.all(Object.keys(fleet).map((name, i) => startSim(name, 0, 5, i === 0 ? ['--tag', SGTIN] : [])));
    Object.keys(fleet).forEach((name, i) => { fleet[name] = sims[i]; });
    const httpPort = await freePort();
    const yard = await startGateway('yard', {
        listen: `127.0.0.1:${httpPort}`,
        readerPorts: Object.fromEntries(Object.entries(fleet).map(([name, sim]) => [name, sim.tcpPort])),
    });
    const { page, problems } = await openConsole(yard.url);
    const counted = (state) => page.$eval(`#count-${state}`, (b) => Number(b.textContent)).catch(() => -1);
    await eventually('all 64 online', async () => (await counted('online')) === 64, 20000);

    const victim = 'bay-37';
    const killed = Date.now();
    await fleet[victim].sim.kill();
    await eventually(`${victim} offline`, async () => (await stateOf(page, victim)) === 'offline', 3000, 20);
    const offlineAfter = Date.now() - killed;
    assert.equal(await counted('offline'), 1);
    const place = await page.$eval(`#fleet tr[data-reader="${victim}"]`, (row) => ({ top: row.getBoundingClientRect().top, bottom: row.getBoundingClientRect().bottom, screen: innerHeight }));
    assert.ok(place.top >= 0 && place.bottom <= place.screen, `the offline row is on the first screen (${JSON.stringify(place)})`);
    assert.match(await page.$eval('#offline-names', (names) => names.textContent), new RegExp(victim));
    console.log(`# ${victim} of 64 offline on the page ${offlineAfter} ms after the kill`);
    if (shots) await page.screenshot({ path: join(shots, 'console-fleet.png') });

    // The gateway decodes the EPC; the page shows the GTIN and serial and finds the tag by its GTIN.
    await showReader(page, 'bay-01');
    await page.type('#detail .filter', '80614141123458');
    const row = await eventually('the SGTIN row', () => page.$$eval('#detail tbody tr[data-epc]', (rows) =>
        rows.length === 1 && [rows[0].dataset.epc, rows[0].cells[1].textContent, rows[0].cells[2].textContent]), 5000);
    assert.deepEqual(row, [SGTIN, '80614141123458', '6789']);
    assert.deepEqual(problems, []);
    await page.close();
    await yard.child.stop();
    await Promise.all(Object.values(fleet).map(({ sim }) => sim.stop()));
});

test('a reload adds a reader to the open pages and takes a removed one off; a reconnected one keeps its row and table', async () => {
    const sims = {};
    for (const name of ['gate-1', 'gate-2', 'gate-3']) sims[name] = await startSim(name, 0, 50);
    const options = { listen: `127.0.0.1:${await freePort()}` };
    const gate = await startGateway('gate', { ...options, readerPorts: { 'gate-1': sims['gate-1'].tcpPort, 'gate-2': sims['gate-2'].tcpPort } });
    const { page: overview, problems } = await openConsole(gate.url);
    const { page: detailPage, problems: detailProblems } = await openConsole(gate.url);
    const shown = (page) => page.$$eval('#fleet:not([hidden]) tbody tr[data-reader]', (rows) => rows.map((row) => row.dataset.reader).sort().join(' '));
    const counted = (state) => overview.$eval(`#count-${state}`, (b) => Number(b.textContent));
    await eventually('both online', async () => (await counted('online')) === 2, 10000);
    await showReader(detailPage, 'gate-1');
    await eventually('gate-1 tags listed', async () => (await tableOf(detailPage, 'gate-1')).length === 4, 5000);
    const tableBefore = await tableTotal(detailPage, 'gate-1');

    // gate-1 reconnects with a new setting, gate-2 goes, gate-3 comes.
    writeConfig('gate', { ...options, readerPorts: { 'gate-1': [sims['gate-1'].tcpPort, 'silent_ms = 20000'], 'gate-3': sims['gate-3'].tcpPort } });
    process.kill(gate.child.pid, 'SIGHUP');
    await eventually('the overview follows the reload', async () => (await shown(overview)) === 'gate-1 gate-3', 5000);
    await eventually('gate-3 online', async () => (await stateOf(overview, 'gate-3')) === 'online', 5000);
    assert.equal(await counted('offline'), 0, 'a removed reader is no offline one');
    assert.equal(await detailPage.$eval('#detail', (node) => node.hidden), false, 'the open detail stays open');
    const tableAfter = await tableTotal(detailPage, 'gate-1');
    assert.ok(tableAfter >= tableBefore, `gate-1's table kept its counts (${tableBefore} before, ${tableAfter} after)`);
    await eventually('gate-1 online again', async () => (await stateOf(detailPage, 'gate-1')) === 'online', 5000);
    assert.match(gate.child.output, /reader gate-1: .*reconnecting with new settings/);

    // The added reader opens and streams; one opened on a removed reader goes back to the overview.
    // The page opened last is in front; one behind it draws no animation frames, so no detail.
    await overview.bringToFront();
    await showReader(overview, 'gate-3');
    await eventually('gate-3 tags listed', async () => (await tableOf(overview, 'gate-3')).length === 4, 5000);
    await detailPage.bringToFront();
    await detailPage.click('#back');
    await detailPage.waitForSelector('#fleet:not([hidden])');
    writeConfig('gate', { ...options, readerPorts: { 'gate-1': [sims['gate-1'].tcpPort, 'silent_ms = 20000'] } });
    process.kill(gate.child.pid, 'SIGHUP');
    await eventually('gate-3 off the page that had it open', async () => (await shown(overview)) === 'gate-1', 5000);
    assert.equal(await overview.evaluate(() => location.hash), '');
    assert.equal(await shown(detailPage), 'gate-1');
    assert.deepEqual([...problems, ...detailProblems], []);
    await overview.close();
    await detailPage.close();
    await gate.child.stop();
    await Promise.all(Object.values(sims).map(({ sim }) => sim.stop()));
});
