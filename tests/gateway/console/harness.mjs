// What the browser tests stand on: headless Chromium through puppeteer-core,
// child processes that are stopped by their own pid, free loopback ports and
// waiting with a deadline.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, existsSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join, delimiter } from 'node:path';
import puppeteer from 'puppeteer-core';

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls `probe` until it returns something truthy; fails with `what` after `ms`.
export async function eventually(what, probe, ms = 5000, every = 50) {
    const deadline = Date.now() + ms;
    let last;
    for (;;) {
        try {
            last = await probe();
            if (last) return last;
        } catch (error) {
            last = error;
        }
        if (Date.now() > deadline) throw new Error(`${what}: not within ${ms} ms (last: ${last?.message ?? JSON.stringify(last)})`);
        await sleep(every);
    }
}

export async function freePort() {
    const server = createServer();
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    const { port } = server.address();
    await new Promise((resolve) => server.close(resolve));
    return port;
}

export function tempDir(prefix) {
    return mkdtempSync(join(tmpdir(), prefix));
}

// A child process with its output collected; stop() signals it by pid,
// SIGTERM first, SIGKILL after `graceMs`.
export class Child {
    constructor(name, command, args, options = {}) {
        this.name = name;
        this.output = '';
        this.process = spawn(command, args, { stdio: ['pipe', 'pipe', 'pipe'], ...options });
        this.exited = new Promise((resolve) => this.process.on('exit', (code, signal) => resolve({ code, signal })));
        this.process.on('error', (error) => { this.output += `\n[spawn failed: ${error.message}]`; });
        for (const stream of [this.process.stdout, this.process.stderr])
            stream.on('data', (chunk) => { this.output += chunk.toString(); });
    }
    get pid() { return this.process.pid; }
    get running() { return this.process.exitCode === null && this.process.signalCode === null; }
    async waitForOutput(pattern, ms = 5000) {
        return eventually(`${this.name} printing ${pattern}`, () => {
            if (!this.running && !pattern.test(this.output)) throw new Error(`${this.name} exited: ${this.output.slice(-500)}`);
            return this.output.match(pattern);
        }, ms);
    }
    async stop(graceMs = 3000) {
        if (!this.running) return this.exited;
        process.kill(this.pid, 'SIGTERM');
        const timer = setTimeout(() => { if (this.running) process.kill(this.pid, 'SIGKILL'); }, graceMs);
        const result = await this.exited;
        clearTimeout(timer);
        return result;
    }
    kill() {
        if (this.running) process.kill(this.pid, 'SIGKILL');
        return this.exited;
    }
}

function onPath(program) {
    for (const dir of (process.env.PATH ?? '').split(delimiter)) {
        const candidate = join(dir, program);
        if (dir && existsSync(candidate)) return candidate;
    }
    return null;
}

export function chromiumPath() {
    const path = process.env.TAVORO_CHROMIUM || onPath('chromium') || onPath('chromium-browser');
    if (!path) throw new Error('no chromium on PATH (or set TAVORO_CHROMIUM)');
    return path;
}

// A fresh headless Chromium of its own profile; close() also removes the profile.
export async function launchBrowser() {
    const profile = tempDir('console-chromium-');
    const args = ['--headless=new', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
        '--disable-sync', '--no-first-run', '--no-default-browser-check', `--user-data-dir=${profile}`];
    if (process.getuid?.() === 0) args.push('--no-sandbox');
    const browser = await puppeteer.launch({ executablePath: chromiumPath(), headless: true, args, timeout: 20000 });
    return {
        browser,
        async close() {
            await browser.close().catch(() => {});
            rmSync(profile, { recursive: true, force: true });
        },
    };
}

// A page that records every console error, failed request and uncaught
// exception, for the "no console errors" checks.
export async function watchedPage(browser, viewport = { width: 1366, height: 900 }) {
    const page = await browser.newPage();
    await page.setViewport(viewport);
    const problems = [];
    page.on('console', (message) => { if (message.type() === 'error') problems.push(`console: ${message.text()}`); });
    page.on('pageerror', (error) => problems.push(`exception: ${error.message}`));
    page.on('requestfailed', (request) => {
        const failure = request.failure()?.errorText ?? '';
        // Streams the page ends on purpose show as aborted requests.
        if (!failure.includes('ERR_ABORTED')) problems.push(`request failed: ${request.url()} ${failure}`);
    });
    return { page, problems };
}

