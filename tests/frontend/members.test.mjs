// Members list: sort order, drawing and fallbacks, escaping, expel buttons and the expel flow.

import { describe, test } from "node:test";
import assert from "node:assert/strict";
import {
  useBrowser, calls, textContent, waitModal, modalState, eventually, createRoom, joinRoom, emit, PUBKEY,
} from "./harness.mjs";

const session = useBrowser();

const member = (nombre, virtual_ip, rol, es_yo = false, extra = {}) =>
  ({ pubkey: `${nombre}-key`, nombre, virtual_ip, endpoint: "203.0.113.7:51820", rol, es_yo, ...extra });

async function drawn(page) {
  return page.evaluate(() => [...document.querySelectorAll("#peers-list .peer-row")].map((row) => ({
    name: row.querySelector(".peer-name").textContent,
    nameTitle: row.querySelector(".peer-name").title,
    you: row.querySelector(".peer-badges .peer-badge.peer-badge--you")?.textContent ?? null,
    vip: row.querySelector(".peer-vip").textContent,
    role: row.querySelector(".peer-role").textContent,
    roleClass: row.querySelector(".peer-role").className,
    roleTitle: row.querySelector(".peer-role").title,
    expel: row.querySelector(".btn-expulsar")?.dataset.pubkey ?? null,
  })));
}

async function setMembersAs(page, rol, list) {
  await page.evaluate(({ r, l }) => { pageState.rol = r; setMembers(l); }, { r: rol, l: list });
}

describe("sort order", () => {
  const cases = [
    {
      name: "host, own client, then clients by address text",
      input: [member("c3", "10.99.0.3", "CLIENTE"), member("h", "10.99.0.1", "HOST"),
        member("yo", "10.99.0.9", "CLIENTE", true), member("c10", "10.99.0.10", "CLIENTE")],
      order: ["h", "yo", "c10", "c3"],
    },
    {
      name: "an unknown or missing role sorts after every client",
      input: [member("raro", "10.99.0.2", "OBSERVADOR"), member("sin", "10.99.0.3", undefined),
        member("c9", "10.99.0.9", "CLIENTE"), member("h", "10.99.0.1", "HOST")],
      order: ["h", "c9", "raro", "sin"],
    },
    {
      name: "the own entry leads its rank even with a higher address",
      input: [member("c2", "10.99.0.2", "CLIENTE"), member("yo", "10.99.0.200", "CLIENTE", true)],
      order: ["yo", "c2"],
    },
    {
      name: "equal keys keep their order of arrival",
      input: [member("b", "10.99.0.5", "CLIENTE"), member("a", "10.99.0.5", "CLIENTE"),
        member("c", "10.99.0.5", "CLIENTE")],
      order: ["b", "a", "c"],
    },
    {
      name: "a missing address sorts as empty text",
      input: [member("con", "10.99.0.2", "CLIENTE"), member("sin", undefined, "CLIENTE")],
      order: ["sin", "con"],
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const page = await session.open();
      const result = await page.evaluate((list) => {
        const copy = JSON.parse(JSON.stringify(list));
        setMembers(copy);
        return { stored: pageState.miembros.map((m) => m.nombre), argument: copy.map((m) => m.nombre) };
      }, c.input);
      assert.deepEqual(result.stored, c.order);
      assert.deepEqual(result.argument, c.input.map((m) => m.nombre), "the argument is not reordered");
      assert.deepEqual((await drawn(page)).map((r) => r.name), c.order);
    });
  }

  const notLists = [null, undefined, "texto", 7, { 0: member("x", "10.99.0.2", "CLIENTE") }];
  for (const value of notLists) {
    test(`setMembers with ${JSON.stringify(value)} stores an empty list`, async () => {
      const page = await session.open();
      await page.evaluate(() => setMembers([{ nombre: "previo", rol: "HOST" }]));
      await page.evaluate((v) => setMembers(v), value);
      assert.deepEqual(await page.evaluate(() => pageState.miembros), []);
      assert.equal(await textContent(page, "#peers-list"), "Esperando usuarios...");
    });
  }
});

