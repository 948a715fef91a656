// The page's look: screenshots of the start and connected views (kept in the artifacts folder),
// the design tokens, the side panels' width rule and the page-wide interaction rules.

import { describe, test } from "node:test";
import assert from "node:assert/strict";
import {
  useBrowser, artifactPath, createRoom, assertNoPageErrors, PUBKEY,
} from "./harness.mjs";

const session = useBrowser();

// Waits for every finite animation (view, panel and dialog entrances, glow cross-fades) to end.
async function settled(page) {
  await page.evaluate(() => Promise.all(document.getAnimations()
    .filter((a) => a.effect.getComputedTiming().iterations !== Infinity)
    .map((a) => a.finished)));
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
    await createRoom(page, "Ana");
    await page.evaluate((own) => window.__stub.emit("sala:actualizada", {
      codigo: "AB12",
      miembros: [
        { pubkey: own, nombre: "Ana", virtual_ip: "10.99.0.1", endpoint: "203.0.113.7:51820", rol: "HOST", es_yo: true },
        { pubkey: "B".repeat(43) + "=", nombre: "Luis", virtual_ip: "10.99.0.2", endpoint: "203.0.113.7:51820", rol: "CLIENTE", es_yo: false },
        { pubkey: "C".repeat(43) + "=", nombre: "Marta <3", virtual_ip: "10.99.0.3", endpoint: "203.0.113.7:51820", rol: "CLIENTE", es_yo: false },
      ],
    }), PUBKEY);
    await page.locator(".btn-expulsar").first().waitFor();
    await settled(page);
    await page.screenshot({ path: artifactPath("frontend-connected.png") });
    assert.deepEqual(await layout(page), { tips: 240, conn: 240, appFits: true, order: true, pageScrolls: false });
    assertNoPageErrors(page);
  });
});
