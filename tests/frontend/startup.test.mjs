// Start-up: the two start-up calls, session restore, failures, the stored name and the name rule.

import { describe, test } from "node:test";
import assert from "node:assert/strict";
import {
  useBrowser, calls, activeView, activeGlow, status, textContent, waitModal, modalState, waitSubscribed,
  eventually, isHidden, INFO, PUBKEY, SERVERS, EVENTS, assertNoPageErrors,
} from "./harness.mjs";

const session = useBrowser();

const ownRow = (page) => page.evaluate(() => pageState.miembros);

describe("start-up", () => {
  test("without a session: start view, filled panel, every event subscribed", async () => {
    const page = await session.open();
    assert.deepEqual((await calls(page)).map((c) => c.method), ["ObtenerInfo", "ObtenerEstadoSesion"]);
    assert.equal(await activeView(page), "view-inicio");
    assert.deepEqual(await status(page), { dot: "dot dot--off", label: "Sin conexión" });
    assert.equal(await page.evaluate(() => pageState.pubkey), INFO.pubkey);
    assert.equal(await textContent(page, "#panel-local-ip"), INFO.local_ip);
    assert.equal(await textContent(page, "#panel-public-ip"), INFO.public_ip);
    assert.deepEqual(await page.evaluate(() => window.__stub.subscribed()), EVENTS);
    assert.equal(await isHidden(page, "#panel-conn-error"), true);
    assertNoPageErrors(page);
  });

  // Restored sessions: the answer of ObtenerEstadoSesion and the stored name decide the result.
  const restores = [
    {
      name: "host with its name",
      estado: { conectado: true, codigo: "K9PQ", virtual_ip: "10.99.0.1", rol: "HOST", nombre: "Ana" },
      storedName: "Eva",
      expect: { nombre: "Ana", glow: "glow-purple", rolLabel: "Anfitrión de la sala" },
    },
    {
      name: "client without a name uses the stored name",
      estado: { conectado: true, codigo: "K9PQ", virtual_ip: "10.99.0.4", rol: "CLIENTE" },
      storedName: "Eva",
      expect: { nombre: "Eva", glow: "glow-green", rolLabel: "Cliente" },
    },
    {
      name: "no name anywhere gives Usuario",
      estado: { conectado: true, codigo: "K9PQ", virtual_ip: "10.99.0.4", rol: "CLIENTE", nombre: "" },
      storedName: undefined,
      expect: { nombre: "Usuario", glow: "glow-green", rolLabel: "Cliente" },
    },
    {
      name: "another role counts as a client",
      estado: { conectado: true, codigo: "K9PQ", virtual_ip: "10.99.0.4", rol: "OBSERVADOR", nombre: "Ana" },
      storedName: undefined,
      expect: { nombre: "Ana", glow: "glow-green", rolLabel: "Cliente" },
    },
  ];
  for (const r of restores) {
    test(`restores a live session: ${r.name}`, async () => {
      const page = await session.open({ responses: { ObtenerEstadoSesion: { value: r.estado } }, storedName: r.storedName });
      assert.equal(await activeView(page), "view-conectado");
      assert.equal(await activeGlow(page), r.expect.glow);
      assert.deepEqual(await status(page), { dot: "dot dot--on", label: "Conectado" });
      assert.equal(await textContent(page, "#session-rol-label"), r.expect.rolLabel);
      assert.equal(await textContent(page, "#session-codigo"), r.estado.codigo);
      assert.equal(await textContent(page, "#codigo-big"), r.estado.codigo);
      assert.equal(await textContent(page, "#val-codigo"), r.estado.codigo);
      assert.equal(await textContent(page, "#val-virtual-ip"), r.estado.virtual_ip);
      assert.equal(await page.inputValue("#input-nombre"), r.storedName ?? "");
      assert.deepEqual(await ownRow(page), [{
        pubkey: PUBKEY, nombre: r.expect.nombre, virtual_ip: r.estado.virtual_ip, endpoint: "", rol: r.estado.rol, es_yo: true,
      }]);
      assert.equal(await textContent(page, ".peer-name"), r.expect.nombre);
    });
  }

  // A failed ObtenerInfo is said in the connection panel, and the session state is still asked for.
  const failures = [
    {
      name: "ObtenerInfo fails",
      responses: { ObtenerInfo: { error: "sin puente" } },
      methods: ["ObtenerInfo", "ObtenerEstadoSesion"],
      localIP: "—",
      panelError: "No se pudieron obtener los datos de tu conexión. Reinicia la aplicación si el problema continúa.",
    },
    {
      name: "ObtenerEstadoSesion fails",
      responses: { ObtenerEstadoSesion: { error: "sin puente" } },
      methods: ["ObtenerInfo", "ObtenerEstadoSesion"],
      localIP: INFO.local_ip,
      panelError: null,
    },
  ];
  for (const f of failures) {
    test(`start-up call failure: ${f.name}`, async () => {
      const page = await session.open({ responses: f.responses });
      assert.deepEqual((await calls(page)).map((c) => c.method), f.methods);
      assert.equal(await activeView(page), "view-inicio");
      assert.deepEqual(await status(page), { dot: "dot dot--off", label: "Sin conexión" });
      assert.equal(await textContent(page, "#panel-local-ip"), f.localIP);
      const errors = await page.evaluate(() => window.__stub.consoleErrors);
      assert.deepEqual(errors, ["Error en init: sin puente"]);
      assert.equal((await modalState(page)).open, false);
      if (f.panelError === null) {
        assert.equal(await isHidden(page, "#panel-conn-error"), true);
      } else {
        assert.equal(await isHidden(page, "#panel-conn-error"), false);
        assert.equal(await textContent(page, "#panel-conn-error"), f.panelError);
      }
    });
  }

  test("the start view works while ObtenerInfo is still waiting", async () => {
    const page = await session.open({ responses: { ObtenerInfo: { hold: true } }, ready: false });
    await page.fill("#input-nombre", "Ana");
    await page.click("#btn-crear");
    await eventually(async () => assert.equal((await calls(page, "CrearMundo")).length, 1));
    await page.evaluate(() => window.__stub.settle("ObtenerInfo", { value: { pubkey: "P" } }));
    await waitSubscribed(page);
    assert.equal(await activeView(page), "view-conectado");
  });

  test("a flow begun while start-up waits is kept: the join view stays, its code field focused", async () => {
    const page = await session.open({ responses: { ObtenerInfo: { hold: true } }, ready: false });
    await page.fill("#input-nombre", "Ana");
    await page.click("#btn-unirse-open");
    await page.locator("#view-unirse.active").waitFor();
    await page.evaluate((info) => window.__stub.settle("ObtenerInfo", { value: info }), INFO);
    await waitSubscribed(page);
    assert.equal(await activeView(page), "view-unirse");
    assert.equal(await page.evaluate(() => document.activeElement.id), "input-codigo");
    assert.equal(await textContent(page, "#panel-local-ip"), INFO.local_ip);
  });

  test("a snapshot sent before the session state arrives is kept when the session is restored", async () => {
    const estado = { conectado: true, codigo: "K9PQ", virtual_ip: "10.99.0.1", rol: "HOST", nombre: "Ana" };
    const page = await session.open({ responses: { ObtenerEstadoSesion: { hold: true } }, ready: false });
    await page.waitForFunction(() => window.__stub.calls.some((c) => c.method === "ObtenerEstadoSesion"));
    await page.evaluate(() => window.__stub.emit("sala:actualizada", { codigo: "K9PQ", miembros: [
      { pubkey: "P1", nombre: "Ana", virtual_ip: "10.99.0.1", endpoint: "", rol: "HOST", es_yo: true },
      { pubkey: "P2", nombre: "Bruno", virtual_ip: "10.99.0.2", endpoint: "", rol: "CLIENTE", es_yo: false }] }));
    await page.evaluate((value) => window.__stub.settle("ObtenerEstadoSesion", { value }), estado);
    await page.locator("#view-conectado.active").waitFor();
    assert.deepEqual(await page.evaluate(() => pageState.miembros.map((m) => m.nombre)), ["Ana", "Bruno"]);
  });

  test("a stored name fills the name input", async () => {
    const page = await session.open({ storedName: "Nerea" });
    assert.equal(await page.inputValue("#input-nombre"), "Nerea");
  });
});