describe("drawing", () => {
  const headings = [
    { list: [], heading: "Usuarios conectados", empty: true },
    { list: [member("a", "10.99.0.1", "HOST")], heading: "Usuarios conectados (1)", empty: false },
    { list: [member("a", "10.99.0.1", "HOST"), member("b", "10.99.0.2", "CLIENTE")],
      heading: "Usuarios conectados (2)", empty: false },
  ];
  for (const h of headings) {
    test(`heading with ${h.list.length} entries`, async () => {
      const page = await session.open();
      await page.evaluate((l) => setMembers(l), h.list);
      assert.equal(await textContent(page, "#peers-label"), h.heading);
      const empty = await page.evaluate(() =>
        [...document.querySelectorAll("#peers-list > *")].map((e) => [e.className, e.textContent]));
      if (h.empty) assert.deepEqual(empty, [["peer-empty", "Esperando usuarios..."]]);
      else assert.equal(empty.length, h.list.length);
    });
  }

  test("rows show name, badge, address, role and tooltips; missing fields fall back", async () => {
    const page = await session.open();
    await setMembersAs(page, "CLIENTE", [
      { pubkey: "H=", nombre: "Hostia", virtual_ip: "10.99.0.1", endpoint: "1.2.3.4:51820", rol: "HOST", es_yo: false },
      { pubkey: "Y=", nombre: "Yo", virtual_ip: "10.99.0.4", endpoint: "", rol: "CLIENTE", es_yo: true },
      { pubkey: "V=", nombre: "", virtualIP: "10.99.0.6", rol: "CLIENTE" },
      { rol: "" },
    ]);
    assert.deepEqual(await drawn(page), [
      { name: "Hostia", nameTitle: "H=", you: null, vip: "10.99.0.1", role: "HOST",
        roleClass: "peer-role peer-role--host", roleTitle: "1.2.3.4:51820", expel: null },
      { name: "Yo", nameTitle: "Y=", you: "Tú", vip: "10.99.0.4", role: "CLIENTE",
        roleClass: "peer-role peer-role--cliente", roleTitle: "", expel: null },
      { name: "Usuario", nameTitle: "V=", you: null, vip: "10.99.0.6", role: "CLIENTE",
        roleClass: "peer-role peer-role--cliente", roleTitle: "", expel: null },
      { name: "Usuario", nameTitle: "", you: null, vip: "—", role: "CLIENTE",
        roleClass: "peer-role peer-role--cliente", roleTitle: "", expel: null },
    ]);
  });

  const expelCases = [
    { userRole: "HOST", expel: [null, null, "c2-key", "c3-key", null] },
    { userRole: "CLIENTE", expel: [null, null, null, null, null] },
  ];
  for (const e of expelCases) {
    test(`expel buttons seen by a ${e.userRole}`, async () => {
      const page = await session.open();
      await setMembersAs(page, e.userRole, [
        member("h", "10.99.0.1", "HOST"),
        member("yo", "10.99.0.4", "CLIENTE", true),
        member("c2", "10.99.0.2", "CLIENTE"),
        member("c3", "10.99.0.3", "CLIENTE"),
        member("raro", "10.99.0.5", "OBSERVADOR"),
      ]);
      assert.deepEqual((await drawn(page)).map((r) => r.expel), e.expel);
    });
  }
});

