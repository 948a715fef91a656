// Views, glow themes, status indicator, info bar and the modal dialog's request rules.

import { describe, test } from "node:test";
import assert from "node:assert/strict";
import {
  useBrowser, activeView, activeGlow, status, modalState, waitModal, textContent, isHidden,
  assertNoPageErrors,
} from "./harness.mjs";

const session = useBrowser();

describe("load state", () => {
  test("elements start as the page opens them", async () => {
    const page = await session.open();
    assert.equal(await page.title(), "Quintarel");
    assert.equal(await page.evaluate(() => document.documentElement.lang), "es");
    assert.equal(await activeView(page), "view-inicio");
    assert.equal(await activeGlow(page), "glow-blue");
    assert.deepEqual(await status(page), { dot: "dot dot--off", label: "Sin conexión" });
    assert.deepEqual(await modalState(page), { open: false, msg: "", cancel: false });
    assert.equal(await isHidden(page, "#error-msg"), true);
    assert.equal(await isHidden(page, "#server-dropdown"), true);
    assert.equal(await textContent(page, "#val-virtual-ip"), "—");
    assert.equal(await textContent(page, "#val-codigo"), "—");
    assert.equal(await textContent(page, "#peers-label"), "Usuarios conectados");
    assert.equal(await textContent(page, "#peers-list"), "Esperando usuarios...");
    assert.equal(await textContent(page, "#loading-msg"), "Conectando...");
    const inputs = await page.evaluate(() => ["input-nombre", "input-codigo"].map((id) => {
      const el = document.getElementById(id);
      return [el.maxLength, el.placeholder, el.getAttribute("autocomplete"), el.spellcheck];
    }));
    assert.deepEqual(inputs, [
      [15, "¿Cómo te vas a llamar en la sala?", "off", false],
      [4, "XXXX", "off", false],
    ]);
    assertNoPageErrors(page);
  });
});

describe("views and glow", () => {
  // Each case starts from the purple glow to see whether the view change touches it.
  const cases = [
    { key: "inicio", view: "view-inicio", glow: "glow-blue" },
    { key: "unirse", view: "view-unirse", glow: "glow-blue" },
    { key: "conectado", view: "view-conectado", glow: "glow-purple" },
    { key: "loading", view: "view-loading", glow: "glow-purple" },
  ];
  for (const c of cases) {
    test(`showView ${c.key}`, async () => {
      const page = await session.open();
      await page.evaluate((key) => { setGlow("purple"); showView(key); }, c.key);
      assert.equal(await activeView(page), c.view);
      assert.equal(await activeGlow(page), c.glow);
      const displayed = await page.evaluate(() =>
        [...document.querySelectorAll(".view")].filter((v) => getComputedStyle(v).display !== "none").length);
      assert.equal(displayed, 1);
    });
  }

  test("setGlow leaves exactly one layer active", async () => {
    const page = await session.open();
    for (const colour of ["green", "purple", "blue"]) {
      await page.evaluate((c) => setGlow(c), colour);
      assert.equal(await activeGlow(page), `glow-${colour}`);
    }
  });

  test("showLoading sets the message, the view and the busy indicator, not the glow", async () => {
    const page = await session.open();
    await page.evaluate(() => { setGlow("green"); showLoading("Desconectando..."); });
    assert.equal(await activeView(page), "view-loading");
    assert.equal(await textContent(page, "#loading-msg"), "Desconectando...");
    assert.deepEqual(await status(page), { dot: "dot dot--busy", label: "Conectando..." });
    assert.equal(await activeGlow(page), "glow-green");
  });
});

describe("status indicator", () => {
  const cases = [
    { state: "on", dot: "dot dot--on", label: "Conectado" },
    { state: "busy", dot: "dot dot--busy", label: "Conectando..." },
    { state: "leaving", dot: "dot dot--busy", label: "Desconectando..." },
    { state: "reconnecting", dot: "dot dot--busy", label: "Reconectando…" },
    { state: "off", dot: "dot dot--off", label: "Sin conexión" },
  ];
  for (const c of cases) {
    test(`state ${c.state}`, async () => {
      const page = await session.open();
      // A stray class must go: the state replaces all classes of the dot.
      await page.evaluate((s) => {
        document.getElementById("status-dot").classList.add("stray");
        setStatus(s);
      }, c.state);
      assert.deepEqual(await status(page), { dot: c.dot, label: c.label });
    });
  }
});

