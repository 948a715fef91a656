// Shared set-up of the page tests: Debian's Chromium driven by playwright-core, the page loaded
// from gui/frontend over file://, and a stub of the shell's bridge (window.App, window.runtime,
// window.QUINTAREL_SERVERS) injected before the page's script runs.

import { after, afterEach, before } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdirSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { tmpdir } from "node:os";
import { fileURLToPath, pathToFileURL } from "node:url";
import { chromium } from "playwright-core";

const here = dirname(fileURLToPath(import.meta.url));
export const PAGE_URL = pathToFileURL(resolve(here, "../../gui/frontend/index.html")).href;
export const ARTIFACTS = process.env.QUINTAREL_ARTIFACTS || join(tmpdir(), "quintarel-test-artifacts");
export const CHROMIUM = process.env.QUINTAREL_CHROMIUM || "/usr/bin/chromium";

export const SERVERS = { es: "coord.example.test", us: "203.0.113.7" };
export const PUBKEY = "K".repeat(43) + "=";
export const INFO = {
  pubkey: PUBKEY,
  local_ip: "192.168.1.20",
  public_ip: "198.51.100.4",
  api_base: "https://" + SERVERS.es,
  server: SERVERS.es,
};

// Runs inside the page before its script, on every load. The test's configuration travels in
// the query string ("stub"), so one page serves many tests. `cfg.responses` maps a method to one
// scripted response or a list used in order (the last one repeats): {value}, {error} (the call
// fails) or {hold} (the call waits until the test settles it with __stub.settle).
function installStub() {
  const raw = new URLSearchParams(location.search).get("stub");
  if (raw === null) return;
  const cfg = JSON.parse(raw);
  const methods = ["ObtenerInfo", "ObtenerEstadoSesion", "CambiarServidor", "CrearMundo",
    "UnirseAMundo", "Desconectar", "ExpulsarCliente", "PreguntarAlCerrar", "CerrarVentana", "Notificar",
    "MostrarBandeja"];
  const calls = [];
  const pending = {};
  const handlers = {};
  const queues = {};
  for (const [m, r] of Object.entries(cfg.responses)) queues[m] = Array.isArray(r) ? r.slice() : [r];

  function respond(method, args) {
    calls.push({ method, args });
    const queue = queues[method] || [{ value: { ok: true } }];
    const r = queue.length > 1 ? queue.shift() : queue[0];
    if (r.hold) return new Promise((res, rej) => (pending[method] ||= []).push({ res, rej }));
    if ("error" in r) return Promise.reject(new Error(r.error));
    return Promise.resolve(structuredClone(r.value));
  }

  window.App = {};
  for (const m of methods) window.App[m] = (...args) => respond(m, args);
  window.runtime = { EventsOn: (name, h) => (handlers[name] ||= []).push(h) };
  if (cfg.servers) window.QUINTAREL_SERVERS = cfg.servers;
  localStorage.clear();
  if (cfg.storedName !== undefined) localStorage.setItem("quintarel_nombre", cfg.storedName);
  if (cfg.storedServer !== undefined) localStorage.setItem("quintarel_servidor", cfg.storedServer);
  if (cfg.userAgent !== undefined) Object.defineProperty(navigator, "userAgent", { configurable: true, value: cfg.userAgent });

  const clipboard = [];
  Object.defineProperty(navigator, "clipboard", {
    configurable: true,
    value: {
      writeText: (text) => {
        if (cfg.clipboard === "refuse") return Promise.reject(new DOMException("denied", "NotAllowedError"));
        clipboard.push(text);
        return Promise.resolve();
      },
    },
  });

  const consoleErrors = [];
  const originalError = console.error.bind(console);
  console.error = (...args) => {
    consoleErrors.push(args.map((a) => (a instanceof Error ? a.message : String(a))).join(" "));
    originalError(...args);
  };

  window.__stub = {
    calls,
    clipboard,
    consoleErrors,
    subscribed: () => Object.keys(handlers).sort(),
    emit: (name, data) => (handlers[name] || []).forEach((h) => h(data)),
    pendingCount: (method) => (pending[method] || []).length,
    settle: (method, outcome) => {
      const p = pending[method].shift();
      if ("error" in outcome) p.rej(new Error(outcome.error));
      else p.res(outcome.value);
    },
  };
}

export function defaultResponses() {
  return {
    ObtenerInfo: { value: INFO },
    ObtenerEstadoSesion: { value: { conectado: false } },
    CambiarServidor: { value: { ok: true } },
    CrearMundo: { value: { ok: true, codigo: "AB12", virtual_ip: "10.99.0.1" } },
    UnirseAMundo: { value: { ok: true, codigo: "ZX90", virtual_ip: "10.99.0.5" } },
    Desconectar: { value: { ok: true } },
    ExpulsarCliente: { value: { ok: true } },
  };
}

let browser;

// Reduced motion drops the entrance animations, so clicks need not wait for elements to settle;
// the look tests ask for full motion to see the page as users do.
async function newPage(viewport, clock, motion = "reduce", initScript = installStub) {
  const context = await browser.newContext({ viewport, reducedMotion: motion });
  const page = await context.newPage();
  page.setDefaultTimeout(15000);
  if (clock) {
    // Paused fake time: timers of the page run only when a test advances the clock.
    const start = Date.parse("2026-01-01T00:00:00Z");
    await page.clock.install({ time: start });
    await page.clock.pauseAt(start + 1000);
  }
  await page.addInitScript(initScript);
  page.pageErrors = [];
  page.on("pageerror", (err) => page.pageErrors.push(err));
  return page;
}

