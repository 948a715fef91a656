// The page on the shell's real bridge (gui/shell/bridge.js), filled in as a shell fills it in, with a
// stub channel in place of the web view's: it records what is posted and answers like the shell, in a
// later task, through the bridge's settle; events go in through the bridge's emit.

import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { useBrowser, activeView, textContent, waitModal, assertNoPageErrors, INFO, SERVERS } from "./harness.mjs";

const session = useBrowser();

const here = dirname(fileURLToPath(import.meta.url));
const template = readFileSync(resolve(here, "../../gui/shell/bridge.js"), "utf8");
const METHODS = ["ObtenerInfo", "ObtenerEstadoSesion", "CambiarServidor", "CrearMundo", "UnirseAMundo",
  "Desconectar", "ExpulsarCliente"];

// `answers` maps a method to {value} or {error}; other methods get {ok: true}.
function bridgeWithStubChannel(answers) {
  const channel = `(bridge) => {
    const answers = ${JSON.stringify(answers)};
    window.__channel = { posted: [], emit: bridge.emit };
    return {
      postMessage(text) {
        const call = JSON.parse(text);
        window.__channel.posted.push(call);
        const answer = answers[call.method] || { value: { ok: true } };
        const ok = !("error" in answer);
        setTimeout(() => bridge.settle(call.id, ok, ok ? answer.value : answer.error));
      },
    };
  }`;
  return template.replace("@CHANNEL@", () => channel)
    .replace("@METHODS@", () => JSON.stringify(METHODS))
    .replace("@SERVERS@", () => JSON.stringify(SERVERS));
}

describe("the shell's bridge", () => {
  test("carries the page's calls out by id, settles them, and hands events to its handlers", async () => {
    const estado = { conectado: true, codigo: "K9PQ", virtual_ip: "10.99.0.4", rol: "CLIENTE", nombre: "Ana" };
    const page = await session.openWith(bridgeWithStubChannel({
      ObtenerInfo: { value: INFO },
      ObtenerEstadoSesion: { value: estado },
    }));
    await page.locator("#view-conectado.active").waitFor();
    assert.deepEqual(await page.evaluate(() => window.__channel.posted), [
      { id: 1, method: "ObtenerInfo", args: [] },
      { id: 2, method: "ObtenerEstadoSesion", args: [] },
    ]);
    assert.equal(await textContent(page, "#panel-local-ip"), INFO.local_ip);
    assert.deepEqual(await page.evaluate(() => window.QUINTAREL_SERVERS), SERVERS);

    await page.evaluate(() => window.__channel.emit("sala:cerrada", { motivo: "Has sido expulsado de la sala." }));
    assert.equal(await activeView(page), "view-inicio");
    await waitModal(page, "Has sido expulsado de la sala.");
    assertNoPageErrors(page);
  });
});