describe("link status", () => {
  const link = (page) => page.evaluate(() => [...document.querySelectorAll("#peers-list .peer-row")].map((row) => {
    const status = row.querySelector(".peer-link");
    return {
      text: status?.textContent ?? null,
      dot: status?.querySelector(".peer-link-dot") ? status.className : null,
      offline: row.classList.contains("peer-row--offline"),
    };
  }));
  // Optional keys of a member: online or not, the delay and the path; without them nothing changes.
  const cases = [
    { name: "no link keys", extra: {}, shown: { text: null, dot: null, offline: false } },
    { name: "online, direct, with its delay", extra: { en_linea: true, latencia_ms: 42.4, ruta: "directa" },
      shown: { text: "en línea · 42 ms · directa", dot: "peer-link peer-link--on", offline: false } },
    { name: "online through the relay", extra: { en_linea: true, latencia_ms: 0, ruta: "relay" },
      shown: { text: "en línea · 0 ms · vía servidor", dot: "peer-link peer-link--on", offline: false } },
    { name: "offline: no delay or path", extra: { en_linea: false, latencia_ms: 80, ruta: "relay" },
      shown: { text: "sin conexión", dot: "peer-link peer-link--off", offline: true } },
    { name: "a delay alone, without a dot", extra: { latencia_ms: 7 }, shown: { text: "7 ms", dot: null, offline: false } },
    { name: "values of the wrong kind are left out",
      extra: { en_linea: "sí", latencia_ms: "42", ruta: "<b>x</b>" }, shown: { text: null, dot: null, offline: false } },
    { name: "a negative delay is left out", extra: { en_linea: true, latencia_ms: -1 },
      shown: { text: "en línea", dot: "peer-link peer-link--on", offline: false } },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const page = await session.open();
      await setMembersAs(page, "HOST", [member("c", "10.99.0.2", "CLIENTE", false, c.extra)]);
      assert.deepEqual(await link(page), [c.shown]);
      assert.deepEqual((await drawn(page)).map((r) => [r.name, r.vip, r.expel]), [["c", "10.99.0.2", "c-key"]]);
    });
  }

  test("a member who comes back replaces its old row", async () => {
    const page = await session.open();
    await createRoom(page, "Ana");
    const own = member("Ana", "10.99.0.1", "HOST", true, { pubkey: PUBKEY });
    const snapshots = [
      [own, member("Caro", "10.99.0.2", "CLIENTE", false, { en_linea: true, latencia_ms: 30, ruta: "relay" })],
      [own, member("Caro", "10.99.0.2", "CLIENTE", false, { en_linea: false })],
      [own, member("Caro", "10.99.0.3", "CLIENTE", false, { pubkey: "caro-2", en_linea: true, latencia_ms: 12, ruta: "directa" })],
    ];
    const shown = [
      [["Caro", "10.99.0.2", "en línea · 30 ms · vía servidor"]],
      [["Caro", "10.99.0.2", "sin conexión"]],
      [["Caro", "10.99.0.3", "en línea · 12 ms · directa"]],
    ];
    for (const [i, miembros] of snapshots.entries()) {
      await emit(page, "sala:actualizada", { codigo: "AB12", miembros });
      const rows = await page.evaluate(() => [...document.querySelectorAll("#peers-list .peer-row:not(.peer-row--you)")]
        .map((r) => [r.querySelector(".peer-name").textContent, r.querySelector(".peer-vip").textContent,
          r.querySelector(".peer-link").textContent]));
      assert.deepEqual(rows, shown[i]);
      assert.equal(await textContent(page, "#peers-label"), "Usuarios conectados (2)");
    }
  });
});

