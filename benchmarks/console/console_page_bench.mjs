// The console page at fleet size in headless Chromium: 64 readers, one of
// them seeing 5,000 tags at 2,000 reads/s, the other 63 a few tags each, one
// offline. Reports the page's main-thread busy share, its longest task, the
// DOM size and the latency of typing into the tag filter. Not a test: it
// asserts nothing (docs/gateway.md has the figures).
//
//   node console_page_bench.mjs CONSOLE_HOST HARNESS_MJS [--seconds N]
//
// CONSOLE_HOST is tests/gateway/console/console_host of a build; HARNESS_MJS
// the harness.mjs beside the browser tests' node_modules in that build
// (scripts/run-console-bench.sh passes both).
import { pathToFileURL } from 'node:url';

const [hostProgram, harnessPath, ...rest] = process.argv.slice(2);
const seconds = Number(rest[rest.indexOf('--seconds') + 1] || 10);
const { Child, launchBrowser, watchedPage, eventually, sleep } = await import(pathToFileURL(harnessPath));

const READERS = 64, BUSY_TAGS = 5000, BUSY_RATE = 2000, OTHER_TAGS = 8, OTHER_RATE = 5;
const FILTER_TEXT = 'E28011606000020000001234'.slice(0, 23);  // 23 keystrokes
const names = Array.from({ length: READERS }, (_, i) => `dock-${String(i + 1).padStart(2, '0')}`);
const busy = names[0], offline = names[40];
const epc = (reader, n) => `E2801160600002${String(reader).padStart(3, '0')}${String(n).padStart(7, '0')}`;

const host = new Child('console_host', hostProgram,
    ['--readers', names.join(','), '--refresh-ms', '500', '--tags-per-reader', String(BUSY_TAGS)]);
const [, port] = await host.waitForOutput(/port (\d+)/);
const send = (lines) => host.process.stdin.write(lines.map((m) => JSON.stringify(m)).join('\n') + '\n');
send(names.map((reader) => ({ state: { reader, state: reader === offline ? 'offline' : 'online',
    error: reader === offline ? 'the reader stopped answering' : '' } })));
// Every tag seen once before the page opens, so the table is full from the start.
for (let n = 0; n < BUSY_TAGS; n += 500)
    send(Array.from({ length: 500 }, (_, i) => ({ read: { reader: busy, epc: epc(0, n + i), antenna: 1 + (i % 4), rssi: -50 } })));

let feeding = true;
const random = (n) => Math.floor(Math.random() * n);
const feeder = (async () => {
    const tickMs = 50;
    while (feeding) {
        const lines = [];
        for (let i = 0; i < BUSY_RATE * tickMs / 1000; ++i)
            lines.push({ read: { reader: busy, epc: epc(0, random(BUSY_TAGS)), antenna: 1 + random(4), rssi: -40 - random(300) / 10 } });
        for (let r = 1; r < READERS; ++r)
            if (names[r] !== offline && Math.random() < OTHER_RATE * tickMs / 1000)
                lines.push({ read: { reader: names[r], epc: epc(r, random(OTHER_TAGS)), antenna: 1, rssi: -55 } });
        send(lines);
        await sleep(tickMs);
    }
})();

const chromium = await launchBrowser();
const { page } = await watchedPage(chromium.browser, { width: 1366, height: 900 });
await page.goto(`http://127.0.0.1:${port}/`);
await eventually('the page showing the readers', () => page.evaluate(() => document.querySelectorAll('[data-reader]').length > 0), 30000, 200);
const fleetPage = await page.evaluate(() => !!document.querySelector('#fleet'));

// Where the 5,000 tags are shown: the old page has every card open; this one
// shows the busy reader's detail when asked.
async function openBusyReader() {
    if (fleetPage) await page.click(`#fleet [data-reader="${busy}"] .open-reader`);
    await eventually('the busy reader\'s rows', () => page.evaluate(() => document.querySelectorAll('table.tags tbody tr').length > 10), 30000, 200);
}
const filterSelector = fleetPage ? '#detail .filter' : `[data-reader="${busy}"] .filter`;

// Main-thread tasks of the page's renderer over `ms`, from a trace.
// TaskDuration (the renderer's own sum of main-thread task time) beside it.
let cdp = null;
const taskSeconds = async () => (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'TaskDuration').value;
async function mainThread(ms) {
    if (!cdp) {
        cdp = await page.createCDPSession();
        await cdp.send('Performance.enable');
    }
    const taskBefore = await taskSeconds();
    await page.tracing.start({ categories: ['devtools.timeline', 'disabled-by-default-devtools.timeline'] });
    await sleep(ms);
    const taskShare = (await taskSeconds() - taskBefore) * 1000 / ms;
    const trace = JSON.parse(Buffer.from(await page.tracing.stop()).toString());
    const threads = new Map();
    for (const event of trace.traceEvents)
        if (event.name === 'thread_name' && event.args?.name === 'CrRendererMain') threads.set(`${event.pid}:${event.tid}`, []);
    for (const event of trace.traceEvents) {
        const tasks = threads.get(`${event.pid}:${event.tid}`);
        if (tasks && event.name === 'RunTask' && event.ph === 'X') tasks.push(event.dur / 1000);
    }
    const tasks = [...threads.values()].sort((a, b) => b.reduce((s, d) => s + d, 0) - a.reduce((s, d) => s + d, 0))[0] ?? [];
    const busyMs = tasks.reduce((sum, d) => sum + d, 0);
    return { busyShare: busyMs / ms, taskDurationShare: taskShare, longestTaskMs: Math.max(0, ...tasks), tasks: tasks.length };
}

// Each keystroke's latency from the Event Timing entries of its interaction
// (input to the next paint), and the wall time of typing the whole text.
async function typing(selector, text) {
    await page.evaluate(() => {
        window.__keys = new Map();
        new PerformanceObserver((list) => {
            for (const entry of list.getEntries())
                if (entry.interactionId) window.__keys.set(entry.interactionId, Math.max(window.__keys.get(entry.interactionId) ?? 0, entry.duration));
        }).observe({ type: 'event', durationThreshold: 16, buffered: false });
    });
    await page.focus(selector);
    const start = Date.now();
    await page.type(selector, text);
    const wallMs = Date.now() - start;
    await sleep(1000);
    const keys = await page.evaluate(() => [...window.__keys.values()]);
    // Keystrokes under the 16 ms threshold leave no entry: count them as 16.
    const all = [...keys, ...Array(Math.max(0, text.length * 2 - keys.length)).fill(16)].sort((a, b) => a - b);
    return { wallMs, keystrokes: text.length, medianMs: all[Math.floor(all.length / 2)], maxMs: Math.max(...all) };
}

const domSize = () => page.evaluate(() => ({ elements: document.getElementsByTagName('*').length, heightPx: document.documentElement.scrollHeight }));

const results = {};
await sleep(2000);
if (fleetPage) results.overview = { ...(await mainThread(seconds * 1000)), ...(await domSize()) };
await openBusyReader();
await sleep(2000);
results.busyReader = { ...(await mainThread(seconds * 1000)), ...(await domSize()) };
results.typing = await typing(filterSelector, FILTER_TEXT);
results.afterFilter = await mainThread(3000);
console.log(JSON.stringify({ page: fleetPage ? 'fleet overview' : 'one card per reader', readers: READERS, busyTags: BUSY_TAGS,
    busyReadsPerSecond: BUSY_RATE, ...results }, null, 2));

feeding = false;
await feeder;
await chromium.close();
host.process.stdin.end();
await host.stop();
