// Side panels: the connection panel, the server selector and the rotating tips.

import { describe, test } from "node:test";
import assert from "node:assert/strict";
import {
  useBrowser, calls, textContent, waitModal, modalState, SERVERS, INFO,
} from "./harness.mjs";

const session = useBrowser();

const TIPS_FIRST_WORDS = ["Las salas duran", "El código de sala", "Si el Host", "Puedes expulsar",
  "Una misma sala", "Tu nombre de usuario", "Si el servidor deja", "Todo el tráfico"];

async function selector(page) {
  return page.evaluate(() => ({
    flag: document.getElementById("server-flag").textContent,
    name: document.getElementById("server-name").textContent,
    host: document.getElementById("server-host").classList.contains("hidden")
      ? null : document.getElementById("server-host").textContent,
    expanded: document.getElementById("btn-server-select").getAttribute("aria-expanded"),
    open: !document.getElementById("server-dropdown").classList.contains("hidden"),
    options: [...document.querySelectorAll("#server-dropdown .server-option")].map((o) => ({
      host: o.dataset.host,
      active: o.dataset.active,
      selected: o.getAttribute("aria-selected"),
      role: o.getAttribute("role"),
      label: [o.querySelector(".server-option-region").textContent, o.querySelector(".server-option-host").textContent],
      check: o.querySelector(".server-check") !== null,
    })),
  }));
}

// Each server is named by the region of its key and its host as the settings write it.
const option = (host, active, region) =>
  ({ host, active: String(active), selected: String(active), role: "option", label: [region, host], check: active });

