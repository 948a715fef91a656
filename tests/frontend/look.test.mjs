// The page's look: screenshots of the start and connected views, the connected view at the smallest
// window the page is made for (1024 × 640) and at 1400 × 900, a join error and the reconnecting
// state (kept in the artifacts folder), with the parts that must stay in sight at each size.

import { describe, test } from "node:test";
import assert from "node:assert/strict";
import {
  useBrowser, artifactPath, createRoom, joinRoom, emit, assertNoPageErrors, PUBKEY,
} from "./harness.mjs";

const session = useBrowser();

// Waits for every finite animation (view, panel and dialog entrances, glow cross-fades) to end; one
// replaced by a later change (a transition restarted) counts as ended.
async function settled(page) {
  await page.evaluate(() => Promise.all(document.getAnimations()
    .filter((a) => a.effect.getComputedTiming().iterations !== Infinity)
    .map((a) => a.finished.catch(() => {}))));
}

async function layout(page) {
  return page.evaluate(() => {
    const box = (id) => document.getElementById(id).getBoundingClientRect();
    return {
      tips: Math.round(box("panel-tips").width),
      conn: Math.round(box("panel-conn").width),
      appFits: box("app").width <= 800 && box("app").height <= 760,
      order: box("panel-tips").right <= box("app").left && box("app").right <= box("panel-conn").left,
      pageScrolls: document.scrollingElement.scrollHeight > innerHeight || document.scrollingElement.scrollWidth > innerWidth,
    };
  });
}

// A room seen by its host: a guest online through the relay, one offline, and two of one name.
async function busyRoom(page) {
  await createRoom(page, "Ana");
  const key = (c) => c.repeat(43) + "=";
  await emit(page, "sala:actualizada", {
    codigo: "AB12",
    miembros: [
      { pubkey: PUBKEY, nombre: "Ana", virtual_ip: "10.99.0.1", endpoint: "203.0.113.7:51820", rol: "HOST", es_yo: true },
      { pubkey: key("B"), nombre: "Luis", virtual_ip: "10.99.0.2", endpoint: "203.0.113.7:51820", rol: "CLIENTE",
        es_yo: false, en_linea: true, latencia_ms: 38, ruta: "relay" },
      { pubkey: key("C"), nombre: "Caro", virtual_ip: "10.99.0.3", endpoint: "203.0.113.7:51820", rol: "CLIENTE",
        es_yo: false, en_linea: false },
      { pubkey: key("D"), nombre: "Caro", virtual_ip: "10.99.0.4", endpoint: "198.51.100.9:51820", rol: "CLIENTE",
        es_yo: false, en_linea: true, latencia_ms: 12, ruta: "directa" },
      { pubkey: key("E"), nombre: "Marta <3", virtual_ip: "10.99.0.5", endpoint: "203.0.113.7:51820", rol: "CLIENTE",
        es_yo: false },
    ],
  });
  await page.locator(".btn-expulsar").first().waitFor();
}

// Whether each element lies whole inside the window and, for those in the main area, inside the part
// of it in view.
async function inSight(page, ids) {
  return page.evaluate((list) => {
    const main = document.getElementById("main").getBoundingClientRect();
    return Object.fromEntries(list.map((id) => {
      const el = document.getElementById(id);
      const r = el.getBoundingClientRect();
      const within = (box) => r.left >= box.left && r.top >= box.top && r.right <= box.right && r.bottom <= box.bottom;
      const visible = getComputedStyle(el).display !== "none" && r.width > 0;
      const inMain = document.getElementById("main").contains(el);
      return [id, visible && within({ left: 0, top: 0, right: innerWidth, bottom: innerHeight }) && (!inMain || within(main))];
    }));
  }, ids);
}

const CONNECTED_PARTS = ["status-label", "btn-desconectar", "peers-list", "codigo-big", "btn-copy", "btn-server-select"];

describe("look", () => {
  test("start view screenshot", async () => {
    const page = await session.open({ storedName: "Ana", motion: "no-preference" });
    await page.locator("#view-inicio.active").waitFor();
    await settled(page);
    await page.screenshot({ path: artifactPath("frontend-start.png") });
    assert.deepEqual(await layout(page), { tips: 240, conn: 240, appFits: true, order: true, pageScrolls: false });
    assertNoPageErrors(page);
  });

  test("connected view screenshot", async () => {
    const page = await session.open({ motion: "no-preference" });
    await busyRoom(page);
    await settled(page);
    await page.screenshot({ path: artifactPath("frontend-connected.png") });
    assert.deepEqual(await layout(page), { tips: 240, conn: 240, appFits: true, order: true, pageScrolls: false });
    assertNoPageErrors(page);
  });

  // The smallest window the page is made for, and a common laptop's: every part of the connected view
  // stays in sight, the server selector with it.
  const sizes = [
    { width: 1024, height: 640, tips: false },
    { width: 1400, height: 900, tips: true },
  ];
  for (const size of sizes) {
    test(`connected view at ${size.width} × ${size.height}`, async () => {
      const page = await session.open({ motion: "no-preference", viewport: { width: size.width, height: size.height } });
      await busyRoom(page);
      await settled(page);
      await page.screenshot({ path: artifactPath(`frontend-connected-${size.width}x${size.height}.png`) });
      const shown = await layout(page);
      assert.deepEqual({ ...shown, tips: shown.tips > 0 },
        { tips: size.tips, conn: 240, appFits: true, order: true, pageScrolls: false });
      assert.deepEqual(await inSight(page, CONNECTED_PARTS), Object.fromEntries(CONNECTED_PARTS.map((id) => [id, true])));
      // Every server option can be pressed: in sight and not covered or clipped.
      await page.click("#btn-server-select");
      assert.deepEqual(await inSight(page, ["server-dropdown"]), { "server-dropdown": true });
      assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll(".server-option")].map((o) => {
        const r = o.getBoundingClientRect();
        return o.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2));
      })), [true, true]);
      await page.screenshot({ path: artifactPath(`frontend-servers-${size.width}x${size.height}.png`) });
      assertNoPageErrors(page);
    });
  }

  test("a join error with its actions at 1024 × 640", async () => {
    const page = await session.open({ motion: "no-preference", viewport: { width: 1024, height: 640 },
      responses: { UnirseAMundo: { value: { ok: false, error: "Servidor devolvió error 404: Sala no encontrada" } } } });
    await joinRoom(page, "EL2O", "Ana");
    await page.locator("#btn-error-server").waitFor();
    await settled(page);
    await page.screenshot({ path: artifactPath("frontend-join-error-1024x640.png") });
    assert.deepEqual(await inSight(page, ["error-msg", "btn-error-server", "btn-server-select"]),
      { "error-msg": true, "btn-error-server": true, "btn-server-select": true });
  });

  test("reconnecting at 1024 × 640", async () => {
    const page = await session.open({ motion: "no-preference", viewport: { width: 1024, height: 640 } });
    await busyRoom(page);
    await emit(page, "sala:reconectando", { motivo: "El servicio Quintarel de este equipo no responde." });
    await settled(page);
    await page.screenshot({ path: artifactPath("frontend-reconnecting-1024x640.png") });
    assert.deepEqual(await inSight(page, ["reconnect-notice", "codigo-big"]), { "reconnect-notice": true, "codigo-big": true });
  });
});
