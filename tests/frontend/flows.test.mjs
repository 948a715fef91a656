// Create, join, leave and copy flows, and the rules of the code input.

import { describe, test } from "node:test";
import assert from "node:assert/strict";
import {
  useBrowser, calls, activeView, activeGlow, status, textContent, waitModal, modalState, eventually,
  createRoom, joinRoom, emit, isHidden, PUBKEY, assertNoPageErrors,
} from "./harness.mjs";

const session = useBrowser();

const HOST_LEAVE_ALONE = "Si te desconectas, la sala se cerrará para todos. ¿Seguro que quieres desconectarte?";

async function openJoinView(page, name = "Luis") {
  await page.fill("#input-nombre", name);
  await page.click("#btn-unirse-open");
  await page.locator("#view-unirse.active").waitFor();
}

describe("code input", () => {
  const typed = [
    { keys: "ab-1", value: "AB1" },
    { keys: "q7zk9", value: "Q7ZK" },
    { keys: "ñ ü.Z", value: "Z" },
    // Codes never hold O or I: the letter typed is read as the digit it looks like.
    { keys: "el2o", value: "EL20" },
    { keys: "Io9i", value: "1091" },
  ];
  for (const t of typed) {
    test(`typing ${JSON.stringify(t.keys)} leaves ${t.value}`, async () => {
      const page = await session.open();
      await openJoinView(page);
      await page.locator("#input-codigo").pressSequentially(t.keys);
      assert.equal(await page.inputValue("#input-codigo"), t.value);
    });
  }

  test("pasted text is cleaned", async () => {
    const page = await session.open();
    await openJoinView(page);
    await page.fill("#input-codigo", "z-9q");
    assert.equal(await page.inputValue("#input-codigo"), "Z9Q");
  });

  const short = [
    { name: "Conectar", act: (page) => page.click("#btn-unirse-confirm") },
    { name: "Enter", act: (page) => page.press("#input-codigo", "Enter") },
  ];
  for (const s of short) {
    test(`three characters with ${s.name} show the length error and call nothing`, async () => {
      const page = await session.open();
      await openJoinView(page);
      await page.locator("#input-codigo").pressSequentially("AB1");
      await s.act(page);
      assert.equal(await isHidden(page, "#error-msg"), false);
      assert.equal(await textContent(page, "#error-msg"), "El código debe tener 4 caracteres.");
      assert.equal((await calls(page, "UnirseAMundo")).length, 0);
      assert.equal(await activeView(page), "view-unirse");
    });
  }

  test("Enter with four characters joins", async () => {
    const page = await session.open();
    await openJoinView(page);
    await page.locator("#input-codigo").pressSequentially("zx90");
    await page.press("#input-codigo", "Enter");
    await page.locator("#view-conectado.active").waitFor();
    assert.deepEqual((await calls(page, "UnirseAMundo")).map((c) => c.args), [["ZX90", "Luis"]]);
  });

  test("opening the join view empties the code and hides the error line; Volver goes back", async () => {
    const page = await session.open();
    await openJoinView(page);
    await page.fill("#input-codigo", "AB");
    await page.click("#btn-unirse-confirm");
    await page.click("#btn-back-unirse");
    assert.equal(await activeView(page), "view-inicio");
    assert.equal(await activeGlow(page), "glow-blue");
    await page.click("#btn-unirse-open");
    await page.locator("#view-unirse.active").waitFor();
    assert.equal(await page.inputValue("#input-codigo"), "");
    assert.equal(await isHidden(page, "#error-msg"), true);
  });
});

