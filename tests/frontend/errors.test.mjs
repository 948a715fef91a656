// Failures in words: what the page shows for each failure of a create, a join, a server change and an
// expel (the cause and the next step), and the buttons that act on it ("Reintentar", the search on
// the other server).

import { describe, test } from "node:test";
import assert from "node:assert/strict";
import {
  useBrowser, calls, activeView, status, textContent, waitModal, modalState, eventually, createRoom, joinRoom,
  emit, isHidden, SERVERS, PUBKEY,
} from "./harness.mjs";

const session = useBrowser();

const LINUX = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15";
const WINDOWS = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) " +
  "Chrome/126.0.0.0 Safari/537.36 Edg/126.0.0.0";

const RETRY_STEP = "Pulsa «Reintentar»; si vuelve a pasar, cierra Quintarel y ábrelo de nuevo.";
const START_ON_LINUX = "Para iniciarlo, ejecuta «sudo systemctl start Quintarel_Network_Service» en una terminal; " +
  "si no existe, reinstala Quintarel.";
const START_ON_WINDOWS = "Para iniciarlo, abre Servicios (services.msc), busca «Quintarel_Network_Service» y pulsa " +
  "Iniciar; si no aparece, reinstala Quintarel.";
const SERVICE_DOWN = "El servicio de red de Quintarel no está en marcha en este equipo.";
const NO_SERVER = "No se pudo contactar con el servidor. Comprueba tu conexión a Internet e inténtalo de nuevo.";
const TOKEN_UNREADABLE = "Este usuario no puede leer la clave del servicio de red de Quintarel.";
const TUNNEL_FAILED = "No se pudo abrir el túnel en este equipo. Comprueba que el servicio Quintarel está en marcha e " +
  "inténtalo de nuevo.";
// What the session client says when the daemon named why the tunnel did not open.
const DRIVER_MISSING = "El servicio Quintarel está en marcha, pero falta el archivo del controlador del túnel " +
  "(wintun.dll) en la carpeta de instalación de Quintarel. Reinstala Quintarel para reponerlo y vuelve a intentarlo.";

const refused = (error) => ({ value: { ok: false, error } });