// One browser and one reusable page per test file: opening a page costs far more than loading
// one. Tests with fake timers get a page of their own, closed after the test.
export function useBrowser() {
  let shared;
  const ownPages = [];
  before(async () => {
    browser = await chromium.launch({
      executablePath: CHROMIUM,
      headless: true,
      args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
        "--disable-background-networking", "--disable-component-update", "--disable-sync"],
    });
  });
  afterEach(async () => {
    while (ownPages.length) await ownPages.pop().context().close();
  });
  after(async () => {
    if (browser) await browser.close();
  });
  return {
    // Loads the page with the stub. `responses` overrides single methods of defaultResponses();
    // `clock` installs paused fake timers first; `motion` ("no-preference") turns animations on; `ready` (default true) waits until start-up has subscribed.
    // `storedServer` is the server remembered from an earlier run; `userAgent` stands for the system.
    async open({ responses = {}, servers = SERVERS, storedName, storedServer, userAgent, clipboard, clock = false,
      ready = true, viewport = { width: 1500, height: 725 }, motion } = {}) {
      let page;
      if (clock || motion) {
        page = await newPage(viewport, clock, motion);
        ownPages.push(page);
      } else {
        shared ??= await newPage(viewport, false);
        page = shared;
        page.pageErrors.length = 0;
        await page.setViewportSize(viewport);
      }
      const cfg = { responses: { ...defaultResponses(), ...responses }, servers, storedName, storedServer, userAgent,
        clipboard };
      await page.goto(PAGE_URL + "?stub=" + encodeURIComponent(JSON.stringify(cfg)));
      if (ready) await waitSubscribed(page);
      return page;
    },
    // Loads the page on a page of its own with `script` run before the page's, in place of the stub.
    async openWith(script, viewport = { width: 1500, height: 725 }) {
      const page = await newPage(viewport, false, "reduce", { content: script });
      ownPages.push(page);
      await page.goto(PAGE_URL);
      return page;
    },
  };
}

// Sorted, as the stub lists them.
export const EVENTS = ["bandeja:desconectar", "sala:actualizada", "sala:cerrada", "sala:progreso", "sala:reconectando",
  "sala:rutas", "ventana:cerrar"];

// Start-up has run: the events are subscribed and the session state has been asked for (the stub
// answers at once, so the page has handled the answer before the next task).
export async function waitSubscribed(page) {
  await page.waitForFunction((count) => window.__stub.subscribed().length === count &&
    window.__stub.calls.some((c) => c.method === "ObtenerEstadoSesion"), EVENTS.length);
}

// Polls an assertion until it holds; the limit only bounds a failing test, it is no timing check.
export async function eventually(check, limitMs = 5000) {
  const end = Date.now() + limitMs;
  for (;;) {
    try {
      return await check();
    } catch (err) {
      if (Date.now() > end) throw err;
      await new Promise((r) => setTimeout(r, 25));
    }
  }
}

export const emit = (page, name, data) => page.evaluate(([n, d]) => window.__stub.emit(n, d), [name, data]);

export const calls = (page, method) =>
  page.evaluate((m) => window.__stub.calls.filter((c) => !m || c.method === m), method);

export const text = (page, selector) => page.locator(selector).innerText();
export const textContent = (page, selector) => page.locator(selector).evaluate((el) => el.textContent);
export const classes = (page, selector) => page.locator(selector).evaluate((el) => el.className);
export const isHidden = (page, selector) =>
  page.locator(selector).evaluate((el) => getComputedStyle(el).display === "none");

export async function activeView(page) {
  return page.evaluate(() => [...document.querySelectorAll(".view.active")].map((v) => v.id).join(","));
}

export async function activeGlow(page) {
  return page.evaluate(() => [...document.querySelectorAll(".glow.active")].map((g) => g.id).join(","));
}

export async function status(page) {
  return page.evaluate(() => ({
    dot: document.getElementById("status-dot").className,
    label: document.getElementById("status-label").textContent,
  }));
}

export async function modalState(page) {
  return page.evaluate(() => ({
    open: !document.getElementById("custom-modal").classList.contains("hidden"),
    msg: document.getElementById("modal-msg").textContent,
    cancel: !document.getElementById("btn-modal-cancel").classList.contains("hidden"),
  }));
}

export async function waitModal(page, message) {
  return eventually(async () => {
    const m = await modalState(page);
    assert.equal(m.open, true, "the dialog is open");
    if (message !== undefined) assert.equal(m.msg, message);
    return m;
  });
}

export async function acceptModal(page) {
  await page.click("#btn-modal-ok");
}

export async function enterName(page, name) {
  await page.fill("#input-nombre", name);
}

// Creates a room through the page as a user does, ending on the connected view.
export async function createRoom(page, name = "Ana") {
  await enterName(page, name);
  await page.click("#btn-crear");
  await page.locator("#view-conectado.active").waitFor();
}

export async function joinRoom(page, code = "ZX90", name = "Luis") {
  await enterName(page, name);
  await page.click("#btn-unirse-open");
  await page.locator("#view-unirse.active").waitFor();
  await page.fill("#input-codigo", code);
  await page.click("#btn-unirse-confirm");
}

export function assertNoPageErrors(page) {
  assert.deepEqual(page.pageErrors.map((e) => e.message), []);
}

export function artifactPath(name) {
  if (!existsSync(ARTIFACTS)) mkdirSync(ARTIFACTS, { recursive: true });
  return join(ARTIFACTS, name);
}