describe("create", () => {
  test("success: loading while waiting, then the host's connected view", async () => {
    const page = await session.open({ responses: { CrearMundo: { hold: true } } });
    await page.fill("#input-nombre", "Ana");
    await page.click("#btn-crear");
    await page.locator("#view-loading.active").waitFor();
    assert.equal(await textContent(page, "#loading-msg"), "Creando sala...");
    assert.deepEqual(await status(page), { dot: "dot dot--busy", label: "Conectando..." });
    assert.equal(await activeGlow(page), "glow-blue");
    await page.evaluate(() => window.__stub.settle("CrearMundo",
      { value: { ok: true, codigo: "AB12", virtual_ip: "10.99.0.1" } }));
    await page.locator("#view-conectado.active").waitFor();
    assert.deepEqual((await calls(page, "CrearMundo")).map((c) => c.args), [["Ana"]]);
    assert.deepEqual(await status(page), { dot: "dot dot--on", label: "Conectado" });
    assert.equal(await activeGlow(page), "glow-purple");
    assert.equal(await textContent(page, "#session-rol-label"), "Anfitrión de la sala");
    assert.deepEqual(
      [await textContent(page, "#session-codigo"), await textContent(page, "#codigo-big"),
        await textContent(page, "#val-codigo"), await textContent(page, "#val-virtual-ip")],
      ["AB12", "AB12", "AB12", "10.99.0.1"]);
    assert.deepEqual(await page.evaluate(() => ({ ...pageState })), {
      conectado: true, codigo: "AB12", virtualIP: "10.99.0.1", pubkey: PUBKEY, nombre: "Ana", rol: "HOST",
      miembros: [{ pubkey: PUBKEY, nombre: "Ana", virtual_ip: "10.99.0.1", endpoint: "", rol: "HOST", es_yo: true }],
    });
    assert.equal(await textContent(page, "#peers-label"), "Usuarios conectados (1)");
    assertNoPageErrors(page);
  });
});

describe("join", () => {
  // A join looks the room up where a create registers it; both name the step and the time taken.
  const operations = [
    { name: "create", method: "CrearMundo", start: (page) => page.click("#btn-crear"),
      room: "Registrando la sala en el servidor", result: { ok: true, codigo: "AB12", virtual_ip: "10.99.0.1" } },
    { name: "join", method: "UnirseAMundo", start: (page) => joinRoom(page, "ZX90", "Ana"),
      room: "Buscando la sala en el servidor", result: { ok: true, codigo: "ZX90", virtual_ip: "10.99.0.5" } },
  ];
  for (const o of operations) {
    test(`the loading view of a ${o.name} names the step under way and the time it has taken`, async () => {
      const page = await session.open({ clock: true, responses: { [o.method]: { hold: true } } });
      await page.fill("#input-nombre", "Ana");
      await o.start(page);
      await page.locator("#view-loading.active").waitFor();
      assert.equal(await textContent(page, "#loading-step"), "0 s");
      const steps = [
        { paso: "servicio", after: 1000, shown: "Comprobando el servicio Quintarel… 1 s" },
        { paso: "sala", after: 3000, shown: `${o.room}… 4 s` },
        { paso: "tunel", after: 20000, shown: "Abriendo el túnel… 24 s" },
      ];
      for (const step of steps) {
        await page.evaluate((data) => window.__stub.emit("sala:progreso", data), { paso: step.paso });
        await page.clock.runFor(step.after);
        assert.equal(await textContent(page, "#loading-step"), step.shown);
      }
      await page.evaluate(() => window.__stub.emit("sala:progreso", { paso: "otro" }));
      assert.equal(await textContent(page, "#loading-step"), "Abriendo el túnel… 24 s");
      await page.evaluate(([m, value]) => window.__stub.settle(m, { value }), [o.method, o.result]);
      await page.locator("#view-conectado.active").waitFor();
      assert.equal(await textContent(page, "#loading-step"), "");
    });
  }

  test("success: loading message with the code, then the client's connected view", async () => {
    const page = await session.open({ responses: { UnirseAMundo: { hold: true } } });
    await joinRoom(page, "zx90", "Luis");
    await page.locator("#view-loading.active").waitFor();
    assert.equal(await textContent(page, "#loading-msg"), "Uniéndose a la sala ZX90...");
    assert.equal(await isHidden(page, "#error-msg"), true);
    await page.evaluate(() => window.__stub.settle("UnirseAMundo",
      { value: { ok: true, codigo: "ZX90", virtual_ip: "10.99.0.5" } }));
    await page.locator("#view-conectado.active").waitFor();
    assert.deepEqual((await calls(page, "UnirseAMundo")).map((c) => c.args), [["ZX90", "Luis"]]);
    assert.equal(await activeGlow(page), "glow-green");
    assert.equal(await textContent(page, "#session-rol-label"), "Cliente");
    assert.deepEqual(await page.evaluate(() => [pageState.rol, pageState.nombre, pageState.miembros]), [
      "CLIENTE", "Luis",
      [{ pubkey: PUBKEY, nombre: "Luis", virtual_ip: "10.99.0.5", endpoint: "", rol: "CLIENTE", es_yo: true }],
    ]);
    assert.equal(await page.locator(".btn-expulsar").count(), 0);
  });

  test("a later join keeps the name of the last session; a later create takes the input", async () => {
    const page = await session.open();
    await createRoom(page, "Ana");
    await page.click("#btn-desconectar");
    await waitModal(page, HOST_LEAVE_ALONE);
    await page.click("#btn-modal-ok");
    await page.locator("#view-inicio.active").waitFor();
    await joinRoom(page, "ZX90", "Otro");
    await page.locator("#view-conectado.active").waitFor();
    assert.deepEqual((await calls(page, "UnirseAMundo")).map((c) => c.args), [["ZX90", "Ana"]]);
    await page.click("#btn-desconectar");
    await page.click("#btn-modal-ok");
    await page.locator("#view-inicio.active").waitFor();
    await createRoom(page, "Nuevo");
    assert.deepEqual((await calls(page, "CrearMundo")).map((c) => c.args), [["Ana"], ["Nuevo"]]);
  });

  test("without any name the join asks for one and calls nothing", async () => {
    const page = await session.open();
    await openJoinView(page, "Luis");
    await page.fill("#input-codigo", "ZX90");
    await page.evaluate(() => { document.getElementById("input-nombre").value = ""; });
    await page.click("#btn-unirse-confirm");
    await waitModal(page, "Por favor, introduce un nombre para identificarte en la sala.");
    await page.click("#btn-modal-ok");
    await page.locator("#view-unirse.active").waitFor();
    assert.deepEqual(await status(page), { dot: "dot dot--off", label: "Sin conexión" });
    assert.equal((await calls(page, "UnirseAMundo")).length, 0);
  });
});