describe("members of one name", () => {
  const twins = (page) => page.evaluate(() => [...document.querySelectorAll("#peers-list .peer-row")].map((row) =>
    [row.querySelector(".peer-name").textContent, row.querySelector(".peer-twin")?.textContent ?? null]));
  const cases = [
    { name: "a shared name shows each address beside it",
      list: [member("Caro", "10.99.0.2", "CLIENTE"), member("Caro", "10.99.0.3", "CLIENTE"), member("Luis", "10.99.0.4", "CLIENTE")],
      shown: [["Caro", "10.99.0.2"], ["Caro", "10.99.0.3"], ["Luis", null]] },
    { name: "names differing in case and spaces only are one name",
      list: [member("caro ", "10.99.0.2", "CLIENTE"), member("CARO", "10.99.0.3", "CLIENTE")],
      shown: [["caro ", "10.99.0.2"], ["CARO", "10.99.0.3"]] },
    { name: "two members without a name are told apart as Usuario",
      list: [member("", "10.99.0.2", "CLIENTE"), member("", "10.99.0.3", "CLIENTE")],
      shown: [["Usuario", "10.99.0.2"], ["Usuario", "10.99.0.3"]] },
    { name: "the user shares a name with a guest",
      list: [member("Ana", "10.99.0.1", "HOST", true), member("Ana", "10.99.0.2", "CLIENTE")],
      shown: [["Ana", "10.99.0.1"], ["Ana", "10.99.0.2"]] },
    { name: "distinct names show nothing more",
      list: [member("Ana", "10.99.0.1", "HOST"), member("Caro", "10.99.0.2", "CLIENTE")],
      shown: [["Ana", null], ["Caro", null]] },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const page = await session.open();
      await setMembersAs(page, "HOST", c.list);
      assert.deepEqual(await twins(page), c.shown);
    });
  }
});

describe("a member's address", () => {
  const copyButtons = (page) => page.evaluate(() => [...document.querySelectorAll("#peers-list .peer-row")].map((row) => {
    const b = row.querySelector(".btn-copy-ip");
    return b ? { ip: b.dataset.ip, copied: b.classList.contains("copied") } : null;
  }));

  test("each row with an address has its copy button", async () => {
    const page = await session.open();
    await setMembersAs(page, "CLIENTE", [member("h", "10.99.0.1", "HOST"), member("yo", "10.99.0.4", "CLIENTE", true),
      { nombre: "sin", rol: "CLIENTE" }]);
    assert.deepEqual(await copyButtons(page), [
      { ip: "10.99.0.1", copied: false }, { ip: "10.99.0.4", copied: false }, null]);
  });

  test("copies a friend's address and marks it for 1500 ms, also across a redraw", async () => {
    const page = await session.open({ clock: true });
    await joinRoom(page, "ZX90", "Luis");
    await page.locator("#view-conectado.active").waitFor();
    const snapshot = { codigo: "ZX90", miembros: [member("h", "10.99.0.1", "HOST"), member("Luis", "10.99.0.5", "CLIENTE", true)] };
    await emit(page, "sala:actualizada", snapshot);
    await page.click('.btn-copy-ip[data-ip="10.99.0.1"]');
    await eventually(async () => assert.deepEqual(await page.evaluate(() => window.__stub.clipboard), ["10.99.0.1"]));
    await emit(page, "sala:actualizada", snapshot);
    assert.deepEqual(await copyButtons(page), [{ ip: "10.99.0.1", copied: true }, { ip: "10.99.0.5", copied: false }]);
    await page.clock.runFor(1500);
    assert.deepEqual(await copyButtons(page), [{ ip: "10.99.0.1", copied: false }, { ip: "10.99.0.5", copied: false }]);
  });

  test("a refused clipboard marks nothing", async () => {
    const page = await session.open({ clipboard: "refuse" });
    await setMembersAs(page, "CLIENTE", [member("h", "10.99.0.1", "HOST")]);
    await page.evaluate(() => showView("conectado"));
    await page.click(".btn-copy-ip");
    await page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
    assert.deepEqual(await copyButtons(page), [{ ip: "10.99.0.1", copied: false }]);
  });
});

