// Side panels: the connection panel, the server selector and the rotating tips.

import { describe, test } from "node:test";
import assert from "node:assert/strict";
import {
  useBrowser, calls, textContent, waitModal, modalState, eventually, createRoom, SERVERS, INFO,
} from "./harness.mjs";

const session = useBrowser();

const TIPS_FIRST_WORDS = ["Las salas duran", "El código de sala", "Si el Host", "Puedes expulsar",
  "Una misma sala", "Tu nombre de usuario", "Si el servidor deja", "Todo el tráfico"];

async function selector(page) {
  return page.evaluate(() => ({
    flag: document.getElementById("server-flag").textContent,
    name: document.getElementById("server-name").textContent,
    expanded: document.getElementById("btn-server-select").getAttribute("aria-expanded"),
    open: !document.getElementById("server-dropdown").classList.contains("hidden"),
    options: [...document.querySelectorAll("#server-dropdown .server-option")].map((o) => ({
      host: o.dataset.host,
      active: o.dataset.active,
      selected: o.getAttribute("aria-selected"),
      role: o.getAttribute("role"),
      label: o.querySelector(".server-option-label").textContent,
      check: o.querySelector(".server-check") !== null,
    })),
  }));
}

const option = (host, active, label) =>
  ({ host, active: String(active), selected: String(active), role: "option", label, check: active });

describe("connection panel", () => {
  const cases = [
    {
      name: "primary server by its base URL",
      info: INFO,
      shown: { local: INFO.local_ip, public: INFO.public_ip, flag: "🇪🇸", label: "España (Raspberry)", current: "es" },
    },
    {
      name: "secondary server with port 8000",
      info: { ...INFO, api_base: `http://${SERVERS.us}:8000`, server: SERVERS.us },
      shown: { local: INFO.local_ip, public: INFO.public_ip, flag: "🇺🇸", label: "EE.UU. (Google Cloud)", current: "us" },
    },
    {
      name: "empty base URL falls back to the server identifier",
      info: { ...INFO, api_base: "", server: SERVERS.es },
      shown: { local: INFO.local_ip, public: INFO.public_ip, flag: "🇪🇸", label: "España (Raspberry)", current: "es" },
    },
    {
      name: "failed public IP lookup is shown unchanged",
      info: { ...INFO, public_ip: "0.0.0.0" },
      shown: { local: INFO.local_ip, public: "0.0.0.0", flag: "🇪🇸", label: "España (Raspberry)", current: "es" },
    },
    {
      name: "an unknown server shows the globe and its own text",
      info: { ...INFO, api_base: "https://otro.example.test/base", server: "x" },
      shown: { local: INFO.local_ip, public: INFO.public_ip, flag: "🌐", label: "otro.example.test", current: null },
    },
    {
      name: "a base URL that is no URL is taken as the host",
      info: { ...INFO, api_base: "no es una url", server: "" },
      shown: { local: INFO.local_ip, public: INFO.public_ip, flag: "🌐", label: "no es una url", current: null },
    },
    {
      name: "a record without addresses or server",
      info: { pubkey: "P" },
      shown: { local: "—", public: "—", flag: "🌐", label: "—", current: null },
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const page = await session.open({ responses: { ObtenerInfo: { value: c.info } } });
      assert.equal(await textContent(page, "#panel-local-ip"), c.shown.local);
      assert.equal(await textContent(page, "#panel-public-ip"), c.shown.public);
      const s = await selector(page);
      assert.deepEqual([s.flag, s.name], [c.shown.flag, c.shown.label]);
      assert.deepEqual(s.options, [
        option(SERVERS.es, c.shown.current === "es", "España (Raspberry)"),
        option(SERVERS.us, c.shown.current === "us", "EE.UU. (Google Cloud)"),
      ]);
    });
  }

  // The identifier is the setting as written: the base URL's host alone would miss the port.
  test("a primary server setting with a port names that server", async () => {
    const servers = { es: "coord.example.test:8443", us: SERVERS.us };
    const info = { ...INFO, api_base: "https://coord.example.test:8443", server: servers.es };
    const page = await session.open({ servers, responses: { ObtenerInfo: { value: info } } });
    const s = await selector(page);
    assert.deepEqual([s.flag, s.name], ["🇪🇸", "España (Raspberry)"]);
    assert.deepEqual(s.options, [
      option(servers.es, true, "España (Raspberry)"),
      option(servers.us, false, "EE.UU. (Google Cloud)"),
    ]);
  });

  test("the selector shows its load state until ObtenerInfo answers", async () => {
    const page = await session.open({ responses: { ObtenerInfo: { hold: true } }, ready: false });
    await page.click("#btn-server-select");
    const s = await selector(page);
    assert.deepEqual([s.flag, s.name, s.open, s.options], ["🇪🇸", "España", true, []]);
  });
});

describe("dropdown", () => {
  test("the selector button opens and closes it", async () => {
    const page = await session.open();
    await page.click("#btn-server-select");
    assert.deepEqual(await page.evaluate(() => [
      document.getElementById("btn-server-select").getAttribute("aria-expanded"),
      !document.getElementById("server-dropdown").classList.contains("hidden")]), ["true", true]);
    await page.click("#btn-server-select");
    const s = await selector(page);
    assert.deepEqual([s.expanded, s.open], ["false", false]);
  });

  const outside = ["#panel-tips", "#header", "#tip-text"];
  for (const target of outside) {
    test(`a press on ${target} closes it`, async () => {
      const page = await session.open();
      await page.click("#btn-server-select");
      await page.click(target);
      const s = await selector(page);
      assert.deepEqual([s.expanded, s.open], ["false", false]);
    });
  }
});