describe("leave", () => {
  // The host's leave closes the room for everyone: its question says so, counting who would go.
  const others = (n) => Array.from({ length: n }, (_, i) => ({ pubkey: `c${i}`, nombre: `c${i}`,
    virtual_ip: `10.99.0.${i + 2}`, endpoint: "", rol: "CLIENTE", es_yo: false }));
  const questions = [
    { name: "a client", enter: (page) => joinRoom(page, "ZX90", "Luis"), guests: 0,
      text: "¿Seguro que quieres desconectarte?", ok: "Aceptar" },
    { name: "a host alone", enter: (page) => createRoom(page, "Ana"), guests: 0, text: HOST_LEAVE_ALONE,
      ok: "Cerrar la sala" },
    { name: "a host with one guest", enter: (page) => createRoom(page, "Ana"), guests: 1,
      text: "Si te desconectas, la sala se cerrará para todos: 1 jugador más saldrá de ella. ¿Seguro que quieres " +
        "desconectarte?", ok: "Cerrar la sala" },
    { name: "a host with three guests", enter: (page) => createRoom(page, "Ana"), guests: 3,
      text: "Si te desconectas, la sala se cerrará para todos: 3 jugadores más saldrán de ella. ¿Seguro que quieres " +
        "desconectarte?", ok: "Cerrar la sala" },
  ];
  for (const q of questions) {
    test(`${q.name} is asked first; Escape leaves the page connected and calls nothing`, async () => {
      const page = await session.open();
      await q.enter(page);
      await page.locator("#view-conectado.active").waitFor();
      if (q.guests > 0) {
        await emit(page, "sala:actualizada", { codigo: "AB12", miembros: [
          { pubkey: PUBKEY, nombre: "Ana", virtual_ip: "10.99.0.1", endpoint: "", rol: "HOST", es_yo: true },
          ...others(q.guests)] });
      }
      await page.click("#btn-desconectar");
      await waitModal(page, q.text);
      assert.deepEqual([await textContent(page, "#btn-modal-ok"), await textContent(page, "#btn-modal-cancel")],
        [q.ok, "Cancelar"]);
      await page.keyboard.press("Escape");
      assert.equal((await modalState(page)).open, false);
      assert.equal(await activeView(page), "view-conectado");
      assert.equal((await calls(page, "Desconectar")).length, 0);
      assert.equal(await page.evaluate(() => pageState.conectado), true);
    });
  }

  test("Enter in the host's question leaves", async () => {
    const page = await session.open();
    await createRoom(page, "Ana");
    await page.click("#btn-desconectar");
    await waitModal(page, HOST_LEAVE_ALONE);
    await page.keyboard.press("Enter");
    await page.locator("#view-inicio.active").waitFor();
    assert.equal((await calls(page, "Desconectar")).length, 1);
  });

  const outcomes = [
    { name: "answered", response: { value: { ok: true } }, consoleErrors: [] },
    { name: "the call fails", response: { error: "puente caído" }, consoleErrors: ["Error desconectando: puente caído"] },
  ];
  for (const o of outcomes) {
    test(`accepted and ${o.name}: disconnecting, then reset to the start view without a message`, async () => {
      const page = await session.open({ responses: { Desconectar: [{ hold: true }] } });
      await createRoom(page, "Ana");
      await page.click("#btn-desconectar");
      await page.click("#btn-modal-ok");
      await page.locator("#view-loading.active").waitFor();
      assert.equal(await textContent(page, "#loading-msg"), "Desconectando...");
      assert.deepEqual(await status(page), { dot: "dot dot--busy", label: "Desconectando..." });
      assert.equal(await page.evaluate(() => pageState.conectado), true);
      await page.evaluate((r) => window.__stub.settle("Desconectar", r), o.response);
      await page.locator("#view-inicio.active").waitFor();
      assert.deepEqual(await page.evaluate(() => ({ ...pageState })), {
        conectado: false, codigo: "", virtualIP: "", pubkey: PUBKEY, nombre: "Ana", rol: "", miembros: [],
      });
      assert.deepEqual(await status(page), { dot: "dot dot--off", label: "Sin conexión" });
      assert.equal(await activeGlow(page), "glow-blue");
      assert.deepEqual([await textContent(page, "#val-codigo"), await textContent(page, "#val-virtual-ip")], ["—", "—"]);
      assert.equal(await textContent(page, "#peers-label"), "Usuarios conectados");
      assert.equal(await textContent(page, "#peers-list"), "Esperando usuarios...");
      assert.equal((await modalState(page)).open, false);
      assert.deepEqual(await page.evaluate(() => window.__stub.consoleErrors), o.consoleErrors);
    });
  }
});

