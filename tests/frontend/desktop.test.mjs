// The page and the desktop: the question before the window closes while hosting, notifications of
// who joined, left or was expelled while the window is in the background, and the tray icon.

import { describe, test } from "node:test";
import assert from "node:assert/strict";
import {
  useBrowser, calls, activeView, textContent, waitModal, modalState, eventually, createRoom, joinRoom, emit,
  PUBKEY, assertNoPageErrors,
} from "./harness.mjs";

const session = useBrowser();

const own = { pubkey: PUBKEY, nombre: "Ana", virtual_ip: "10.99.0.1", endpoint: "", rol: "HOST", es_yo: true };
const guest = (key, nombre, ip) => ({ pubkey: key, nombre, virtual_ip: ip, endpoint: "", rol: "CLIENTE",
  es_yo: false });
const snapshot = (...guests) => ({ codigo: "AB12", miembros: [own, ...guests] });
const askCalls = async (page) => (await calls(page, "PreguntarAlCerrar")).map((c) => c.args);

describe("closing the window", () => {
  test("a host's window asks first; a client's and the start view's do not", async () => {
    const page = await session.open();
    assert.deepEqual(await askCalls(page), []);
    await createRoom(page, "Ana");
    await eventually(async () => assert.deepEqual(await askCalls(page), [[true]]));
    // Snapshots do not repeat it.
    await emit(page, "sala:actualizada", snapshot(guest("g1", "Caro", "10.99.0.2")));
    await page.click("#btn-desconectar");
    await waitModal(page);
    await page.keyboard.press("Enter");
    await page.locator("#view-inicio.active").waitFor();
    assert.deepEqual(await askCalls(page), [[true], [false]]);

    await joinRoom(page, "ZX90", "Luis");
    await page.locator("#view-conectado.active").waitFor();
    assert.deepEqual(await askCalls(page), [[true], [false]]);
    assertNoPageErrors(page);
  });

  const answers = [
    { key: "Enter", closes: true },
    { key: "Escape", closes: false },
  ];
  for (const a of answers) {
    test(`the host's question counts who would go; ${a.key} ${a.closes ? "closes" : "keeps"} the window`,
      async () => {
        const page = await session.open();
        await createRoom(page, "Ana");
        await emit(page, "sala:actualizada",
          snapshot(guest("g1", "Caro", "10.99.0.2"), guest("g2", "Beto", "10.99.0.3")));
        await emit(page, "ventana:cerrar", {});
        await waitModal(page, "Si cierras Quintarel, la sala se cerrará para todos: 2 jugadores más saldrán de ella. " +
          "¿Seguro que quieres salir?");
        assert.deepEqual([await textContent(page, "#btn-modal-ok"), await textContent(page, "#btn-modal-cancel")],
          ["Cerrar la sala y salir", "Cancelar"]);
        await page.keyboard.press(a.key);
        assert.equal((await modalState(page)).open, false);
        if (a.closes) {
          await eventually(async () => assert.equal((await calls(page, "CerrarVentana")).length, 1));
          assert.deepEqual(await askCalls(page), [[true]]);
        } else {
          // The window is told to ask again at the next close.
          await eventually(async () => assert.deepEqual(await askCalls(page), [[true], [true]]));
          assert.equal((await calls(page, "CerrarVentana")).length, 0);
          assert.equal(await activeView(page), "view-conectado");
        }
        assert.equal((await calls(page, "Desconectar")).length, 0);
        assertNoPageErrors(page);
      });
  }
});

describe("notifications", () => {
  const notices = async (page) => (await calls(page, "Notificar")).map((c) => c.args);

  test("joins, leaves and expulsions are told while the window is in the background", async () => {
    const page = await session.open();
    await createRoom(page, "Ana");
    // The first list of a session is no news, even in the background.
    await page.evaluate(() => { document.hasFocus = () => false; });
    await emit(page, "sala:actualizada", snapshot(guest("g1", "Caro", "10.99.0.2")));
    await emit(page, "sala:actualizada",
      snapshot(guest("g1", "Caro", "10.99.0.2"), guest("g2", "Beto <b>", "10.99.0.3"), guest("g3", "Dani", "10.99.0.4")));
    await page.evaluate(() => expel("g3"));
    await emit(page, "sala:actualizada", snapshot(guest("g2", "Beto <b>", "10.99.0.3")));
    await eventually(async () => assert.deepEqual(await notices(page), [
      ["Quintarel", "Beto <b> se ha unido a la sala AB12."],
      ["Quintarel", "Dani se ha unido a la sala AB12."],
      ["Quintarel", "Caro ha salido de la sala AB12."],
      ["Quintarel", "Dani ha sido expulsado de la sala AB12."],
    ]));
    assertNoPageErrors(page);
  });

  test("nothing is told while the window has the focus; a closed room is told in the background", async () => {
    const page = await session.open();
    await joinRoom(page, "ZX90", "Luis");
    await page.locator("#view-conectado.active").waitFor();
    await emit(page, "sala:actualizada", snapshot());
    await emit(page, "sala:actualizada", snapshot(guest("g1", "Caro", "10.99.0.2")));
    assert.deepEqual(await notices(page), []);
    await page.evaluate(() => { document.hasFocus = () => false; });
    await emit(page, "sala:cerrada", { motivo: "Sala cerrada." });
    await eventually(async () => assert.equal((await notices(page)).length, 1));
  });
});

describe("tray icon", () => {
  const trayCalls = async (page) => (await calls(page, "MostrarBandeja")).map((c) => c.args);

  test("shown with the room's code while in a session, taken away after it", async () => {
    const page = await session.open();
    await createRoom(page, "Ana");
    await eventually(async () => assert.deepEqual(await trayCalls(page), [["AB12"]]));
    await emit(page, "sala:actualizada", snapshot(guest("g1", "Caro", "10.99.0.2")));
    await emit(page, "sala:cerrada", { motivo: "Sala cerrada." });
    await eventually(async () => assert.deepEqual(await trayCalls(page), [["AB12"], [""]]));
  });

  test("its Desconectar asks as the page's button does, and leaves on Enter", async () => {
    const page = await session.open();
    await createRoom(page, "Ana");
    await emit(page, "bandeja:desconectar", {});
    await waitModal(page, "Si te desconectas, la sala se cerrará para todos. ¿Seguro que quieres desconectarte?");
    // A second pick while the question is open asks nothing more.
    await emit(page, "bandeja:desconectar", {});
    await page.keyboard.press("Enter");
    await page.locator("#view-inicio.active").waitFor();
    assert.equal((await calls(page, "Desconectar")).length, 1);
    assertNoPageErrors(page);
  });
});
