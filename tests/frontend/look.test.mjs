// The page's look: screenshots of the start and connected views (kept in the artifacts folder),
// the design tokens, the side panels' width rule and the page-wide interaction rules.

import { describe, test } from "node:test";
import assert from "node:assert/strict";
import {
  useBrowser, artifactPath, createRoom, assertNoPageErrors, PUBKEY,
} from "./harness.mjs";

const session = useBrowser();

describe("look", () => {
  test("start view screenshot", async () => {
    const page = await session.open({ storedName: "Ana", motion: "no-preference" });
    await page.locator("#view-inicio.active").waitFor();
    // Let the entrance animations of the views and panels finish before the picture.
    await page.waitForTimeout(900);
    await page.screenshot({ path: artifactPath("frontend-start.png") });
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
    await page.waitForTimeout(1500);
    await page.screenshot({ path: artifactPath("frontend-connected.png") });
    assertNoPageErrors(page);
  });
});