describe("escaping", () => {
  const values = [
    { value: null, escaped: "" },
    { value: undefined, escaped: "" },
    { value: 42, escaped: "42" },
    { value: false, escaped: "false" },
    { value: `&<>"'`, escaped: "&amp;&lt;&gt;&quot;&#039;" },
    { value: "&amp;", escaped: "&amp;amp;" },
    { value: "Ana", escaped: "Ana" },
  ];
  for (const v of values) {
    test(`escapeHtml(${JSON.stringify(v.value) ?? "undefined"})`, async () => {
      const page = await session.open();
      assert.equal(await page.evaluate((x) => escapeHtml(x), v.value), v.escaped);
    });
  }

  test("hostile member fields are shown exactly and never take effect", async () => {
    const page = await session.open();
    const nasty = `<img src=x onerror="window.__pwned=1">&amp; "q" 'a'`;
    const key = `k"><b id="inj">'&`;
    await setMembersAs(page, "HOST", [
      { pubkey: key, nombre: nasty, virtual_ip: `<i>10.99.0.2</i>`, endpoint: `"><script>window.__pwned=2</script>`,
        rol: "CLIENTE", es_yo: false },
    ]);
    await page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
    assert.deepEqual(await drawn(page), [{
      name: nasty, nameTitle: key, you: null, vip: "<i>10.99.0.2</i>", role: "CLIENTE",
      roleClass: "peer-role peer-role--cliente", roleTitle: `"><script>window.__pwned=2</script>`, expel: key,
    }]);
    assert.equal(await page.evaluate(() => document.querySelectorAll("#peers-list img, #peers-list b, #peers-list i, #peers-list script").length), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
  });

  test("a hostile role text is shown as text", async () => {
    const page = await session.open();
    await setMembersAs(page, "HOST", [{ nombre: "x", rol: "<u>JEFE</u>" }]);
    assert.equal(await textContent(page, ".peer-role"), "<u>JEFE</u>");
    assert.equal(await page.locator("#peers-list u").count(), 0);
  });
});

describe("expel", () => {
  async function hostWithClient(page) {
    await createRoom(page, "Ana");
    await page.evaluate((own) => window.__stub.emit("sala:actualizada", {
      codigo: "AB12",
      miembros: [
        { pubkey: own, nombre: "Ana", virtual_ip: "10.99.0.1", endpoint: "r:51820", rol: "HOST", es_yo: true },
        { pubkey: "cliente+/=", nombre: "Luis", virtual_ip: "10.99.0.2", endpoint: "r:51820", rol: "CLIENTE", es_yo: false },
      ],
    }), PUBKEY);
    await page.locator(".btn-expulsar").waitFor();
  }

  test("declining the question calls nothing", async () => {
    const page = await session.open();
    await hostWithClient(page);
    await page.click(".btn-expulsar");
    await waitModal(page, "¿Estás seguro de que quieres expulsar a este usuario?");
    await page.click("#btn-modal-cancel");
    assert.equal((await calls(page, "ExpulsarCliente")).length, 0);
  });

  test("accepting calls ExpulsarCliente with the key and leaves the list as it is", async () => {
    const page = await session.open();
    await hostWithClient(page);
    await page.click(".btn-expulsar");
    await page.click("#btn-modal-ok");
    await eventually(async () =>
      assert.deepEqual((await calls(page, "ExpulsarCliente")).map((c) => c.args), [["cliente+/="]]));
    assert.equal((await modalState(page)).open, false);
    assert.deepEqual((await drawn(page)).map((r) => r.name), ["Ana", "Luis"]);
  });

  test("a press on an expel button does not close an open server dropdown", async () => {
    const page = await session.open();
    await hostWithClient(page);
    await page.click("#btn-server-select");
    await page.click(".btn-expulsar");
    await waitModal(page);
    assert.equal(await page.evaluate(() => document.getElementById("server-dropdown").classList.contains("hidden")), false);
  });

  test("an expel button without a key does nothing", async () => {
    const page = await session.open();
    await setMembersAs(page, "HOST", [{ nombre: "sin clave", rol: "CLIENTE", virtual_ip: "10.99.0.2" }]);
    await page.evaluate(() => showView("conectado"));
    await page.click(".btn-expulsar");
    assert.equal((await modalState(page)).open, false);
    assert.equal((await calls(page, "ExpulsarCliente")).length, 0);
  });
});

describe("paths from the daemon's routes", () => {
  const rows = (page) => page.evaluate(() => [...document.querySelectorAll("#peers-list .peer-row:not(.peer-row--you)")]
    .map((r) => [r.querySelector(".peer-name").textContent, r.querySelector(".peer-link")?.textContent ?? null]));
  const own = member("Ana", "10.99.0.1", "HOST", true, { pubkey: PUBKEY, en_linea: true });
  const miembros = [own,
    member("Bea", "10.99.0.2", "CLIENTE", false, { en_linea: true, ruta: "relay" }),
    member("Caro", "10.99.0.3", "CLIENTE", false, { en_linea: true, ruta: "relay" }),
    member("Dani", "10.99.0.4", "CLIENTE", false, { en_linea: true, ruta: "relay" }),
    member("Eva", "10.99.0.5", "CLIENTE", false, { en_linea: false })];
  const nat = (page) => page.evaluate(() => ({
    hidden: document.getElementById("panel-nat-row").classList.contains("hidden"),
    text: document.getElementById("panel-nat").textContent,
  }));

  test("each row says which path its member is on, and the panel the NAT type", async () => {
    const page = await session.open();
    await createRoom(page, "Ana");
    await emit(page, "sala:actualizada", { codigo: "AB12", miembros });
    assert.deepEqual(await nat(page), { hidden: true, text: "—" }, "no report: the panel as before");
    await emit(page, "sala:rutas", {
      nat: "moderado",
      miembros: [
        { pubkey: "Bea-key", ruta: "directo", latencia_ms: 3.2 },
        { pubkey: "Caro-key", ruta: "servidor", latencia_ms: 81.6 },
        { pubkey: "Dani-key", ruta: "buscando" },
        { pubkey: "Eva-key", ruta: "servidor", latencia_ms: 90 },
      ],
    });
    assert.deepEqual(await rows(page), [
      ["Bea", "en línea · Directo · 3 ms"],
      ["Caro", "en línea · Por el servidor · 82 ms"],
      ["Dani", "en línea · Buscando conexión directa…"],
      ["Eva", "sin conexión"],
    ]);
    assert.deepEqual(await nat(page), { hidden: false, text: "NAT moderado" });
    // The next snapshot keeps the paths; the next report replaces them.
    await emit(page, "sala:actualizada", { codigo: "AB12", miembros });
    assert.equal((await rows(page))[0][1], "en línea · Directo · 3 ms");
    await emit(page, "sala:rutas", { nat: "estricto", miembros: [{ pubkey: "Bea-key", ruta: "servidor" }] });
    assert.deepEqual((await rows(page)).slice(0, 2),
      [["Bea", "en línea · Por el servidor"], ["Caro", "en línea · vía servidor"]]);
    assert.deepEqual(await nat(page), { hidden: false, text: "NAT estricto" });
  });

  const natCases = [
    ["abierto", "NAT abierto"], ["moderado", "NAT moderado"], ["estricto", "NAT estricto"],
    ["desconocido", "desconocido"],
  ];
  for (const [kind, words] of natCases) {
    test(`the NAT "${kind}" reads "${words}"`, async () => {
      const page = await session.open();
      await createRoom(page, "Ana");
      await emit(page, "sala:rutas", { nat: kind, miembros: [] });
      assert.deepEqual(await nat(page), { hidden: false, text: words });
    });
  }

  test("a report outside a session, or of an unknown kind, changes nothing", async () => {
    const page = await session.open();
    await emit(page, "sala:rutas", { nat: "moderado", miembros: [{ pubkey: "Bea-key", ruta: "directo" }] });
    assert.deepEqual(await nat(page), { hidden: true, text: "—" });
    await createRoom(page, "Ana");
    await emit(page, "sala:actualizada", { codigo: "AB12", miembros });
    await emit(page, "sala:rutas", { nat: "<b>x</b>", miembros: [{ pubkey: "Bea-key", ruta: "<b>x</b>" }, 7] });
    assert.equal((await rows(page))[0][1], "en línea · vía servidor");
    assert.deepEqual(await nat(page), { hidden: true, text: "—" });
  });
});