describe("create failures", () => {
  const cases = [
    { name: "no service, on Linux", response: refused("El motor Quintarel no responde."), userAgent: LINUX,
      shown: `${SERVICE_DOWN} ${START_ON_LINUX} Después, pulsa «Reintentar».`, retry: true },
    { name: "no service, on Windows", response: refused("El motor Quintarel no responde."), userAgent: WINDOWS,
      shown: `${SERVICE_DOWN} ${START_ON_WINDOWS} Después, pulsa «Reintentar».`, retry: true },
    { name: "the token unreadable, on Linux", response: refused(TOKEN_UNREADABLE), userAgent: LINUX,
      shown: "Este usuario no tiene permiso para usar el servicio de red de Quintarel. Pide a quien administra este " +
        "equipo que te añada al grupo quintarel («sudo adduser <tu usuario> quintarel») y vuelve a iniciar sesión.",
      retry: false },
    { name: "the token unreadable, on Windows", response: refused(TOKEN_UNREADABLE), userAgent: WINDOWS,
      shown: "Este usuario no tiene permiso para usar el servicio de red de Quintarel. Cierra Quintarel y ábrelo de " +
        "nuevo; si sigue igual, reinstala Quintarel.", retry: false },
    { name: "the tunnel did not open", response: refused(TUNNEL_FAILED), userAgent: LINUX,
      shown: "No se pudo abrir el túnel en este equipo: el servicio de red de Quintarel no respondió a tiempo o no " +
        `está en marcha. ${START_ON_LINUX} Después, pulsa «Reintentar».`, retry: true },
    { name: "the tunnel driver file is missing, told as the session client says it",
      response: refused(DRIVER_MISSING), userAgent: WINDOWS, shown: DRIVER_MISSING, retry: true },
    { name: "no server", response: refused(NO_SERVER), shown: NO_SERVER, retry: true },
    { name: "the service is full",
      response: refused("Servidor devolvió error 503: Demasiadas salas activas; inténtalo más tarde"),
      shown: "El servidor rechazó la petición (error 503): Demasiadas salas activas; inténtalo más tarde. " +
        "Espera un poco y pulsa «Reintentar».", retry: true },
    { name: "a wrong access key", response: refused("Servidor devolvió error 401: API key inválida"),
      shown: "El servidor rechazó la petición (error 401): API key inválida. La clave de acceso de este programa " +
        "(api_key en orvik-gui.conf) no es la de este servidor: pide la correcta a quien lo administra.", retry: false },
    { name: "another operation under way", response: refused("Operación en curso."),
      shown: "Ya se está creando una sala o entrando en una. Espera a que termine.", retry: false },
    { name: "the program is closing", response: refused("El programa se está cerrando."),
      shown: "El programa se está cerrando.", retry: false },
    { name: "refused without a text", response: { value: { ok: false, codigo: "", virtual_ip: "" } },
      shown: `No se pudo crear la sala y el programa no dijo por qué. ${RETRY_STEP}`, retry: true },
    { name: "the call fails", response: { error: "puente caído" },
      shown: `Error inesperado: puente caído. ${RETRY_STEP}`, retry: true },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const page = await session.open({ responses: { CrearMundo: c.response }, userAgent: c.userAgent });
      await page.fill("#input-nombre", "Ana");
      await page.click("#btn-crear");
      const m = await waitModal(page, c.shown);
      assert.equal(m.cancel, c.retry);
      assert.equal(await textContent(page, "#btn-modal-ok"), c.retry ? "Reintentar" : "Aceptar");
      if (c.retry) assert.equal(await textContent(page, "#btn-modal-cancel"), "Cerrar");
      assert.equal(await activeView(page), "view-inicio");
      assert.deepEqual(await status(page), { dot: "dot dot--off", label: "Sin conexión" });
      assert.equal(await page.inputValue("#input-nombre"), "Ana");
      assert.equal(await page.evaluate(() => pageState.conectado), false);
      await page.keyboard.press("Escape");
      assert.equal((await modalState(page)).open, false);
      assert.equal((await calls(page, "CrearMundo")).length, 1);
    });
  }

  test("Reintentar creates again with the same name", async () => {
    const page = await session.open({ responses: {
      CrearMundo: [refused(NO_SERVER), { value: { ok: true, codigo: "AB12", virtual_ip: "10.99.0.1" } }],
    } });
    await page.fill("#input-nombre", "Ana");
    await page.click("#btn-crear");
    await waitModal(page, NO_SERVER);
    await page.click("#btn-modal-ok");
    await page.locator("#view-conectado.active").waitFor();
    assert.deepEqual((await calls(page, "CrearMundo")).map((c) => c.args), [["Ana"], ["Ana"]]);
  });
});

