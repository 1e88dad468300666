// Starts the real programs the page tests need (the development answer server, Orvalin, a
// PulseAudio daemon with a null sink) on loopback, and drives Debian's Chromium.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
export const SHOTS = path.join(ROOT, 'build', 'page-shots');

export const CHROMIUM_FLAGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function binary(envName, relative) {
  const p = process.env[envName] || path.join(ROOT, relative);
  if (!fs.existsSync(p)) throw new Error(`${envName}: ${p} does not exist (build it, or set ${envName})`);
  return p;
}

// A port the OS just handed out on loopback; closed again before the program binds it.
export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

export async function waitFor(what, fn, timeoutMs = 15000, everyMs = 150) {
  const end = Date.now() + timeoutMs;
  let last;
  while (Date.now() < end) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) { last = e; }
    await sleep(everyMs);
  }
  throw new Error(`timed out waiting for ${what}${last ? ': ' + last.message : ''}`);
}

// A child process whose output is kept in a log file under the run folder.
export class Child {
  constructor(name, cmd, args, opts) {
    this.name = name;
    this.logPath = path.join(opts.logDir, name + '.log');
    this.log = fs.openSync(this.logPath, 'a');
    this.proc = spawn(cmd, args, { cwd: opts.cwd, env: opts.env, stdio: ['ignore', this.log, this.log] });
    this.exited = new Promise((r) => this.proc.once('exit', (code, signal) => r({ code, signal })));
  }
  get pid() { return this.proc.pid; }
  alive() { return this.proc.exitCode === null && this.proc.signalCode === null; }
  async stop(signal = 'SIGTERM', graceMs = 5000) {
    if (!this.alive()) return;
    this.proc.kill(signal);
    const t = setTimeout(() => { if (this.alive()) this.proc.kill('SIGKILL'); }, graceMs);
    await this.exited;
    clearTimeout(t);
  }
  tail(n = 40) {
    try { return fs.readFileSync(this.logPath, 'utf8').split('\n').slice(-n).join('\n'); } catch (_) { return ''; }
  }
}

export async function httpOk(url) {
  try {
    const r = await fetch(url, { signal: AbortSignal.timeout(2000) });
    return r.ok;
  } catch (_) { return false; }
}

// A private PulseAudio daemon with a null sink "vsink", whose monitor is the default source the
// program records from. Started only when no sound server answers already.
export async function ensurePulse(runDir, env) {
  const probe = spawnSync('pactl', ['info'], { env, encoding: 'utf8' });
  if (probe.status === 0) {
    const sinks = spawnSync('pactl', ['list', 'short', 'sinks'], { env, encoding: 'utf8' }).stdout || '';
    if (!/\bvsink\b/.test(sinks)) spawnSync('pactl', ['load-module', 'module-null-sink', 'sink_name=vsink'], { env });
    spawnSync('pactl', ['set-default-sink', 'vsink'], { env });
    spawnSync('pactl', ['set-default-source', 'vsink.monitor'], { env });
    return null;
  }
  const child = new Child('pulseaudio', 'pulseaudio', [
    '-n', '--daemonize=no', '--exit-idle-time=-1', '--disallow-exit',
    '--load=module-null-sink sink_name=vsink', '--load=module-native-protocol-unix',
  ], { cwd: runDir, env, logDir: runDir });
  await waitFor('pulseaudio', () => spawnSync('pactl', ['info'], { env }).status === 0, 10000);
  spawnSync('pactl', ['set-default-source', 'vsink.monitor'], { env });
  return child;
}

// Speaks a sentence into the null sink, as the other side of a call would.
export function speak(text, runDir, env) {
  const wav = path.join(runDir, 'talk.wav');
  spawnSync('espeak-ng', ['-w', wav, text], { env });
  return spawn('paplay', ['-d', 'vsink', wav], { env, stdio: 'ignore' });
}

// Playwright gives every launch a fresh, empty profile folder of its own.
export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM_BIN || '/usr/bin/chromium',
    args: CHROMIUM_FLAGS,
    headless: true,
  });
}

export const LAPTOP = { viewport: { width: 1440, height: 900 } };
export const PHONE = { viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true };

export async function shot(page, name) {
  fs.mkdirSync(SHOTS, { recursive: true });
  const file = path.join(SHOTS, name + '.png');
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.screenshot({ path: file, fullPage: true });
  return file;
}

export function makeRunDir() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'orvalin-pages-'));
}
