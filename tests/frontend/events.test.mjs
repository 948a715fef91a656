// The events of the session client about the room: "sala:actualizada", "sala:cerrada" and
// "sala:reconectando".

import { describe, test } from "node:test";
import assert from "node:assert/strict";
import {
  useBrowser, activeView, activeGlow, status, textContent, waitModal, modalState, createRoom, joinRoom,
  emit, PUBKEY,
} from "./harness.mjs";

const session = useBrowser();

const names = (page) => page.evaluate(() =>
  [...document.querySelectorAll("#peers-list .peer-name")].map((e) => e.textContent));

const snapshot = (codigo = "AB12") => ({
  codigo,
  miembros: [
    { pubkey: "c3", nombre: "Carla", virtual_ip: "10.99.0.3", endpoint: "r:51820", rol: "CLIENTE", es_yo: false },
    { pubkey: PUBKEY, nombre: "Ana", virtual_ip: "10.99.0.1", endpoint: "r:51820", rol: "HOST", es_yo: true },
    { pubkey: "c2", nombre: "Bruno", virtual_ip: "10.99.0.2", endpoint: "r:51820", rol: "CLIENTE", es_yo: false },
  ],
});

describe("sala:actualizada", () => {
  test("while connected: sorted list, code and connected view redrawn", async () => {
    const page = await session.open();
    await createRoom(page, "Ana");
    await emit(page, "sala:actualizada", snapshot("AB12"));
    assert.deepEqual(await names(page), ["Ana", "Bruno", "Carla"]);
    assert.equal(await textContent(page, "#peers-label"), "Usuarios conectados (3)");
    assert.equal(await page.locator(".btn-expulsar").count(), 2);
    await emit(page, "sala:actualizada", { ...snapshot("AB12"), miembros: snapshot().miembros.slice(1) });
    assert.deepEqual(await names(page), ["Ana", "Bruno"]);
    assert.equal(await activeView(page), "view-conectado");
    assert.equal(await activeGlow(page), "glow-purple");
  });

  test("a new code in a snapshot reaches the info bar and the room header", async () => {
    const page = await session.open();
    await createRoom(page, "Ana");
    await emit(page, "sala:actualizada", snapshot("NEW1"));
    assert.deepEqual(
      [await textContent(page, "#val-codigo"), await textContent(page, "#session-codigo"), await textContent(page, "#codigo-big")],
      ["NEW1", "NEW1", "NEW1"]);
  });

  test("an empty code keeps the one the page has", async () => {
    const page = await session.open();
    await createRoom(page, "Ana");
    await emit(page, "sala:actualizada", snapshot(""));
    assert.equal(await textContent(page, "#val-codigo"), "AB12");
  });

  const degenerate = [
    { name: "without miembros", data: { codigo: "AB12" }, names: [] },
    { name: "with miembros not a list", data: { codigo: "AB12", miembros: { a: 1 } }, names: [] },
  ];
  for (const d of degenerate) {
    test(`a snapshot ${d.name} shows the empty list`, async () => {
      const page = await session.open();
      await createRoom(page, "Ana");
      await emit(page, "sala:actualizada", d.data);
      assert.deepEqual(await names(page), d.names);
      assert.equal(await textContent(page, "#peers-list"), "Esperando usuarios...");
    });
  }

  for (const missing of [null, undefined]) {
    test(`a missing argument (${missing}) is ignored`, async () => {
      const page = await session.open();
      await createRoom(page, "Ana");
      await emit(page, "sala:actualizada", missing);
      assert.deepEqual(await names(page), ["Ana"]);
    });
  }

  test("while not connected: info bar code and stored list change, the view does not", async () => {
    const page = await session.open();
    await emit(page, "sala:actualizada", snapshot("QQ77"));
    assert.equal(await activeView(page), "view-inicio");
    assert.equal(await textContent(page, "#val-codigo"), "QQ77");
    assert.equal(await page.evaluate(() => pageState.miembros.length), 3);
    assert.deepEqual(await status(page), { dot: "dot dot--off", label: "Sin conexión" });
  });

  test("a snapshot during a create keeps the loading view; the result then sets the own entry", async () => {
    const page = await session.open({ responses: { CrearMundo: { hold: true } } });
    await page.fill("#input-nombre", "Ana");
    await page.click("#btn-crear");
    await page.locator("#view-loading.active").waitFor();
    await emit(page, "sala:actualizada", snapshot("AB12"));
    assert.equal(await activeView(page), "view-loading");
    assert.equal(await textContent(page, "#val-codigo"), "AB12");
    assert.deepEqual(await status(page), { dot: "dot dot--busy", label: "Conectando..." });
    await page.evaluate(() => window.__stub.settle("CrearMundo",
      { value: { ok: true, codigo: "AB12", virtual_ip: "10.99.0.1" } }));
    await page.locator("#view-conectado.active").waitFor();
    assert.deepEqual(await names(page), ["Ana"]);
    await emit(page, "sala:actualizada", snapshot("AB12"));
    assert.deepEqual(await names(page), ["Ana", "Bruno", "Carla"]);
  });
});

