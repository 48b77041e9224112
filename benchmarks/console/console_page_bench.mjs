// The console page at fleet size in headless Chromium: 64 readers, one of
// them seeing 5,000 tags at 2,000 reads/s, the other 63 a few tags each, one
// offline. Reports the page's main-thread busy share, its longest task, the
// DOM size and the latency of typing into the tag filter. Not a test: it
// asserts nothing (docs/gateway.md has the figures).
//
//   node console_page_bench.mjs CONSOLE_HOST HARNESS_MJS [--seconds N] [--refresh-ms N]
//
// CONSOLE_HOST is tests/gateway/console/console_host of a build; HARNESS_MJS
// the harness.mjs beside the browser tests' node_modules in that build
// (scripts/run-console-bench.sh passes both).
import { pathToFileURL } from 'node:url';

const [hostProgram, harnessPath, ...rest] = process.argv.slice(2);
const option = (name, otherwise) => (rest.includes(name) ? Number(rest[rest.indexOf(name) + 1]) : otherwise);
const seconds = option('--seconds', 10);
const refreshMs = option('--refresh-ms', 500);  // the gateway's default
const { Child, launchBrowser, watchedPage, eventually, sleep } = await import(pathToFileURL(harnessPath));

const READERS = 64, BUSY_TAGS = 5000, BUSY_RATE = 2000, OTHER_TAGS = 8, OTHER_RATE = 5;
const FILTER_TEXT = 'E28011606000020000001234'.slice(0, 23);  // 23 keystrokes
const names = Array.from({ length: READERS }, (_, i) => `dock-${String(i + 1).padStart(2, '0')}`);
const busy = names[0], offline = names[40];
const epc = (reader, n) => `E2801160600002${String(reader).padStart(3, '0')}${String(n).padStart(7, '0')}`;

const host = new Child('console_host', hostProgram,
    ['--readers', names.join(','), '--refresh-ms', String(refreshMs), '--tags-per-reader', String(BUSY_TAGS)]);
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

// The page's main thread over `ms`, measured from inside the page (a trace
// loses the tasks of a saturated renderer: it flushes on the busy thread).
// Busy share: a timer due 10 ms after the one before samples the thread; a
// tick more than 3 ms late found it busy. Longest task: the Long Tasks API (tasks of 50 ms
// and more), and below 50 ms the longest top-level task of a trace taken at
// the same time (reliable while the thread has time to flush it).
async function mainThread(ms) {
    await page.tracing.start({ categories: ['toplevel'] });
    const sampled = await sample(ms);
    const trace = JSON.parse(Buffer.from(await page.tracing.stop()).toString());
    const mainThreads = new Set(trace.traceEvents.filter((event) => event.name === 'thread_name' && event.args?.name === 'CrRendererMain')
        .map((event) => `${event.pid}:${event.tid}`));
    const traced = trace.traceEvents.filter((event) => mainThreads.has(`${event.pid}:${event.tid}`) && event.ph === 'X' &&
        (event.name === 'ThreadControllerImpl::RunTask' || event.name === 'RunTask')).map((event) => event.dur / 1000);
    return { ...sampled, longestTaskMs: Math.max(sampled.longestTaskMs, ...traced) };
}

function sample(ms) {
    return page.evaluate((ms) => new Promise((resolve) => {
        const longTasks = [];
        const observer = new PerformanceObserver((list) => { for (const entry of list.getEntries()) longTasks.push(entry.duration); });
        observer.observe({ type: 'longtask' });
        let ticks = 0, late = 0, due = 0, running = true;
        const tick = () => {
            const now = performance.now();
            if (due) {
                ticks += 1;
                if (now - due > 3) late += 1;
            }
            due = now + 10;
            if (running) setTimeout(tick, 10);
        };
        tick();
        setTimeout(() => {
            running = false;
            observer.disconnect();
            resolve({
                busyShare: late / Math.max(1, ticks), samples: ticks,
                longestTaskMs: Math.max(0, ...longTasks), tasksOver50ms: longTasks.length,
                longTaskShare: longTasks.reduce((sum, d) => sum + d, 0) / ms,
            });
        }, ms);
    }), ms);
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

// What one page receives: the event stream's bytes per second and its
// largest "changes" event, read here for `ms` after the snapshot.
async function streamTraffic(ms) {
    const controller = new AbortController();
    const response = await fetch(`http://127.0.0.1:${port}/api/console/events`, { signal: controller.signal });
    const reader = response.body.getReader();
    const decoder = new TextDecoder();
    let text = '', counting = false, bytes = 0, largest = 0, start = 0;
    const stop = setTimeout(() => controller.abort(), ms + 5000);
    try {
        for (;;) {
            const { value, done } = await reader.read();
            if (done) break;
            text += decoder.decode(value, { stream: true });
            for (let end; (end = text.indexOf('\n\n')) >= 0; text = text.slice(end + 2)) {
                const event = text.slice(0, end);
                if (!counting) {
                    if (event.includes('event: snapshot')) { counting = true; start = Date.now(); }
                    continue;
                }
                bytes += event.length + 2;
                largest = Math.max(largest, event.length + 2);
            }
            if (counting && Date.now() - start >= ms) break;
        }
    } catch (error) {
        if (error.name !== 'AbortError') throw error;
    } finally {
        clearTimeout(stop);
        controller.abort();
    }
    return { bytesPerSecond: Math.round(bytes * 1000 / ms), largestUpdateBytes: largest };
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
results.stream = await streamTraffic(5000);
console.log(JSON.stringify({ page: fleetPage ? 'fleet overview' : 'one card per reader', readers: READERS, busyTags: BUSY_TAGS,
    busyReadsPerSecond: BUSY_RATE, refreshMs, ...results }, null, 2));

feeding = false;
await feeder;
await chromium.close();
host.process.stdin.end();
await host.stop();