describe("join failures", () => {
  const buttons = (page) => page.evaluate(() => ({
    retry: !document.getElementById("btn-error-retry").classList.contains("hidden"),
    server: document.getElementById("btn-error-server").classList.contains("hidden")
      ? null : document.getElementById("btn-error-server").textContent,
  }));
  const cases = [
    { name: "no service", response: refused("Motor Quintarel no responde."), userAgent: LINUX,
      line: `${SERVICE_DOWN} ${START_ON_LINUX} Después, pulsa «Reintentar».`, buttons: { retry: true, server: null } },
    { name: "no room of that code here: look on the other server",
      response: refused("Servidor devolvió error 404: Sala no encontrada"),
      line: "No hay ninguna sala con el código ZX90 en el servidor de España. Revisa el código con el host: puede " +
        "que la sala ya se haya cerrado o que esté en otro servidor.",
      buttons: { retry: false, server: "Buscar en EE.UU." } },
    { name: "no room of that code and no other server", servers: { es: SERVERS.es },
      response: refused("Servidor devolvió error 404: Sala no encontrada"),
      line: "No hay ninguna sala con el código ZX90 en el servidor de España. Revisa el código con el host: puede " +
        "que la sala ya se haya cerrado.",
      buttons: { retry: false, server: null } },
    { name: "a full room",
      response: refused("Servidor devolvió error 409: Sala llena: una sala admite hasta 253 invitados además del Host"),
      line: "El servidor rechazó la petición (error 409): Sala llena: una sala admite hasta 253 invitados además del " +
        "Host. Espera un poco y pulsa «Reintentar».", buttons: { retry: true, server: null } },
    { name: "a refusal without words", response: refused("Servidor devolvió error 500: "),
      line: "El servidor rechazó la petición (error 500): sin más detalles. Inténtalo de nuevo dentro de unos minutos.",
      buttons: { retry: true, server: null } },
    { name: "no server", response: refused(NO_SERVER), line: NO_SERVER, buttons: { retry: true, server: null } },
    { name: "refused without a text", response: { value: { ok: false } },
      line: `No se pudo entrar en la sala y el programa no dijo por qué. ${RETRY_STEP}`,
      buttons: { retry: true, server: null } },
    { name: "the call fails", response: { error: "puente caído" },
      line: `Error inesperado: puente caído. ${RETRY_STEP}`, buttons: { retry: true, server: null } },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const page = await session.open({ responses: { UnirseAMundo: c.response }, userAgent: c.userAgent,
        servers: c.servers });
      await joinRoom(page, "ZX90", "Luis");
      await eventually(async () => assert.equal(await textContent(page, "#error-msg"), c.line));
      assert.equal(await isHidden(page, "#error-msg"), false);
      assert.deepEqual(await buttons(page), c.buttons);
      assert.equal(await isHidden(page, "#error-actions"), !c.buttons.retry && !c.buttons.server);
      assert.equal(await activeView(page), "view-unirse");
      assert.deepEqual(await status(page), { dot: "dot dot--off", label: "Sin conexión" });
      assert.equal(await page.inputValue("#input-codigo"), "ZX90");
      assert.equal((await modalState(page)).open, false);
    });
  }

  test("a code typed with an O is looked up with a 0", async () => {
    const page = await session.open({ responses: { UnirseAMundo: refused("Servidor devolvió error 404: Sala no encontrada") } });
    await joinRoom(page, "el2o", "Luis");
    await eventually(async () => assert.match(await textContent(page, "#error-msg"), /código EL20 /));
    assert.deepEqual((await calls(page, "UnirseAMundo")).map((c) => c.args), [["EL20", "Luis"]]);
  });

  test("Reintentar joins again and hides the line", async () => {
    const page = await session.open({ responses: {
      UnirseAMundo: [refused(NO_SERVER), { value: { ok: true, codigo: "ZX90", virtual_ip: "10.99.0.5" } }],
    } });
    await joinRoom(page, "ZX90", "Luis");
    await page.locator("#btn-error-retry").waitFor();
    await page.click("#btn-error-retry");
    await page.locator("#view-conectado.active").waitFor();
    assert.deepEqual((await calls(page, "UnirseAMundo")).map((c) => c.args), [["ZX90", "Luis"], ["ZX90", "Luis"]]);
    assert.equal(await isHidden(page, "#error-msg"), true);
  });

  test("the search on the other server switches to it, joins there and remembers it", async () => {
    const page = await session.open({ responses: {
      UnirseAMundo: [refused("Servidor devolvió error 404: Sala no encontrada"),
        { value: { ok: true, codigo: "ZX90", virtual_ip: "10.99.0.5" } }],
    } });
    await joinRoom(page, "ZX90", "Luis");
    await page.locator("#btn-error-server").waitFor();
    await page.click("#btn-error-server");
    await page.locator("#view-conectado.active").waitFor();
    assert.deepEqual((await calls(page)).map((c) => [c.method, c.args]).slice(2), [
      ["UnirseAMundo", ["ZX90", "Luis"]],
      ["CambiarServidor", [SERVERS.us]],
      ["UnirseAMundo", ["ZX90", "Luis"]],
      ["MostrarBandeja", ["ZX90"]],
    ]);
    assert.equal(await textContent(page, "#server-name"), "EE.UU.");
    assert.equal(await page.evaluate(() => localStorage.getItem("quintarel_servidor")), SERVERS.us);
    assert.equal((await modalState(page)).open, false);
  });

  test("a refused switch is said in the line and nothing is joined", async () => {
    const switchBusy = "No se puede cambiar de servidor mientras se crea una sala o se entra en una. Espera a que termine.";
    const page = await session.open({ responses: {
      UnirseAMundo: refused("Servidor devolvió error 404: Sala no encontrada"),
      CambiarServidor: refused(switchBusy),
    } });
    await joinRoom(page, "ZX90", "Luis");
    await page.locator("#btn-error-server").waitFor();
    await page.click("#btn-error-server");
    await eventually(async () => assert.equal(await textContent(page, "#error-msg"), switchBusy));
    assert.equal((await calls(page, "UnirseAMundo")).length, 1);
    assert.equal(await textContent(page, "#server-name"), "España");
  });
});