describe("info bar", () => {
  const cases = [
    { virtualIP: "", codigo: "", shown: ["—", "—"] },
    { virtualIP: "10.99.0.7", codigo: "", shown: ["10.99.0.7", "—"] },
    { virtualIP: "10.99.0.7", codigo: "Q7ZK", shown: ["10.99.0.7", "Q7ZK"] },
  ];
  for (const c of cases) {
    test(`updateInfoBar ${JSON.stringify(c.shown)}`, async () => {
      const page = await session.open();
      await page.evaluate(({ virtualIP, codigo }) => {
        pageState.virtualIP = virtualIP;
        pageState.codigo = codigo;
        updateInfoBar();
      }, c);
      assert.deepEqual([await textContent(page, "#val-virtual-ip"), await textContent(page, "#val-codigo")], c.shown);
    });
  }
});

describe("modal dialog", () => {
  test("a message shows markup literally and never shows Cancelar", async () => {
    const page = await session.open();
    const markup = '<b id="bold">negrita</b> & "comillas"';
    await page.evaluate((m) => { window.done = false; showAlert(m).then(() => { window.done = true; }); }, markup);
    const m = await waitModal(page, markup);
    assert.equal(m.cancel, false);
    assert.equal(await page.locator("#bold").count(), 0);
    assert.equal(await page.isVisible("#btn-modal-cancel"), false);
    await page.click("#btn-modal-ok");
    assert.equal(await page.evaluate(() => window.done), true);
    assert.equal((await modalState(page)).open, false);
  });

  const answers = [
    { button: "#btn-modal-ok", answer: true },
    { button: "#btn-modal-cancel", answer: false },
  ];
  for (const a of answers) {
    test(`a question answered with ${a.button} yields ${a.answer}`, async () => {
      const page = await session.open();
      await page.evaluate(() => { window.answer = null; showConfirm("¿Seguro?").then((v) => { window.answer = v; }); });
      const m = await waitModal(page, "¿Seguro?");
      assert.equal(m.cancel, true);
      await page.click(a.button);
      assert.equal(await page.evaluate(() => window.answer), a.answer);
      assert.equal((await modalState(page)).open, false);
    });
  }

  test("a message replacing an open question completes both on Aceptar, the question with true", async () => {
    const page = await session.open();
    await page.evaluate(() => {
      window.answer = null;
      window.alertDone = false;
      showConfirm("¿Seguro?").then((v) => { window.answer = v; });
      showAlert("Aviso").then(() => { window.alertDone = true; });
    });
    const m = await waitModal(page, "Aviso");
    assert.equal(m.cancel, false);
    await page.click("#btn-modal-ok");
    assert.deepEqual(await page.evaluate(() => [window.answer, window.alertDone]), [true, true]);
  });

  test("handlers of answered requests are gone", async () => {
    const page = await session.open();
    await page.evaluate(() => {
      window.count = 0;
      showAlert("uno").then(() => { window.count += 1; });
    });
    await page.click("#btn-modal-ok");
    await page.evaluate(() => { showConfirm("dos").then(() => { window.count += 10; }); });
    await page.click("#btn-modal-cancel");
    await page.evaluate(() => { showAlert("tres"); });
    await page.click("#btn-modal-ok");
    assert.equal(await page.evaluate(() => window.count), 11);
  });

  test("the dialog takes the focus on Aceptar and gives it back when it closes", async () => {
    const page = await session.open();
    await page.focus("#btn-crear");
    await page.evaluate(() => { showAlert("Aviso"); });
    await waitModal(page, "Aviso");
    assert.equal(await page.evaluate(() => document.activeElement.id), "btn-modal-ok");
    await page.click("#btn-modal-ok");
    assert.equal(await page.evaluate(() => document.activeElement.id), "btn-crear");
  });

  test("a question's own labels last for that question only", async () => {
    const page = await session.open();
    const labels = () => page.evaluate(() => ["btn-modal-ok", "btn-modal-cancel"].map((id) =>
      document.getElementById(id).textContent));
    await page.evaluate(() => { showConfirm("¿Otra vez?", { ok: "Reintentar", cancel: "Cerrar" }); });
    assert.deepEqual(await labels(), ["Reintentar", "Cerrar"]);
    await page.click("#btn-modal-cancel");
    await page.evaluate(() => { showConfirm("¿Seguro?"); });
    assert.deepEqual(await labels(), ["Aceptar", "Cancelar"]);
  });

  // Enter presses the focused button ("Aceptar" when the dialog opens), Escape cancels, Tab moves
  // between the two buttons only; a press on the overlay does nothing.
  const keys = [
    { name: "Enter", act: (page) => page.keyboard.press("Enter"), open: false, answer: true },
    { name: "Escape", act: (page) => page.keyboard.press("Escape"), open: false, answer: false },
    { name: "Tab, then Enter", act: async (page) => { await page.keyboard.press("Tab"); await page.keyboard.press("Enter"); },
      open: false, answer: false },
    { name: "Tab twice, then Enter", act: async (page) => {
      await page.keyboard.press("Tab");
      await page.keyboard.press("Tab");
      await page.keyboard.press("Enter");
    }, open: false, answer: true },
    { name: "Space", act: (page) => page.keyboard.press(" "), open: false, answer: true },
    { name: "a press on the overlay", act: (page) => page.mouse.click(10, 10), open: true, answer: null },
  ];
  for (const k of keys) {
    test(`a question and ${k.name}`, async () => {
      const page = await session.open();
      await page.evaluate(() => { window.answer = null; showConfirm("¿Seguro?").then((v) => { window.answer = v; }); });
      await waitModal(page, "¿Seguro?");
      await k.act(page);
      assert.equal((await modalState(page)).open, k.open);
      assert.equal(await page.evaluate(() => window.answer), k.answer);
    });
  }

  for (const key of ["Enter", "Escape"]) {
    test(`a message closes with ${key}`, async () => {
      const page = await session.open();
      await page.evaluate(() => { window.done = false; showAlert("Aviso").then(() => { window.done = true; }); });
      await waitModal(page, "Aviso");
      await page.keyboard.press(key);
      assert.deepEqual([(await modalState(page)).open, await page.evaluate(() => window.done)], [false, true]);
    });
  }

  test("keys do not reach a focused control behind the dialog", async () => {
    const page = await session.open();
    await page.locator("#view-inicio.active").waitFor();
    await page.fill("#input-nombre", "Ana");
    await page.focus("#btn-crear");
    await page.evaluate(() => { showConfirm("¿Seguro?"); });
    await waitModal(page, "¿Seguro?");
    await page.keyboard.press("Tab");
    await page.keyboard.press("Enter");
    assert.equal((await modalState(page)).open, false);
    assert.deepEqual(await page.evaluate(() => window.__stub.calls.map((c) => c.method)),
      ["ObtenerInfo", "ObtenerEstadoSesion"]);
  });

  test("a held Enter answers once", async () => {
    const page = await session.open();
    await page.evaluate(() => {
      window.count = 0;
      showAlert("uno").then(() => { window.count += 1; showAlert("dos").then(() => { window.count += 10; }); });
    });
    await waitModal(page, "uno");
    await page.keyboard.down("Enter");
    await page.keyboard.down("Enter");
    await page.keyboard.up("Enter");
    await waitModal(page, "dos");
    assert.equal(await page.evaluate(() => window.count), 1);
  });
});