describe("server change", () => {
  test("switching moves flag, name and check mark, reports it and closes the dropdown", async () => {
    const page = await session.open();
    await page.click("#btn-server-select");
    await page.click(`.server-option[data-host="${SERVERS.us}"]`);
    await waitModal(page, "Servidor cambiado a EE.UU. (Google Cloud)");
    assert.deepEqual((await calls(page, "CambiarServidor")).map((c) => c.args), [[SERVERS.us]]);
    let s = await selector(page);
    assert.deepEqual([s.flag, s.name, s.open], ["🇺🇸", "EE.UU. (Google Cloud)", true]);
    assert.deepEqual(s.options.map((o) => o.check), [false, true]);
    await page.click("#btn-modal-ok");
    s = await selector(page);
    assert.deepEqual([s.expanded, s.open], ["false", false]);
  });

  test("choosing the current server calls and reports all the same", async () => {
    const page = await session.open();
    await page.click("#btn-server-select");
    await page.click(`.server-option[data-host="${SERVERS.es}"]`);
    await waitModal(page, "Servidor cambiado a España (Raspberry)");
    assert.deepEqual((await calls(page, "CambiarServidor")).map((c) => c.args), [[SERVERS.es]]);
  });

  const refusals = [
    {
      name: "refused while connected",
      response: { value: { ok: false, error: "No se puede cambiar de servidor mientras estás conectado a una sala. Desconéctate primero." } },
      message: "No se puede cambiar de servidor mientras estás conectado a una sala. Desconéctate primero.",
    },
    { name: "refused without a text", response: { value: { ok: false } }, message: "Error al cambiar de servidor" },
    { name: "the call fails", response: { error: "puente caído" }, message: "Error: puente caído" },
  ];
  for (const r of refusals) {
    test(`failure: ${r.name} leaves the selector as it was`, async () => {
      const page = await session.open({ responses: { CambiarServidor: r.response } });
      await createRoom(page);
      await page.click("#btn-server-select");
      await page.click(`.server-option[data-host="${SERVERS.us}"]`);
      await waitModal(page, r.message);
      await page.click("#btn-modal-ok");
      const s = await selector(page);
      assert.deepEqual([s.flag, s.name, s.expanded, s.open], ["🇪🇸", "España (Raspberry)", "false", false]);
      assert.deepEqual(s.options.map((o) => o.check), [true, false]);
    });
  }

  test("without configured servers an option does nothing", async () => {
    const page = await session.open({ servers: null });
    await page.click("#btn-server-select");
    await page.locator(".server-option").first().click();
    assert.equal((await calls(page, "CambiarServidor")).length, 0);
    assert.equal((await modalState(page)).open, false);
  });
});

describe("tips", () => {
  async function tipState(page) {
    return page.evaluate(() => ({
      text: document.getElementById("tip-text").textContent,
      fading: document.getElementById("tip-text").classList.contains("tip-fade"),
      dots: [...document.querySelectorAll("#tip-dots .tip-dot")].map((d) => d.classList.contains("active")),
    }));
  }
  const dotsAt = (i) => Array.from({ length: 8 }, (_, k) => k === i);

  test("eight dots, tip 1 first, each tip fades out and the next one comes in", async () => {
    const page = await session.open({ clock: true });
    let elapsed = 0;
    const advanceTo = async (ms) => {
      await page.clock.runFor(ms - elapsed);
      elapsed = ms;
    };
    let t = await tipState(page);
    assert.ok(t.text.startsWith(TIPS_FIRST_WORDS[0]));
    assert.deepEqual([t.fading, t.dots], [false, dotsAt(0)]);
    // Two whole rounds, so the eighth tip is seen followed by the first.
    for (let period = 1; period <= 16; period++) {
      const before = (period - 1) % 8;
      const after = period % 8;
      await advanceTo(6000 * period - 1);
      t = await tipState(page);
      assert.ok(t.text.startsWith(TIPS_FIRST_WORDS[before]));
      assert.deepEqual([t.fading, t.dots], [false, dotsAt(before)]);
      await advanceTo(6000 * period);
      t = await tipState(page);
      assert.ok(t.text.startsWith(TIPS_FIRST_WORDS[before]), "the old tip stays while it fades out");
      assert.deepEqual([t.fading, t.dots], [true, dotsAt(before)]);
      await advanceTo(6000 * period + 399);
      assert.equal((await tipState(page)).fading, true);
      await advanceTo(6000 * period + 400);
      t = await tipState(page);
      assert.ok(t.text.startsWith(TIPS_FIRST_WORDS[after]), `tip ${after + 1} after ${period} periods`);
      assert.deepEqual([t.fading, t.dots], [false, dotsAt(after)]);
    }
  });

  test("all eight tips, in order, as plain text", async () => {
    const page = await session.open();
    const shown = await page.evaluate(() => tips.slice());
    assert.equal(shown.length, 8);
    shown.forEach((tip, i) => assert.ok(tip.startsWith(TIPS_FIRST_WORDS[i])));
    assert.equal(shown[7], "Todo el tráfico va cifrado de extremo a extremo con WireGuard: el servidor solo rebota paquetes.");
  });
});
