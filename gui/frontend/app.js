"use strict";

// The page of orvik-gui. It holds no network logic: every action is a call of the bound
// window.App (each method returns a Promise of its result object) and the session client reports
// changes through window.runtime.EventsOn. The two server hosts come from window.QUINTAREL_SERVERS,
// the same settings the session client uses, so both sides recognise the same identifiers.

const STORAGE_NOMBRE = "quintarel_nombre";
const EMPTY = "—";

const pageState = {
  conectado: false,
  codigo: "",
  virtualIP: "",
  pubkey: "",
  nombre: "",
  rol: "",
  miembros: [],
};

const tips = [
  "Las salas duran 8 horas desde que se crean. Pasado ese tiempo, el Host deberá crear una sala nueva.",
  "El código de sala tiene 4 caracteres. Compártelo solo con quien quieras invitar a tu red.",
  "Si el Host se desconecta o cierra la app, la sala se cierra automáticamente para todos.",
  "Puedes expulsar a cualquier invitado en cualquier momento desde la lista de conectados.",
  "Una misma sala admite hasta 253 invitados además del Host.",
  "Tu nombre de usuario puede tener hasta 15 caracteres.",
  "Si el servidor deja de responder unos 30 segundos, la app te avisará y te desconectará sola.",
  "Todo el tráfico va cifrado de extremo a extremo con WireGuard: el servidor solo rebota paquetes.",
];

const configuredServers = window.QUINTAREL_SERVERS || {};
const serverList = [
  { id: "es", host: String(configuredServers.es || ""), flag: "🇪🇸", label: "España (Raspberry)" },
  { id: "us", host: String(configuredServers.us || ""), flag: "🇺🇸", label: "EE.UU. (Google Cloud)" },
];

const VIEWS = {
  inicio: "view-inicio",
  unirse: "view-unirse",
  conectado: "view-conectado",
  loading: "view-loading",
};

const STATUS = {
  off: { classes: "dot dot--off", label: "Sin conexión" },
  busy: { classes: "dot dot--busy", label: "Conectando..." },
  on: { classes: "dot dot--on", label: "Conectado" },
};

const TIP_PERIOD_MS = 6000;
const TIP_FADE_MS = 400;
const COPY_FEEDBACK_MS = 1500;

const CHECK_ICON =
  '<svg class="server-check" viewBox="0 0 24 24" aria-hidden="true"><path d="M5 12.5l4.5 4.5L19 7.5"/></svg>';

function $(id) {
  return document.getElementById(id);
}

// Text of a failed call: the bridge rejects with an Error or with a plain value.
function errorText(err) {
  if (err instanceof Error) return err.message;
  return String(err);
}

// Calls a method of the bound App; a missing bridge or method becomes a failed call.
function callApp(method, ...args) {
  try {
    return Promise.resolve(window.App[method](...args));
  } catch (err) {
    return Promise.reject(err);
  }
}