describe("page-wide rules", () => {
  test("context menu, selection, dragging and scrolling are off", async () => {
    const page = await session.open();
    const r = await page.evaluate(() => {
      const menu = new MouseEvent("contextmenu", { bubbles: true, cancelable: true });
      document.querySelector("h1").dispatchEvent(menu);
      const drag = new Event("dragstart", { bubbles: true, cancelable: true });
      document.querySelector(".logo-icon").dispatchEvent(drag);
      return {
        menuCancelled: menu.defaultPrevented,
        dragCancelled: drag.defaultPrevented,
        bodySelect: getComputedStyle(document.body).userSelect,
        inputSelect: getComputedStyle(document.getElementById("input-nombre")).userSelect,
        overflow: getComputedStyle(document.body).overflow,
      };
    });
    assert.deepEqual(r, {
      menuCancelled: true, dragCancelled: true, bodySelect: "none", inputSelect: "text", overflow: "hidden",
    });
  });

  // Narrower windows drop the tips; the connection panel, with the server selector, always stays.
  const widths = [
    { width: 1500, tips: true },
    { width: 1240, tips: true },
    { width: 1239, tips: false },
    { width: 1024, tips: false },
  ];
  for (const w of widths) {
    test(`side panels at ${w.width} px: tips ${w.tips ? "shown" : "hidden"}, connection shown`, async () => {
      const page = await session.open({ viewport: { width: w.width, height: 725 } });
      assert.equal(await page.isVisible("#panel-tips"), w.tips);
      assert.equal(await page.isVisible("#panel-conn"), true);
      assert.equal(await page.isVisible("#btn-server-select"), true);
    });
  }

  test("design tokens are defined on the root", async () => {
    const page = await session.open();
    const tokens = await page.evaluate(() => {
      const s = getComputedStyle(document.documentElement);
      return ["--surface", "--border", "--danger", "--dot-on", "--radius-lg"].map((t) => s.getPropertyValue(t).trim());
    });
    assert.deepEqual(tokens, ["rgba(20, 22, 28, .55)", "rgba(255, 255, 255, .1)", "#ff4757", "#2ed573", "16px"]);
  });
});