describe("connection panel", () => {
  const cases = [
    {
      name: "primary server by its base URL",
      info: INFO,
      shown: { local: INFO.local_ip, public: INFO.public_ip, flag: "🇪🇸", name: "España", host: SERVERS.es, current: "es" },
    },
    {
      name: "secondary server with port 8000",
      info: { ...INFO, api_base: `http://${SERVERS.us}:8000`, server: SERVERS.us },
      shown: { local: INFO.local_ip, public: INFO.public_ip, flag: "🇺🇸", name: "EE.UU.", host: SERVERS.us, current: "us" },
    },
    {
      name: "empty base URL falls back to the server identifier",
      info: { ...INFO, api_base: "", server: SERVERS.es },
      shown: { local: INFO.local_ip, public: INFO.public_ip, flag: "🇪🇸", name: "España", host: SERVERS.es, current: "es" },
    },
    {
      name: "failed public IP lookup is shown unchanged",
      info: { ...INFO, public_ip: "0.0.0.0" },
      shown: { local: INFO.local_ip, public: "0.0.0.0", flag: "🇪🇸", name: "España", host: SERVERS.es, current: "es" },
    },
    {
      name: "an unknown server shows the globe and its own text",
      info: { ...INFO, api_base: "https://otro.example.test/base", server: "x" },
      shown: { local: INFO.local_ip, public: INFO.public_ip, flag: "🌐", name: "otro.example.test", host: null, current: null },
    },
    {
      name: "a base URL that is no URL is taken as the host",
      info: { ...INFO, api_base: "no es una url", server: "" },
      shown: { local: INFO.local_ip, public: INFO.public_ip, flag: "🌐", name: "no es una url", host: null, current: null },
    },
    {
      name: "a record without addresses or server",
      info: { pubkey: "P" },
      shown: { local: "—", public: "—", flag: "🌐", name: "—", host: null, current: null },
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const page = await session.open({ responses: { ObtenerInfo: { value: c.info } } });
      assert.equal(await textContent(page, "#panel-local-ip"), c.shown.local);
      assert.equal(await textContent(page, "#panel-public-ip"), c.shown.public);
      const s = await selector(page);
      assert.deepEqual([s.flag, s.name, s.host], [c.shown.flag, c.shown.name, c.shown.host]);
      assert.deepEqual(s.options, [
        option(SERVERS.es, c.shown.current === "es", "España"),
        option(SERVERS.us, c.shown.current === "us", "EE.UU."),
      ]);
    });
  }

  // The identifier is the setting as written: the base URL's host alone would miss the port.
  test("a primary server setting with a port names that server", async () => {
    const servers = { es: "coord.example.test:8443", us: SERVERS.us };
    const info = { ...INFO, api_base: "https://coord.example.test:8443", server: servers.es };
    const page = await session.open({ servers, responses: { ObtenerInfo: { value: info } } });
    const s = await selector(page);
    assert.deepEqual([s.flag, s.name, s.host], ["🇪🇸", "España", servers.es]);
    assert.deepEqual(s.options, [
      option(servers.es, true, "España"),
      option(servers.us, false, "EE.UU."),
    ]);
  });

  // The names come from the settings as they are, however long, and are never cut.
  test("long server names are shown whole in the selector and the dropdown", async () => {
    const servers = { es: "coordinador-de-quintarel.servidores-de-la-asociacion.example.test", us: "198.51.100.200:8000" };
    const info = { ...INFO, api_base: "https://" + servers.es, server: servers.es };
    const page = await session.open({ servers, responses: { ObtenerInfo: { value: info } } });
    await page.click("#btn-server-select");
    const cut = await page.evaluate(() => [...document.querySelectorAll(
      "#server-name, #server-host, .server-option-region, .server-option-host")].map((e) => ({
      text: e.textContent, cut: e.scrollWidth > e.clientWidth || e.getBoundingClientRect().right >
        document.getElementById("panel-conn").getBoundingClientRect().right,
    })));
    assert.deepEqual(cut, [
      { text: "España", cut: false }, { text: servers.es, cut: false },
      { text: "España", cut: false }, { text: servers.es, cut: false },
      { text: "EE.UU.", cut: false }, { text: servers.us, cut: false },
    ]);
  });

  test("a server key the page has no region for is named by the key", async () => {
    const servers = { ...SERVERS, br: "203.0.113.9" };
    const page = await session.open({ servers });
    const s = await selector(page);
    assert.deepEqual(s.options.at(-1), option("203.0.113.9", false, "BR"));
  });

  test("the selector shows its load state until ObtenerInfo answers", async () => {
    const page = await session.open({ responses: { ObtenerInfo: { hold: true } }, ready: false });
    await page.click("#btn-server-select");
    const s = await selector(page);
    assert.deepEqual([s.flag, s.name, s.host, s.open, s.options], ["🇪🇸", "España", null, true, []]);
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
  test("switching moves flag, name and check mark, reports it, remembers it and closes the dropdown", async () => {
    const page = await session.open();
    await page.click("#btn-server-select");
    await page.click(`.server-option[data-host="${SERVERS.us}"]`);
    await waitModal(page, `Servidor cambiado a EE.UU. (${SERVERS.us})`);
    assert.deepEqual((await calls(page, "CambiarServidor")).map((c) => c.args), [[SERVERS.us]]);
    assert.equal(await page.evaluate(() => localStorage.getItem("quintarel_servidor")), SERVERS.us);
    let s = await selector(page);
    assert.deepEqual([s.flag, s.name, s.host, s.open], ["🇺🇸", "EE.UU.", SERVERS.us, true]);
    assert.deepEqual(s.options.map((o) => o.check), [false, true]);
    await page.click("#btn-modal-ok");
    s = await selector(page);
    assert.deepEqual([s.expanded, s.open], ["false", false]);
  });

  test("choosing the current server calls and reports all the same", async () => {
    const page = await session.open();
    await page.click("#btn-server-select");
    await page.click(`.server-option[data-host="${SERVERS.es}"]`);
    await waitModal(page, `Servidor cambiado a España (${SERVERS.es})`);
    assert.deepEqual((await calls(page, "CambiarServidor")).map((c) => c.args), [[SERVERS.es]]);
  });

  // Only servers the settings name are offered.
  const unconfigured = [null, {}, { es: "", us: 7 }];
  for (const servers of unconfigured) {
    test(`with servers ${JSON.stringify(servers)} the dropdown offers nothing`, async () => {
      const page = await session.open({ servers });
      await page.click("#btn-server-select");
      assert.equal(await page.locator(".server-option").count(), 0);
      assert.equal((await calls(page, "CambiarServidor")).length, 0);
      assert.equal((await modalState(page)).open, false);
    });
  }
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