describe("sala:cerrada", () => {
  const reasons = [
    { data: undefined, shown: "La sala se ha cerrado." },
    { data: null, shown: "La sala se ha cerrado." },
    { data: {}, shown: "La sala se ha cerrado." },
    { data: { motivo: "" }, shown: "La sala se ha cerrado." },
    { data: { motivo: "Has sido expulsado de la sala." }, shown: "Has sido expulsado de la sala." },
    // Reasons that say what happened but not what to do are completed with the next step.
    { data: { motivo: "Se ha perdido la conexión con el servidor." },
      shown: "Se ha perdido la conexión con el servidor: dejó de responder y el túnel se cerró. Comprueba tu " +
        "conexión a Internet y vuelve a crear o unirte a la sala." },
    { data: { motivo: "Sala cerrada." },
      shown: "El host ha cerrado la sala o la sala ha caducado. Pide al host el código de la sala nueva." },
    { data: { motivo: "La sala ha dejado de existir en el servidor (¿se reinició?)." },
      shown: "La sala ha dejado de existir en el servidor (¿se reinició?). Crea una sala nueva y comparte su código." },
  ];
  for (const r of reasons) {
    test(`with ${JSON.stringify(r.data) ?? "no argument"} shows "${r.shown}" and resets the page`, async () => {
      const page = await session.open();
      await joinRoom(page, "ZX90", "Luis");
      await page.locator("#view-conectado.active").waitFor();
      await emit(page, "sala:cerrada", r.data);
      // The handler resets at once, without waiting for the message to be dismissed.
      assert.equal(await activeView(page), "view-inicio");
      assert.deepEqual([await textContent(page, "#val-codigo"), await textContent(page, "#val-virtual-ip")], ["—", "—"]);
      assert.deepEqual(await status(page), { dot: "dot dot--off", label: "Sin conexión" });
      assert.equal(await activeGlow(page), "glow-blue");
      assert.equal(await textContent(page, "#peers-list"), "Esperando usuarios...");
      assert.deepEqual(await page.evaluate(() => [pageState.conectado, pageState.nombre, pageState.pubkey]),
        [false, "Luis", PUBKEY]);
      const m = await waitModal(page, r.shown);
      assert.equal(m.cancel, false);
      await page.click("#btn-modal-ok");
      assert.equal((await modalState(page)).open, false);
    });
  }

  test("every delivery is handled", async () => {
    const page = await session.open();
    for (let i = 0; i < 3; i++) {
      await createRoom(page, "Ana");
      await emit(page, "sala:cerrada", { motivo: `cierre ${i}` });
      await waitModal(page, `cierre ${i}`);
      await page.click("#btn-modal-ok");
    }
    assert.equal(await activeView(page), "view-inicio");
  });
});

describe("sala:reconectando", () => {
  const notice = (page) => page.evaluate(() => {
    const box = document.getElementById("reconnect-notice");
    return box.classList.contains("hidden") ? null : box.textContent.replace(/\s+/g, " ").trim();
  });
  const KEPT = "La sala sigue abierta mientras el túnel siga activo; no hace falta que hagas nada.";

  const reasons = [
    { data: { motivo: "El servicio Quintarel de este equipo no responde." },
      shown: `Reconectando… El servicio Quintarel de este equipo no responde. ${KEPT}` },
    { data: { motivo: "El servidor no contesta" }, shown: `Reconectando… El servidor no contesta. ${KEPT}` },
    { data: {}, shown: `Reconectando… El servidor no responde. ${KEPT}` },
    { data: undefined, shown: `Reconectando… El servidor no responde. ${KEPT}` },
  ];
  for (const r of reasons) {
    test(`with ${JSON.stringify(r.data) ?? "no argument"}: Reconectando…, then Conectado at the next snapshot`, async () => {
      const page = await session.open();
      await createRoom(page, "Ana");
      await emit(page, "sala:reconectando", r.data);
      assert.deepEqual(await status(page), { dot: "dot dot--busy", label: "Reconectando…" });
      assert.equal(await notice(page), r.shown);
      assert.equal(await activeView(page), "view-conectado");
      assert.equal(await activeGlow(page), "glow-purple");
      assert.equal((await modalState(page)).open, false);
      await emit(page, "sala:actualizada", snapshot("AB12"));
      assert.deepEqual(await status(page), { dot: "dot dot--on", label: "Conectado" });
      assert.equal(await notice(page), null);
      assert.deepEqual(await names(page), ["Ana", "Bruno", "Carla"]);
    });
  }

  test("the session ending while reconnecting resets the page without the notice", async () => {
    const page = await session.open();
    await joinRoom(page, "ZX90", "Luis");
    await page.locator("#view-conectado.active").waitFor();
    await emit(page, "sala:reconectando", { motivo: "El servidor no responde." });
    await emit(page, "sala:cerrada", { motivo: "Has sido expulsado de la sala." });
    assert.deepEqual(await status(page), { dot: "dot dot--off", label: "Sin conexión" });
    assert.equal(await notice(page), null);
    await page.click("#btn-modal-ok");
    await createRoom(page, "Ana");
    assert.equal(await notice(page), null);
  });

  // Only a live session shown in the connected view reconnects; a leave under way keeps its own state.
  const ignored = [
    { name: "on the start view", prepare: async () => {} , status: { dot: "dot dot--off", label: "Sin conexión" } },
    { name: "while leaving", prepare: async (page) => {
      await createRoom(page, "Ana");
      await page.click("#btn-desconectar");
      await page.click("#btn-modal-ok");
      await page.locator("#view-loading.active").waitFor();
    }, status: { dot: "dot dot--busy", label: "Desconectando..." } },
  ];
  for (const i of ignored) {
    test(`ignored ${i.name}`, async () => {
      const page = await session.open({ responses: { Desconectar: { hold: true } } });
      await i.prepare(page);
      await emit(page, "sala:reconectando", { motivo: "El servidor no responde." });
      assert.deepEqual(await status(page), i.status);
      assert.equal(await notice(page), null);
    });
  }
});