describe("the server chosen in an earlier run", () => {
  const live = { conectado: true, codigo: "K9PQ", virtual_ip: "10.99.0.1", rol: "HOST", nombre: "Ana" };
  const cases = [
    { name: "another server is chosen again", storedServer: SERVERS.us, switched: [[SERVERS.us]], shown: "EE.UU." },
    { name: "the current one is left as it is", storedServer: SERVERS.es, switched: [], shown: "España" },
    { name: "a server no longer in the settings is ignored", storedServer: "viejo.example.test", switched: [],
      shown: "España" },
    { name: "a live session keeps its server", storedServer: SERVERS.us, estado: live, switched: [], shown: "España" },
    { name: "a refused switch leaves the selector and says so in the console", storedServer: SERVERS.us,
      refuse: "Servidor no válido", switched: [[SERVERS.us]], shown: "España",
      console: ["No se pudo volver al servidor elegido: Ese servidor no está en la configuración de este programa. " +
        "Elige otro de la lista o revisa orvik-gui.conf."] },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const responses = {};
      if (c.estado) responses.ObtenerEstadoSesion = { value: c.estado };
      if (c.refuse) responses.CambiarServidor = { value: { ok: false, error: c.refuse } };
      const page = await session.open({ storedServer: c.storedServer, responses });
      await eventually(async () => assert.deepEqual((await calls(page, "CambiarServidor")).map((x) => x.args), c.switched));
      await eventually(async () => assert.equal(await textContent(page, "#server-name"), c.shown));
      assert.equal((await modalState(page)).open, false);
      assert.deepEqual(await page.evaluate(() => window.__stub.consoleErrors), c.console ?? []);
    });
  }
});