describe("copy", () => {
  const copyContent = (page) => page.locator("#btn-copy").evaluate((b) => ({
    text: b.textContent, icon: b.querySelector("svg") !== null,
  }));

  test("with no room code nothing happens", async () => {
    const page = await session.open();
    await page.evaluate(() => showView("conectado"));
    await page.click("#btn-copy");
    assert.deepEqual(await page.evaluate(() => window.__stub.clipboard), []);
    assert.deepEqual(await copyContent(page), { text: "Copiar", icon: true });
  });

  test("copies the code and shows the confirmation for 1500 ms", async () => {
    const page = await session.open({ clock: true });
    await createRoom(page);
    await page.click("#btn-copy");
    await eventually(async () => assert.deepEqual(await copyContent(page), { text: "✓ Copiado", icon: false }));
    assert.deepEqual(await page.evaluate(() => window.__stub.clipboard), ["AB12"]);
    await page.clock.runFor(1499);
    assert.deepEqual(await copyContent(page), { text: "✓ Copiado", icon: false });
    await page.clock.runFor(1);
    assert.deepEqual(await copyContent(page), { text: "Copiar", icon: true });
  });

  test("two presses within 1500 ms end with the usual content 1500 ms after the second", async () => {
    const page = await session.open({ clock: true });
    await createRoom(page);
    await page.click("#btn-copy");
    await page.clock.runFor(700);
    await page.click("#btn-copy");
    await eventually(async () => assert.equal((await page.evaluate(() => window.__stub.clipboard)).length, 2));
    await page.clock.runFor(1500);
    assert.deepEqual(await copyContent(page), { text: "Copiar", icon: true });
  });

  test("a refused clipboard shows nothing", async () => {
    const page = await session.open({ clipboard: "refuse" });
    await createRoom(page);
    await page.click("#btn-copy");
    await page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
    assert.deepEqual(await copyContent(page), { text: "Copiar", icon: true });
    assert.equal((await modalState(page)).open, false);
  });
});