describe("server change failures", () => {
  const cases = [
    { name: "refused while connected",
      response: refused("No se puede cambiar de servidor mientras estás conectado a una sala. Desconéctate primero."),
      message: "No se puede cambiar de servidor mientras estás conectado a una sala. Desconéctate primero." },
    { name: "a server the session client does not know", response: refused("Servidor no válido"),
      message: "Ese servidor no está en la configuración de este programa. Elige otro de la lista o revisa orvik-gui.conf." },
    { name: "refused without a text", response: { value: { ok: false } },
      message: "No se pudo cambiar de servidor. Inténtalo de nuevo." },
    { name: "the call fails", response: { error: "puente caído" },
      message: "No se pudo cambiar de servidor: puente caído. Inténtalo de nuevo; si vuelve a pasar, cierra Quintarel " +
        "y ábrelo de nuevo." },
  ];
  for (const c of cases) {
    test(`${c.name}: the selector stays as it was`, async () => {
      const page = await session.open({ responses: { CambiarServidor: c.response } });
      await createRoom(page);
      await page.click("#btn-server-select");
      await page.click(`.server-option[data-host="${SERVERS.us}"]`);
      await waitModal(page, c.message);
      await page.click("#btn-modal-ok");
      assert.deepEqual(await page.evaluate(() => [
        document.getElementById("server-flag").textContent,
        document.getElementById("server-name").textContent,
        document.getElementById("btn-server-select").getAttribute("aria-expanded"),
        [...document.querySelectorAll(".server-option")].map((o) => o.querySelector(".server-check") !== null),
        localStorage.getItem("quintarel_servidor"),
      ]), ["🇪🇸", "España", "false", [true, false], null]);
    });
  }
});

describe("expel failures", () => {
  async function expelLuis(page) {
    await createRoom(page, "Ana");
    await emit(page, "sala:actualizada", {
      codigo: "AB12",
      miembros: [
        { pubkey: PUBKEY, nombre: "Ana", virtual_ip: "10.99.0.1", endpoint: "r:51820", rol: "HOST", es_yo: true },
        { pubkey: "cliente+/=", nombre: "Luis", virtual_ip: "10.99.0.2", endpoint: "r:51820", rol: "CLIENTE", es_yo: false },
      ],
    });
    await page.click(".btn-expulsar");
    await page.click("#btn-modal-ok");
  }
  const names = (page) => page.evaluate(() =>
    [...document.querySelectorAll("#peers-list .peer-name")].map((e) => e.textContent));

  const cases = [
    { name: "the session had ended", response: refused("No hay sesión activa"),
      message: "La sesión ya había terminado: no queda nadie a quien expulsar.", retry: false },
    { name: "no admin token", response: refused("No se tiene token de administrador"),
      message: "Este programa no tiene el permiso de host de esta sala. Cierra la sala y crea una nueva para poder expulsar.",
      retry: false },
    { name: "the server failed", response: refused("Error en el servidor"),
      message: "El servidor no pudo expulsar a este jugador. Inténtalo de nuevo dentro de unos minutos.", retry: true },
    { name: "no server",
      response: refused("No se pudo contactar con el servidor para expulsar al usuario. Inténtalo de nuevo."),
      message: "No se pudo contactar con el servidor para expulsar al usuario. Inténtalo de nuevo.", retry: true },
    { name: "refused without a text", response: { value: { ok: false } },
      message: "No se pudo expulsar a este jugador. Inténtalo de nuevo.", retry: true },
    { name: "the call fails", response: { error: "puente caído" },
      message: "No se pudo expulsar a este jugador: puente caído. Inténtalo de nuevo.", retry: true },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const page = await session.open({ responses: { ExpulsarCliente: c.response } });
      await expelLuis(page);
      assert.equal((await waitModal(page, c.message)).cancel, c.retry);
      assert.deepEqual(await names(page), ["Ana", "Luis"]);
      await page.keyboard.press("Escape");
      assert.equal((await calls(page, "ExpulsarCliente")).length, 1);
    });
  }

  test("Reintentar expels again without asking again", async () => {
    const page = await session.open({ responses: { ExpulsarCliente: [refused("Error en el servidor"), { value: { ok: true } }] } });
    await expelLuis(page);
    await waitModal(page, "El servidor no pudo expulsar a este jugador. Inténtalo de nuevo dentro de unos minutos.");
    await page.click("#btn-modal-ok");
    await eventually(async () =>
      assert.deepEqual((await calls(page, "ExpulsarCliente")).map((c) => c.args), [["cliente+/="], ["cliente+/="]]));
    assert.equal((await modalState(page)).open, false);
  });
});