describe("name rule", () => {
  const buttons = [
    { button: "#btn-crear", method: "CrearMundo" },
    { button: "#btn-unirse-open", method: null },
  ];
  const names = [
    { typed: "  Ana María ", accepted: "Ana María" },
    { typed: "Luis", accepted: "Luis" },
    { typed: "   ", accepted: null },
    { typed: "", accepted: null },
  ];
  for (const b of buttons) {
    for (const n of names) {
      test(`${b.button} with ${JSON.stringify(n.typed)}`, async () => {
        const page = await session.open({ storedName: "Previo" });
        await page.fill("#input-nombre", n.typed);
        await page.click(b.button);
        if (n.accepted === null) {
          await waitModal(page, "Por favor, introduce un nombre para identificarte en la sala.");
          assert.equal(await page.evaluate(() => document.activeElement.id), "btn-modal-ok");
          await page.click("#btn-modal-ok");
          await eventually(async () =>
            assert.equal(await page.evaluate(() => document.activeElement.id), "input-nombre"));
          assert.equal(await activeView(page), "view-inicio");
          assert.equal(await page.evaluate(() => localStorage.getItem("quintarel_nombre")), "Previo");
          assert.equal((await calls(page)).length, 2);
          return;
        }
        if (b.method) {
          await eventually(async () =>
            assert.deepEqual((await calls(page, b.method)).map((c) => c.args), [[n.accepted]]));
        } else {
          await page.locator("#view-unirse.active").waitFor();
        }
        assert.equal(await page.evaluate(() => localStorage.getItem("quintarel_nombre")), n.accepted);
      });
    }
  }

  // Enter in the name field presses the first card, as a form's default button.
  test("Enter in the name field creates a room", async () => {
    const page = await session.open();
    await page.fill("#input-nombre", " Ana ");
    await page.press("#input-nombre", "Enter");
    await page.locator("#view-conectado.active").waitFor();
    assert.deepEqual((await calls(page, "CrearMundo")).map((c) => c.args), [["Ana"]]);
  });

  test("Enter in an empty name field asks for a name, and Enter again puts the focus back", async () => {
    const page = await session.open();
    await page.fill("#input-nombre", "");
    await page.press("#input-nombre", "Enter");
    await waitModal(page, "Por favor, introduce un nombre para identificarte en la sala.");
    await page.keyboard.press("Enter");
    await eventually(async () =>
      assert.equal(await page.evaluate(() => document.activeElement.id), "input-nombre"));
    assert.equal((await modalState(page)).open, false);
    assert.equal((await calls(page, "CrearMundo")).length, 0);
  });
});