function isRecord(value) {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

function textOr(value, fallback) {
  return value === undefined || value === null || value === "" ? fallback : String(value);
}

// ---------------------------------------------------------------------------------------------
// Views, status indicator, glow, info bar

function setGlow(colour) {
  for (const c of ["blue", "purple", "green"]) {
    const layer = $("glow-" + c);
    if (layer) layer.classList.toggle("active", c === colour);
  }
}

function showView(key) {
  for (const [k, id] of Object.entries(VIEWS)) {
    const view = $(id);
    if (view) view.classList.toggle("active", k === key);
  }
  if (key !== "loading") stopLoadingClock();
  if (key === "inicio" || key === "unirse") setGlow("blue");
}

// The view the user is on: the one marked active.
function activeViewKey() {
  for (const [k, id] of Object.entries(VIEWS)) {
    const view = $(id);
    if (view && view.classList.contains("active")) return k;
  }
  return "";
}

function setStatus(state) {
  const s = STATUS[state];
  $("status-dot").className = s.classes;
  $("status-label").textContent = s.label;
}

// What the session client reports of a create or join under way ("sala:progreso").
const STEPS = {
  servicio: "Comprobando el servicio Quintarel",
  sala: "Registrando la sala en el servidor",
  tunel: "Abriendo el túnel",
};
const LOADING_TICK_MS = 1000;

const loading = { step: "", startedAt: 0, timer: null };

function renderLoadingStep() {
  const line = $("loading-step");
  if (!line) return;
  const seconds = Math.floor((Date.now() - loading.startedAt) / 1000);
  line.textContent = (loading.step ? loading.step + "… " : "") + seconds + " s";
}

function stopLoadingClock() {
  if (loading.timer !== null) clearInterval(loading.timer);
  loading.timer = null;
  loading.step = "";
  const line = $("loading-step");
  if (line) line.textContent = "";
}

// The loading view says what it waits for and for how long: a create can take half a minute.
function showLoading(message, withClock = false) {
  $("loading-msg").textContent = message;
  showView("loading");
  setStatus("busy");
  if (withClock) {
    loading.startedAt = Date.now();
    loading.timer = setInterval(renderLoadingStep, LOADING_TICK_MS);
    renderLoadingStep();
  }
}

function onSalaProgreso(data) {
  const step = STEPS[isRecord(data) ? data.paso : ""];
  if (!step || loading.timer === null) return;
  loading.step = step;
  renderLoadingStep();
}

function updateInfoBar() {
  $("val-virtual-ip").textContent = textOr(pageState.virtualIP, EMPTY);
  $("val-codigo").textContent = textOr(pageState.codigo, EMPTY);
}

// ---------------------------------------------------------------------------------------------
// Modal dialog. Requests are not queued: a new one replaces the message and adds its handlers
// beside those still attached, so one press completes every open request on that button.

const modal = {
  get root() { return $("custom-modal"); },
  get msg() { return $("modal-msg"); },
  get ok() { return $("btn-modal-ok"); },
  get cancel() { return $("btn-modal-cancel"); },
};

function openModal(text, withCancel) {
  modal.msg.textContent = String(text);
  modal.cancel.classList.toggle("hidden", !withCancel);
  // A focused control behind the overlay must not take keys meant for nobody (see onModalKey).
  if (document.activeElement && document.activeElement !== document.body) document.activeElement.blur();
  modal.root.classList.remove("hidden");
}

function closeModal() {
  modal.root.classList.add("hidden");
}

function isModalOpen() {
  return !modal.root.classList.contains("hidden");
}

function showAlert(text) {
  return new Promise((resolve) => {
    openModal(text, false);
    const onOk = () => {
      closeModal();
      modal.ok.removeEventListener("click", onOk);
      resolve();
    };
    modal.ok.addEventListener("click", onOk);
  });
}

function showConfirm(text) {
  return new Promise((resolve) => {
    openModal(text, true);
    const finish = (answer) => {
      closeModal();
      modal.ok.removeEventListener("click", onOk);
      modal.cancel.removeEventListener("click", onCancel);
      resolve(answer);
    };
    const onOk = () => finish(true);
    const onCancel = () => finish(false);
    modal.ok.addEventListener("click", onOk);
    modal.cancel.addEventListener("click", onCancel);
  });
}

// Only a pointer press answers the dialog: no key closes it, and no key reaches the page behind.
function onModalKey(event) {
  if (!isModalOpen()) return;
  if (event.key === "Enter" || event.key === "Escape" || event.key === " ") {
    event.preventDefault();
    event.stopPropagation();
  }
}

// ---------------------------------------------------------------------------------------------
// Members list

function escapeHtml(value) {
  const text = value === undefined || value === null ? "" : String(value);
  return text
    .replace(/&/g, "&amp;")
    .replace(/</g, "&lt;")
    .replace(/>/g, "&gt;")
    .replace(/"/g, "&quot;")
    .replace(/'/g, "&#039;");
}

function roleRank(rol) {
  if (rol === "HOST") return 0;
  if (rol === "CLIENTE") return 1;
  return 9;
}

function isOwn(entry) {
  return entry.es_yo === true;
}

function compareMembers(a, b) {
  const byRole = roleRank(a.rol) - roleRank(b.rol);
  if (byRole !== 0) return byRole;
  if (isOwn(a) !== isOwn(b)) return isOwn(a) ? -1 : 1;
  return textOr(a.virtual_ip, "").localeCompare(textOr(b.virtual_ip, ""));
}

function setMembers(list) {
  // Array.prototype.sort is stable, so equal entries keep their order of arrival.
  pageState.miembros = Array.isArray(list) ? list.filter(isRecord).sort(compareMembers) : [];
  renderMembers();
}

function memberRow(entry, userIsHost) {
  const own = isOwn(entry);
  const name = textOr(entry.nombre, "Usuario");
  const vip = textOr(entry.virtual_ip, textOr(entry.virtualIP, EMPTY));
  const roleClass = entry.rol === "HOST" ? "peer-role--host" : "peer-role--cliente";
  const roleText = textOr(entry.rol, "CLIENTE");
  const badges = own ? '<span class="peer-badge peer-badge--you">Tú</span>' : "";
  const expel = userIsHost && entry.rol === "CLIENTE" && !own
    ? `<button class="btn-expulsar" type="button" data-pubkey="${escapeHtml(entry.pubkey)}">Expulsar</button>`
    : "";
  return (
    `<div class="peer-row${own ? " peer-row--you" : ""}">` +
      '<div class="peer-main">' +
        `<span class="peer-name" title="${escapeHtml(entry.pubkey)}">${escapeHtml(name)}</span>` +
        `<span class="peer-badges">${badges}</span>` +
      "</div>" +
      '<div class="peer-right">' +
        `<span class="peer-vip">${escapeHtml(vip)}</span>` +
        `<span class="peer-role ${roleClass}" title="${escapeHtml(entry.endpoint)}">${escapeHtml(roleText)}</span>` +
        expel +
      "</div>" +
    "</div>"
  );
}

function renderMembers() {
  const list = $("peers-list");
  if (!list) return;
  const members = pageState.miembros;
  const label = document.querySelector("#peers-section .section-label");
  if (label) {
    label.textContent = members.length > 0
      ? "Usuarios conectados (" + members.length + ")"
      : "Usuarios conectados";
  }
  if (members.length === 0) {
    list.innerHTML = '<div class="peer-empty">Esperando usuarios...</div>';
    return;
  }
  const userIsHost = pageState.rol === "HOST";
  list.innerHTML = members.map((m) => memberRow(m, userIsHost)).join("");
  for (const button of list.querySelectorAll(".btn-expulsar")) {
    button.addEventListener("click", onExpel);
  }
}

async function onExpel(event) {
  event.stopPropagation();
  const pubkey = event.currentTarget.dataset.pubkey || "";
  if (!pubkey) return;
  if (!(await showConfirm("¿Estás seguro de que quieres expulsar a este usuario?"))) return;
  try {
    const res = await callApp("ExpulsarCliente", pubkey);
    if (!isRecord(res) || !res.ok) {
      await showAlert(textOr(isRecord(res) ? res.error : "", "Error al expulsar"));
    }
  } catch (err) {
    await showAlert("Error: " + errorText(err));
  }
}

// ---------------------------------------------------------------------------------------------
// Tips panel

let tipIndex = 0;

function showTip() {
  $("tip-text").textContent = tips[tipIndex];
  $("tip-dots").querySelectorAll(".tip-dot").forEach((dot, i) => {
    dot.classList.toggle("active", i === tipIndex);
  });
}

function startTips() {
  const text = $("tip-text");
  const dots = $("tip-dots");
  if (!text || !dots) return;
  dots.innerHTML = tips.map((_, i) => `<span class="tip-dot${i === 0 ? " active" : ""}"></span>`).join("");
  showTip();
  setInterval(() => {
    text.classList.add("tip-fade");
    setTimeout(() => {
      tipIndex = (tipIndex + 1) % tips.length;
      showTip();
      text.classList.remove("tip-fade");
    }, TIP_FADE_MS);
  }, TIP_PERIOD_MS);
}

// ---------------------------------------------------------------------------------------------
// Connection panel and server selector

function findServer(host) {
  if (!host) return undefined;
  return serverList.find((s) => s.host === host);
}

// Identifier of the current server: "server" when it is one of the list (it is compared whole, so a
// setting with a port still matches); else the host name of api_base, else api_base itself, else server.
function currentServerOf(info) {
  const server = textOr(info.server, "");
  if (findServer(server)) return server;
  let current = "";
  const apiBase = textOr(info.api_base, "");
  if (apiBase) {
    try {
      current = new URL(apiBase).hostname;
    } catch (_) {
      current = apiBase;
    }
  }
  return current || server;
}

function showConnPanelError(text) {
  const line = $("panel-conn-error");
  if (!line) return;
  line.textContent = text;
  line.classList.toggle("hidden", text === "");
}

function fillConnPanel(info) {
  const localIP = $("panel-local-ip");
  const publicIP = $("panel-public-ip");
  if (!localIP || !publicIP) return;
  showConnPanelError("");
  const record = isRecord(info) ? info : {};
  localIP.textContent = textOr(record.local_ip, EMPTY);
  publicIP.textContent = textOr(record.public_ip, EMPTY);
  const current = currentServerOf(record);
  const entry = findServer(current);
  $("server-flag").textContent = entry ? entry.flag : "🌐";
  $("server-name").textContent = entry ? entry.label : textOr(current, EMPTY);
  renderServerOptions(current);
}

function closeDropdown() {
  $("server-dropdown").classList.add("hidden");
  $("btn-server-select").setAttribute("aria-expanded", "false");
}

function initServerSelect() {
  const button = $("btn-server-select");
  const dropdown = $("server-dropdown");
  if (!button || !dropdown) return;
  button.addEventListener("click", (event) => {
    event.stopPropagation();
    const open = dropdown.classList.contains("hidden");
    dropdown.classList.toggle("hidden", !open);
    button.setAttribute("aria-expanded", open ? "true" : "false");
  });
  // The path is taken at dispatch: an option pressed and then rebuilt still counts as inside.
  document.addEventListener("click", (event) => {
    const path = event.composedPath();
    if (path.includes(dropdown) || path.includes(button)) return;
    closeDropdown();
  });
}

function renderServerOptions(current) {
  const dropdown = $("server-dropdown");
  if (!dropdown) return;
  dropdown.innerHTML = serverList.map((s) => {
    const active = current !== "" && s.host === current ? "true" : "false";
    return (
      `<button class="server-option" type="button" role="option" data-host="${escapeHtml(s.host)}"` +
        ` data-active="${active}" aria-selected="${active}">` +
        `<span class="server-option-flag">${escapeHtml(s.flag)}</span>` +
        `<span class="server-option-label">${escapeHtml(s.label)}</span>` +
        (active === "true" ? CHECK_ICON : "") +
      "</button>"
    );
  }).join("");
  for (const option of dropdown.querySelectorAll(".server-option")) {
    option.addEventListener("click", onServerOption);
  }
}

async function onServerOption(event) {
  const host = event.currentTarget.dataset.host || "";
  if (!host) return;
  try {
    const res = await callApp("CambiarServidor", host);
    if (!isRecord(res) || !res.ok) {
      await showAlert(textOr(isRecord(res) ? res.error : "", "Error al cambiar de servidor"));
    } else {
      const entry = findServer(host);
      if (entry) {
        $("server-flag").textContent = entry.flag;
        $("server-name").textContent = entry.label;
      }
      renderServerOptions(host);
      await showAlert("Servidor cambiado a " + (entry ? entry.label : host));
    }
  } catch (err) {
    await showAlert("Error: " + errorText(err));
  }
  closeDropdown();
}

// ---------------------------------------------------------------------------------------------
// Session flows

function showConnected() {
  const code = textOr(pageState.codigo, EMPTY);
  $("session-codigo").textContent = code;
  $("codigo-big").textContent = code;
  const host = pageState.rol === "HOST";
  $("session-rol-label").textContent = host ? "Anfitrión de la sala" : "Cliente";
  setStatus("on");
  setGlow(host ? "purple" : "green");
  updateInfoBar();
  renderMembers();
  showView("conectado");
}

function resetState() {
  pageState.conectado = false;
  pageState.codigo = "";
  pageState.virtualIP = "";
  pageState.rol = "";
  pageState.miembros = [];
  setStatus("off");
  updateInfoBar();
  renderMembers();
}

// The page does not wait for the first room snapshot to show the user in the list.
function setOwnEntry() {
  setMembers([{
    pubkey: pageState.pubkey,
    nombre: pageState.nombre,
    virtual_ip: pageState.virtualIP,
    endpoint: "",
    rol: pageState.rol,
    es_yo: true,
  }]);
}

function readStoredName() {
  try {
    return localStorage.getItem(STORAGE_NOMBRE) || "";
  } catch (_) {
    return "";
  }
}

function storeName(name) {
  try {
    localStorage.setItem(STORAGE_NOMBRE, name);
  } catch (_) {
    // Storage refused (private mode, quota): the name only lasts for this run.
  }
}

async function askName() {
  const input = $("input-nombre");
  const name = input.value.trim();
  if (name) {
    storeName(name);
    return name;
  }
  await showAlert("Por favor, introduce un nombre para identificarte en la sala.");
  input.focus();
  return null;
}

async function onCrear() {
  const name = await askName();
  if (!name) return;
  showLoading("Creando sala...", true);
  try {
    const res = await callApp("CrearMundo", name);
    if (!isRecord(res) || !res.ok) {
      showView("inicio");
      setStatus("off");
      showAlert(textOr(isRecord(res) ? res.error : "", "Error al crear la sala"));
      return;
    }
    enterSession(res, "HOST", name);
  } catch (err) {
    showView("inicio");
    setStatus("off");
    showAlert("Error inesperado: " + errorText(err));
  }
}

// A successful create or join: the session as the session client reported it.
function enterSession(res, rol, name) {
  pageState.conectado = true;
  pageState.codigo = textOr(res.codigo, "");
  pageState.virtualIP = textOr(res.virtual_ip, "");
  pageState.rol = rol;
  pageState.nombre = name;
  setOwnEntry();
  showConnected();
}

async function onUnirseOpen() {
  const name = await askName();
  if (!name) return;
  $("input-codigo").value = "";
  $("error-msg").classList.add("hidden");
  showView("unirse");
  $("input-codigo").focus();
}

function showJoinError(text) {
  const line = $("error-msg");
  line.textContent = text;
  line.classList.remove("hidden");
}

function failJoin(text) {
  showView("unirse");
  setStatus("off");
  showJoinError(text);
}

async function onUnirseConfirm() {
  const code = $("input-codigo").value.trim().toUpperCase();
  if (code.length < 4) {
    showJoinError("El código debe tener 4 caracteres.");
    return;
  }
  $("error-msg").classList.add("hidden");
  showLoading("Uniéndose a la sala " + code + "...", true);
  let name = pageState.nombre;
  if (!name) {
    name = await askName();
    if (!name) {
      // Nobody to join as: back to the join view instead of calling with an empty name.
      showView("unirse");
      setStatus("off");
      return;
    }
  }
  try {
    const res = await callApp("UnirseAMundo", code, name);
    if (!isRecord(res) || !res.ok) {
      failJoin(textOr(isRecord(res) ? res.error : "", "No se pudo unir a la sala."));
      return;
    }
    enterSession(res, "CLIENTE", name);
  } catch (err) {
    failJoin("Error inesperado.");
  }
}

async function onDesconectar() {
  if (!(await showConfirm("¿Seguro que quieres desconectarte?"))) return;
  showLoading("Desconectando...");
  try {
    await callApp("Desconectar");
  } catch (err) {
    console.error("Error desconectando:", err);
  }
  resetState();
  showView("inicio");
}

let copyButtonContent = "";

function writeClipboard(text) {
  if (navigator.clipboard && navigator.clipboard.writeText) {
    return navigator.clipboard.writeText(text);
  }
  // Web views without the asynchronous clipboard still allow the copy command.
  return new Promise((resolve, reject) => {
    const area = document.createElement("textarea");
    area.value = text;
    area.setAttribute("readonly", "");
    area.style.position = "fixed";
    area.style.opacity = "0";
    document.body.appendChild(area);
    area.select();
    const copied = document.execCommand("copy");
    area.remove();
    if (copied) resolve();
    else reject(new Error("copy refused"));
  });
}

async function onCopy() {
  const code = pageState.codigo;
  if (!code) return;
  const button = $("btn-copy");
  const pressedAt = Date.now();
  try {
    await writeClipboard(code);
  } catch (_) {
    return;
  }
  button.textContent = "✓ Copiado";
  const remaining = Math.max(0, COPY_FEEDBACK_MS - (Date.now() - pressedAt));
  setTimeout(() => {
    button.innerHTML = copyButtonContent;
  }, remaining);
}

function onCodigoInput(event) {
  const input = event.currentTarget;
  const clean = input.value.toUpperCase().replace(/[^A-Z0-9]/g, "").slice(0, 4);
  if (input.value !== clean) input.value = clean;
}

function onCodigoKey(event) {
  if (event.key === "Enter") {
    event.preventDefault();
    $("btn-unirse-confirm").click();
  }
}

// ---------------------------------------------------------------------------------------------
// Events from the session client

function onSalaActualizada(estado) {
  if (!estado) return;
  if (estado.codigo) pageState.codigo = String(estado.codigo);
  setMembers(estado.miembros || []);
  updateInfoBar();
  if (pageState.conectado) showConnected();
}

function onSalaCerrada(data) {
  const motivo = textOr(isRecord(data) ? data.motivo : "", "La sala se ha cerrado.");
  resetState();
  showView("inicio");
  showAlert(motivo);
}

function subscribeEvents() {
  const runtime = window.runtime;
  if (!runtime || typeof runtime.EventsOn !== "function") {
    console.error("window.runtime.EventsOn no está disponible: la página no recibirá eventos de la sala");
    return;
  }
  runtime.EventsOn("sala:actualizada", onSalaActualizada);
  runtime.EventsOn("sala:cerrada", onSalaCerrada);
  runtime.EventsOn("sala:progreso", onSalaProgreso);
}

// ---------------------------------------------------------------------------------------------
// Start-up

function attachHandlers() {
  $("btn-crear").addEventListener("click", onCrear);
  $("btn-unirse-open").addEventListener("click", onUnirseOpen);
  $("btn-back-unirse").addEventListener("click", () => showView("inicio"));
  $("btn-unirse-confirm").addEventListener("click", onUnirseConfirm);
  $("btn-desconectar").addEventListener("click", onDesconectar);
  $("btn-copy").addEventListener("click", onCopy);
  const codigo = $("input-codigo");
  codigo.addEventListener("input", onCodigoInput);
  codigo.addEventListener("keydown", onCodigoKey);
  document.addEventListener("keydown", onModalKey, true);
}

// The session the session client reports, shown unless the user has already begun something else.
function restoreSession(estado, storedName) {
  pageState.conectado = true;
  pageState.codigo = textOr(estado.codigo, "");
  pageState.rol = textOr(estado.rol, "");
  pageState.virtualIP = textOr(estado.virtual_ip, "");
  pageState.nombre = textOr(estado.nombre, textOr(storedName, "Usuario"));
  // A snapshot that came before this answer already lists the members.
  if (pageState.miembros.length === 0) setOwnEntry();
  updateInfoBar();
  showConnected();
}

async function init() {
  document.addEventListener("contextmenu", (event) => event.preventDefault());
  document.addEventListener("dragstart", (event) => event.preventDefault());
  copyButtonContent = $("btn-copy").innerHTML;
  attachHandlers();
  // Before the first call: the session client may send a snapshot while start-up waits.
  subscribeEvents();

  setGlow("blue");
  startTips();
  initServerSelect();
  const storedName = readStoredName();
  if (storedName) $("input-nombre").value = storedName;

  try {
    const info = await callApp("ObtenerInfo");
    const record = isRecord(info) ? info : {};
    pageState.pubkey = textOr(record.pubkey, "");
    fillConnPanel(record);
  } catch (err) {
    console.error("Error en init:", err);
    showConnPanelError("No se pudieron obtener los datos de tu conexión. Reinicia la aplicación si el problema continúa.");
  }

  try {
    const estado = await callApp("ObtenerEstadoSesion");
    // A flow the user began while start-up waited (the join view, a create under way) is kept.
    const untouched = activeViewKey() === "inicio" && !pageState.conectado;
    if (untouched && isRecord(estado) && estado.conectado === true) {
      restoreSession(estado, storedName);
    } else if (untouched) {
      updateInfoBar();
    }
  } catch (err) {
    console.error("Error en init:", err);
  }
}

if (document.readyState === "loading") {
  document.addEventListener("DOMContentLoaded", init);
} else {
  init();
}
