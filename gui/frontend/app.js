"use strict";

// The page of orvik-gui. It holds no network logic: every action is a call of the bound
// window.App (each method returns a Promise of its result object) and the session client reports
// changes through window.runtime.EventsOn. The servers come from window.QUINTAREL_SERVERS, the same
// settings the session client uses, so both sides recognise the same identifiers.

const STORAGE_NOMBRE = "quintarel_nombre";
const STORAGE_SERVIDOR = "quintarel_servidor";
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

// What the page tells the desktop, and what it needs for that.
const desktopState = {
  // A snapshot of this session has arrived: later ones are compared with the list to tell who came
  // and who went.
  snapshotSeen: false,
  // Members this user expelled, until they leave the list.
  expelled: new Set(),
  // What the window was last told: whether closing it asks first, and the tray icon's room ("": none).
  askOnClose: false,
  trayCode: "",
};

// Each member's path by public key, from "sala:rutas"; empty with a daemon that reports none.
const memberPaths = new Map();

const tips = [
  "Las salas duran 8 horas desde que se crean. Pasado ese tiempo, el Host deberá crear una sala nueva.",
  "El código de sala tiene 4 caracteres. Compártelo solo con quien quieras invitar a tu red.",
  "Si el Host se desconecta o cierra la app, la sala se cierra automáticamente para todos.",
  "Puedes expulsar a cualquier invitado en cualquier momento desde la lista de conectados.",
  "Una misma sala admite hasta 253 invitados además del Host.",
  "Tu nombre de usuario puede tener hasta 15 caracteres.",
  "Si el servidor deja de responder, la app te avisará con «Reconectando…» y mantendrá la sesión mientras el túnel siga activo.",
  "Todo el tráfico va cifrado de extremo a extremo con WireGuard: el servidor solo rebota paquetes.",
];

// The region each server key of the settings stands for; the host itself is shown beside it, whole,
// as the settings write it.
const SERVER_REGIONS = new Map([
  ["es", { flag: "🇪🇸", region: "España" }],
  ["us", { flag: "🇺🇸", region: "EE.UU." }],
]);

function configuredServers(config) {
  if (!isRecord(config)) return [];
  return Object.entries(config)
    .filter(([, host]) => typeof host === "string" && host !== "")
    .map(([id, host]) => ({ id, host, ...(SERVER_REGIONS.get(id) || { flag: "🌐", region: id.toUpperCase() }) }));
}

const serverList = configuredServers(window.QUINTAREL_SERVERS);
// The identifier of the server the session client uses, as far as the page knows it.
const servers = { current: "" };

const VIEWS = {
  inicio: "view-inicio",
  unirse: "view-unirse",
  conectado: "view-conectado",
  loading: "view-loading",
};

const STATUS = {
  off: { classes: "dot dot--off", label: "Sin conexión" },
  busy: { classes: "dot dot--busy", label: "Conectando..." },
  leaving: { classes: "dot dot--busy", label: "Desconectando..." },
  reconnecting: { classes: "dot dot--busy", label: "Reconectando…" },
  on: { classes: "dot dot--on", label: "Conectado" },
};

const TIP_PERIOD_MS = 6000;
const TIP_FADE_MS = 400;
const COPY_FEEDBACK_MS = 1500;

const CHECK_ICON =
  '<svg class="server-check" viewBox="0 0 24 24" aria-hidden="true"><path d="M5 12.5l4.5 4.5L19 7.5"/></svg>';
const COPY_ICON =
  '<svg class="btn-icon" viewBox="0 0 24 24" aria-hidden="true"><rect x="9" y="9" width="11" height="11" rx="2"/>' +
  '<path d="M5 15V6a2 2 0 0 1 2-2h9"/></svg>';
const COPIED_ICON =
  '<svg class="btn-icon" viewBox="0 0 24 24" aria-hidden="true"><path d="M5 12.5l4.5 4.5L19 7.5"/></svg>';

function $(id) {
  return document.getElementById(id);
}

// Text of a failed call: the bridge rejects with an Error or with a plain value.
function errorText(err) {
  if (err instanceof Error) return err.message;
  return String(err);
}

// A text ending as a sentence ends, so that another can follow it.
function sentence(text) {
  return /[.!?…]$/.test(text) ? text : text + ".";
}

// The text of a failed call as one sentence.
function errorSentence(err) {
  return sentence(textOr(errorText(err), "sin más detalles"));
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

function readStored(key) {
  try {
    return localStorage.getItem(key) || "";
  } catch (_) {
    return "";
  }
}

function store(key, value) {
  try {
    localStorage.setItem(key, value);
  } catch (_) {
    // Storage refused (private mode, quota): the value only lasts for this run.
  }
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

// What the session client reports of a create or join under way ("sala:progreso"), in the words
// of each: a join looks the room up where a create registers it.
const CREATE_STEPS = {
  servicio: "Comprobando el servicio Quintarel",
  sala: "Registrando la sala en el servidor",
  tunel: "Abriendo el túnel",
};
const JOIN_STEPS = { ...CREATE_STEPS, sala: "Buscando la sala en el servidor" };
const LOADING_TICK_MS = 1000;

const loading = { steps: null, step: "", startedAt: 0, timer: null };

function renderLoadingStep() {
  const line = $("loading-step");
  if (!line) return;
  const seconds = Math.floor((Date.now() - loading.startedAt) / 1000);
  line.textContent = (loading.step ? loading.step + "… " : "") + seconds + " s";
}

function stopLoadingClock() {
  if (loading.timer !== null) clearInterval(loading.timer);
  loading.timer = null;
  loading.steps = null;
  loading.step = "";
  const line = $("loading-step");
  if (line) line.textContent = "";
}

// The loading view says what it waits for and, given the operation's steps, for how long: a create
// can take half a minute. `status` is the indicator's state meanwhile.
function showLoading(message, { steps = null, status = "busy" } = {}) {
  $("loading-msg").textContent = message;
  showView("loading");
  setStatus(status);
  if (steps) {
    loading.steps = steps;
    loading.startedAt = Date.now();
    loading.timer = setInterval(renderLoadingStep, LOADING_TICK_MS);
    renderLoadingStep();
  }
}

function onSalaProgreso(data) {
  if (!loading.steps || !isRecord(data) || !Object.hasOwn(loading.steps, data.paso)) return;
  loading.step = loading.steps[data.paso];
  renderLoadingStep();
}

function updateInfoBar() {
  $("val-virtual-ip").textContent = textOr(pageState.virtualIP, EMPTY);
  $("val-codigo").textContent = textOr(pageState.codigo, EMPTY);
}

// ---------------------------------------------------------------------------------------------
// Modal dialog. Requests are not queued: a new one replaces the message and adds its handlers
// beside those still attached, so one press completes every open request on that button.

const ALERT_LABELS = { ok: "Aceptar" };
const CONFIRM_LABELS = { ok: "Aceptar", cancel: "Cancelar" };
const RETRY_LABELS = { ok: "Reintentar", cancel: "Cerrar" };

const modal = {
  get root() { return $("custom-modal"); },
  get msg() { return $("modal-msg"); },
  get ok() { return $("btn-modal-ok"); },
  get cancel() { return $("btn-modal-cancel"); },
  returnFocus: null,
};

function isModalOpen() {
  return !modal.root.classList.contains("hidden");
}

// The dialog takes the keyboard focus, so no key reaches a control behind it; the focus goes back
// where it was when the dialog closes.
function openModal(text, labels) {
  modal.msg.textContent = String(text);
  modal.ok.textContent = labels.ok;
  modal.cancel.textContent = labels.cancel || "";
  modal.cancel.classList.toggle("hidden", !labels.cancel);
  if (!isModalOpen()) modal.returnFocus = document.activeElement;
  modal.root.classList.remove("hidden");
  modal.ok.focus();
}

function closeModal() {
  modal.root.classList.add("hidden");
  const previous = modal.returnFocus;
  modal.returnFocus = null;
  if (previous && previous !== document.body && previous.isConnected) previous.focus();
}

function showAlert(text) {
  return new Promise((resolve) => {
    openModal(text, ALERT_LABELS);
    const onOk = () => {
      closeModal();
      modal.ok.removeEventListener("click", onOk);
      resolve();
    };
    modal.ok.addEventListener("click", onOk);
  });
}

// A question; `labels` names its two buttons ("Aceptar" and "Cancelar" unless given).
function showConfirm(text, labels = CONFIRM_LABELS) {
  return new Promise((resolve) => {
    openModal(text, labels);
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

function modalButtons() {
  return [modal.cancel, modal.ok].filter((b) => !b.classList.contains("hidden"));
}

// Enter presses the focused button of the dialog ("Aceptar" unless the user moved on), Escape
// cancels it (a message has only "Aceptar"), Tab stays among its buttons. A held key answers once.
function onModalKey(event) {
  if (!isModalOpen()) return;
  const buttons = modalButtons();
  const focused = buttons.includes(document.activeElement) ? document.activeElement : null;
  if (event.key === "Enter" || event.key === "Escape") {
    event.preventDefault();
    event.stopPropagation();
    if (event.repeat) return;
    if (event.key === "Escape") buttons[0].click();
    else (focused || modal.ok).click();
  } else if (event.key === "Tab") {
    event.preventDefault();
    event.stopPropagation();
    const at = buttons.indexOf(focused);
    const step = event.shiftKey ? buttons.length - 1 : 1;
    buttons[(at + step + buttons.length) % buttons.length].focus();
  } else if (event.key === " " && !focused) {
    event.preventDefault();
    event.stopPropagation();
  }
}

// ---------------------------------------------------------------------------------------------
// Failures in words: what went wrong and what to do next. Each explanation is {text, retry,
// otherServer}: `retry` offers "Reintentar", `otherServer` offers to look on another server.

const CLIENT_TEXTS = {
  serviceDown: "El motor Quintarel no responde.",
  serviceDownJoin: "Motor Quintarel no responde.",
  tokenUnreadable: "Este usuario no puede leer la clave del servicio de red de Quintarel.",
  tunnelFailed: "No se pudo abrir el túnel en este equipo. Comprueba que el servicio Quintarel está en marcha e " +
    "inténtalo de nuevo.",
  noServer: "No se pudo contactar con el servidor. Comprueba tu conexión a Internet e inténtalo de nuevo.",
  unreadable: "El servidor respondió de una forma inesperada. Inténtalo de nuevo dentro de unos minutos.",
  busy: "Operación en curso.",
  closing: "El programa se está cerrando.",
  invalidServer: "Servidor no válido",
};
const RESTART_STEP = "si vuelve a pasar, cierra Quintarel y ábrelo de nuevo.";
const RETRY_STEP = "Pulsa «Reintentar»; " + RESTART_STEP;
const SERVICE_NAME = "Quintarel_Network_Service";

function onWindows() {
  return /Windows/.test(navigator.userAgent);
}

// How to start the daemon on this system.
function serviceStartStep() {
  return onWindows()
    ? `Para iniciarlo, abre Servicios (services.msc), busca «${SERVICE_NAME}» y pulsa Iniciar; si no aparece, ` +
      "reinstala Quintarel."
    : `Para iniciarlo, ejecuta «sudo systemctl start ${SERVICE_NAME}» en una terminal; si no existe, reinstala ` +
      "Quintarel.";
}

// How a user comes to be allowed to drive the daemon: on Linux its group may read the token.
function tokenAccessStep() {
  return onWindows()
    ? "Cierra Quintarel y ábrelo de nuevo; si sigue igual, reinstala Quintarel."
    : "Pide a quien administra este equipo que te añada al grupo quintarel («sudo adduser <tu usuario> quintarel») " +
      "y vuelve a iniciar sesión.";
}

// A refusal of the coordination service ("Servidor devolvió error <status>: <its words>").
function explainRefusal(status, words, context) {
  if (status === 404 && words === "Sala no encontrada" && context.code) {
    const other = otherServer();
    const here = findServer(servers.current);
    return {
      text: `No hay ninguna sala con el código ${context.code}` + (here ? ` en el servidor de ${here.region}` : "") +
        ". Revisa el código con el host: puede que la sala ya se haya cerrado" +
        (other ? " o que esté en otro servidor." : "."),
      retry: false,
      otherServer: other !== undefined,
    };
  }
  const cause = `El servidor rechazó la petición (error ${status}): ${sentence(textOr(words, "sin más detalles"))}`;
  if (status === 400) return { text: cause + " Revisa tu nombre e inténtalo de nuevo.", retry: false };
  if (status === 401) {
    return {
      text: cause + " La clave de acceso de este programa (api_key en orvik-gui.conf) no es la de este servidor: " +
        "pide la correcta a quien lo administra.",
      retry: false,
    };
  }
  if ([409, 429, 503].includes(status)) return { text: cause + " Espera un poco y pulsa «Reintentar».", retry: true };
  return { text: cause + " Inténtalo de nuevo dentro de unos minutos.", retry: true };
}

// What a create or join returned in `error`; `context` is {operation: "crear" | "unirse", code}.
function explainFailure(error, context) {
  const text = textOr(error, "");
  switch (text) {
    case "":
      return {
        text: (context.operation === "crear" ? "No se pudo crear la sala" : "No se pudo entrar en la sala") +
          " y el programa no dijo por qué. " + RETRY_STEP,
        retry: true,
      };
    case CLIENT_TEXTS.serviceDown:
    case CLIENT_TEXTS.serviceDownJoin:
      return {
        text: "El servicio de red de Quintarel no está en marcha en este equipo. " + serviceStartStep() +
          " Después, pulsa «Reintentar».",
        retry: true,
      };
    case CLIENT_TEXTS.tokenUnreadable:
      return {
        text: "Este usuario no tiene permiso para usar el servicio de red de Quintarel. " + tokenAccessStep(),
        retry: false,
      };
    case CLIENT_TEXTS.tunnelFailed:
      return {
        text: "No se pudo abrir el túnel en este equipo: el servicio de red de Quintarel no respondió a tiempo o no " +
          "está en marcha. " + serviceStartStep() + " Después, pulsa «Reintentar».",
        retry: true,
      };
    case CLIENT_TEXTS.noServer:
    case CLIENT_TEXTS.unreadable:
      return { text, retry: true };
    case CLIENT_TEXTS.busy:
      return { text: "Ya se está creando una sala o entrando en una. Espera a que termine.", retry: false };
    case CLIENT_TEXTS.closing:
      return { text, retry: false };
  }
  const refusal = /^Servidor devolvió error (\d+): ([\s\S]*)$/.exec(text);
  if (refusal) return explainRefusal(Number(refusal[1]), refusal[2].trim(), context);
  return { text, retry: true };
}

// A failed call of the bridge itself.
function explainCallFailure(err) {
  return { text: `Error inesperado: ${errorSentence(err)} ${RETRY_STEP}`, retry: true };
}

// What `CambiarServidor` returned in `error`; a switch during a session or an operation already
// says why and what to do.
function explainServerRefusal(error) {
  const text = textOr(error, "");
  if (text === "") return "No se pudo cambiar de servidor. Inténtalo de nuevo.";
  if (text === CLIENT_TEXTS.invalidServer) {
    return "Ese servidor no está en la configuración de este programa. Elige otro de la lista o revisa orvik-gui.conf.";
  }
  return text;
}

// What `ExpulsarCliente` returned in `error`.
const EXPEL_FAILURES = new Map([
  ["", { text: "No se pudo expulsar a este jugador. Inténtalo de nuevo.", retry: true }],
  ["No hay sesión activa", { text: "La sesión ya había terminado: no queda nadie a quien expulsar.", retry: false }],
  ["Solo el host puede expulsar", { text: "Solo el host de la sala puede expulsar a otros jugadores.", retry: false }],
  ["No se tiene token de administrador", {
    text: "Este programa no tiene el permiso de host de esta sala. Cierra la sala y crea una nueva para poder expulsar.",
    retry: false,
  }],
  ["Error en el servidor", {
    text: "El servidor no pudo expulsar a este jugador. Inténtalo de nuevo dentro de unos minutos.",
    retry: true,
  }],
]);

function explainExpelFailure(error) {
  const text = textOr(error, "");
  return EXPEL_FAILURES.get(text) || { text, retry: true };
}

// Reasons of "sala:cerrada" that say what happened but not what to do now.
const CLOSE_REASONS = new Map([
  ["Sala cerrada.", "El host ha cerrado la sala o la sala ha caducado. Pide al host el código de la sala nueva."],
  ["Se ha perdido la conexión con el servidor.",
    "Se ha perdido la conexión con el servidor: dejó de responder y el túnel se cerró. Comprueba tu conexión " +
    "a Internet y vuelve a crear o unirte a la sala."],
  ["La sala ha dejado de existir en el servidor (¿se reinició?).",
    "La sala ha dejado de existir en el servidor (¿se reinició?). Crea una sala nueva y comparte su código."],
]);

// A failure shown in the dialog: with "Reintentar" and "Cerrar" when retrying helps, else as a
// message. Yields true when the user asks to retry.
function showFailure(problem) {
  if (problem.retry) return showConfirm(problem.text, RETRY_LABELS);
  return showAlert(problem.text).then(() => false);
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

function displayName(entry) {
  return textOr(entry.nombre, "Usuario");
}

function nameKey(entry) {
  return displayName(entry).trim().toLocaleLowerCase();
}

function memberIP(entry) {
  return textOr(entry.virtual_ip, textOr(entry.virtualIP, ""));
}

const ROUTES = { directa: "directa", relay: "vía servidor" };

const PATHS = { directo: "Directo", servidor: "Por el servidor" };

function delayText(delay) {
  return typeof delay === "number" && Number.isFinite(delay) && delay >= 0 ? Math.round(delay) + " ms" : "";
}

// The path "sala:rutas" reported for a member: "Directo · 3 ms", "Por el servidor · 82 ms" or
// "Buscando conexión directa…"; empty for a path it does not know.
function pathText(route) {
  if (route.ruta === "buscando") return "Buscando conexión directa…";
  if (!Object.hasOwn(PATHS, route.ruta)) return "";
  const delay = delayText(route.latencia_ms);
  return delay ? PATHS[route.ruta] + " · " + delay : PATHS[route.ruta];
}

// The member's link as the session client reports it, when it does: online or not, the delay and
// the path, the path "sala:rutas" reported taking the place of the snapshot's. Keys it does not send
// add nothing to the row.
function linkStatus(entry) {
  const online = typeof entry.en_linea === "boolean" ? entry.en_linea : null;
  const route = isOwn(entry) ? undefined : memberPaths.get(entry.pubkey);
  const path = route ? pathText(route) : "";
  const parts = [];
  if (online !== null) parts.push(online ? "en línea" : "sin conexión");
  if (online !== false && path) {
    parts.push(path);
  } else if (online !== false) {
    const delay = delayText(entry.latencia_ms);
    if (delay) parts.push(delay);
    if (Object.hasOwn(ROUTES, entry.ruta)) parts.push(ROUTES[entry.ruta]);
  }
  if (parts.length === 0) return "";
  const kind = online !== false && path ? ` peer-path--${route.ruta}` : "";
  const state = (online === null ? "" : online ? " peer-link--on" : " peer-link--off") + kind;
  const dot = online === null ? "" : '<span class="peer-link-dot" aria-hidden="true"></span>';
  return `<span class="peer-link${state}">${dot}${escapeHtml(parts.join(" · "))}</span>`;
}

// The address whose copy button shows its check mark; it survives the redraws of the list.
const ipCopy = { ip: "", timer: null };

function memberRow(entry, userIsHost, sharedName) {
  const own = isOwn(entry);
  const ip = memberIP(entry);
  const roleClass = entry.rol === "HOST" ? "peer-role--host" : "peer-role--cliente";
  const roleText = textOr(entry.rol, "CLIENTE");
  const badges = own ? '<span class="peer-badge peer-badge--you">Tú</span>' : "";
  // Two members of one name are told apart by their addresses.
  const twin = sharedName && ip ? `<span class="peer-twin">${escapeHtml(ip)}</span>` : "";
  const copied = ip !== "" && ip === ipCopy.ip;
  const copy = ip
    ? `<button class="btn-copy-ip${copied ? " copied" : ""}" type="button" data-ip="${escapeHtml(ip)}"` +
      ` title="${copied ? "IP copiada" : "Copiar la IP"}" aria-label="Copiar la IP ${escapeHtml(ip)}">` +
      `${copied ? COPIED_ICON : COPY_ICON}</button>`
    : "";
  const expel = userIsHost && entry.rol === "CLIENTE" && !own
    ? `<button class="btn-expulsar" type="button" data-pubkey="${escapeHtml(entry.pubkey)}">Expulsar</button>`
    : "";
  const offline = entry.en_linea === false ? " peer-row--offline" : "";
  return (
    `<div class="peer-row${own ? " peer-row--you" : ""}${offline}">` +
      '<div class="peer-main">' +
        '<div class="peer-title">' +
          `<span class="peer-name" title="${escapeHtml(entry.pubkey)}">${escapeHtml(displayName(entry))}</span>` +
          twin +
          `<span class="peer-badges">${badges}</span>` +
        "</div>" +
        linkStatus(entry) +
      "</div>" +
      '<div class="peer-right">' +
        `<span class="peer-vip">${escapeHtml(ip || EMPTY)}</span>` +
        copy +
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
  const nameCounts = new Map();
  for (const m of members) nameCounts.set(nameKey(m), (nameCounts.get(nameKey(m)) || 0) + 1);
  list.innerHTML = members.map((m) => memberRow(m, userIsHost, nameCounts.get(nameKey(m)) > 1)).join("");
  for (const button of list.querySelectorAll(".btn-expulsar")) {
    button.addEventListener("click", onExpel);
  }
  for (const button of list.querySelectorAll(".btn-copy-ip")) {
    button.addEventListener("click", onCopyIP);
  }
}

async function onExpel(event) {
  event.stopPropagation();
  const pubkey = event.currentTarget.dataset.pubkey || "";
  if (!pubkey) return;
  if (!(await showConfirm("¿Estás seguro de que quieres expulsar a este usuario?"))) return;
  await expel(pubkey);
}

async function expel(pubkey) {
  let problem;
  try {
    const res = await callApp("ExpulsarCliente", pubkey);
    if (isRecord(res) && res.ok) {
      desktopState.expelled.add(pubkey);
      return;
    }
    problem = explainExpelFailure(isRecord(res) ? res.error : "");
  } catch (err) {
    problem = { text: `No se pudo expulsar a este jugador: ${errorSentence(err)} Inténtalo de nuevo.`, retry: true };
  }
  if (await showFailure(problem)) await expel(pubkey);
}

async function onCopyIP(event) {
  const ip = event.currentTarget.dataset.ip || "";
  try {
    await writeClipboard(ip);
  } catch (_) {
    return;
  }
  clearTimeout(ipCopy.timer);
  ipCopy.ip = ip;
  ipCopy.timer = setTimeout(() => {
    ipCopy.ip = "";
    renderMembers();
  }, COPY_FEEDBACK_MS);
  renderMembers();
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

function serverLabel(entry) {
  return `${entry.region} (${entry.host})`;
}

// The first server of the list that is not the current one.
function otherServer() {
  return serverList.find((s) => s.host !== servers.current);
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

// The selector shows the current server: its region and, under it, its host whole.
function showCurrentServer(current) {
  servers.current = current;
  const entry = findServer(current);
  $("server-flag").textContent = entry ? entry.flag : "🌐";
  $("server-name").textContent = entry ? entry.region : textOr(current, EMPTY);
  $("server-host").textContent = entry ? entry.host : "";
  $("server-host").classList.toggle("hidden", !entry);
  renderServerOptions(current);
}

function fillConnPanel(info) {
  const localIP = $("panel-local-ip");
  const publicIP = $("panel-public-ip");
  if (!localIP || !publicIP) return;
  showConnPanelError("");
  const record = isRecord(info) ? info : {};
  localIP.textContent = textOr(record.local_ip, EMPTY);
  publicIP.textContent = textOr(record.public_ip, EMPTY);
  showCurrentServer(currentServerOf(record));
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
        '<span class="server-option-label">' +
          `<span class="server-option-region">${escapeHtml(s.region)}</span>` +
          `<span class="server-option-host">${escapeHtml(s.host)}</span>` +
        "</span>" +
        (active === "true" ? CHECK_ICON : "") +
      "</button>"
    );
  }).join("");
  for (const option of dropdown.querySelectorAll(".server-option")) {
    option.addEventListener("click", onServerOption);
  }
}

// Switches the session client to a server of the list; on success the selector shows it and the
// choice is kept for the next start. Yields the refusal in words, or "" on success.
async function changeServer(host) {
  let res;
  try {
    res = await callApp("CambiarServidor", host);
  } catch (err) {
    return `No se pudo cambiar de servidor: ${errorSentence(err)} Inténtalo de nuevo; ${RESTART_STEP}`;
  }
  if (!isRecord(res) || !res.ok) return explainServerRefusal(isRecord(res) ? res.error : "");
  showCurrentServer(host);
  store(STORAGE_SERVIDOR, host);
  return "";
}

async function onServerOption(event) {
  const host = event.currentTarget.dataset.host || "";
  if (!host) return;
  const refusal = await changeServer(host);
  const entry = findServer(host);
  await showAlert(refusal || "Servidor cambiado a " + (entry ? serverLabel(entry) : host));
  closeDropdown();
}

// The server chosen in an earlier run, chosen again while nothing is under way.
async function restoreChosenServer() {
  const chosen = readStored(STORAGE_SERVIDOR);
  if (!findServer(chosen) || chosen === servers.current) return;
  const refusal = await changeServer(chosen);
  if (refusal) console.error("No se pudo volver al servidor elegido:", refusal);
}

// ---------------------------------------------------------------------------------------------
// Session flows

function showConnected() {
  const code = textOr(pageState.codigo, EMPTY);
  $("session-codigo").textContent = code;
  $("codigo-big").textContent = code;
  const host = pageState.rol === "HOST";
  $("session-rol-label").textContent = host ? "Anfitrión de la sala" : "Cliente";
  $("reconnect-notice").classList.add("hidden");
  setStatus("on");
  setGlow(host ? "purple" : "green");
  updateInfoBar();
  renderMembers();
  showView("conectado");
  setAskOnClose(host);
  setTrayCode(code === EMPTY ? "" : code);
}

function resetState() {
  memberPaths.clear();
  showNat("");
  pageState.conectado = false;
  pageState.codigo = "";
  pageState.virtualIP = "";
  pageState.rol = "";
  pageState.miembros = [];
  desktopState.snapshotSeen = false;
  desktopState.expelled.clear();
  $("reconnect-notice").classList.add("hidden");
  setStatus("off");
  updateInfoBar();
  renderMembers();
  setAskOnClose(false);
  setTrayCode("");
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

async function askName() {
  const input = $("input-nombre");
  const name = input.value.trim();
  if (name) {
    store(STORAGE_NOMBRE, name);
    return name;
  }
  await showAlert("Por favor, introduce un nombre para identificarte en la sala.");
  input.focus();
  return null;
}

async function onCrear() {
  const name = await askName();
  if (name) await createRoom(name);
}

async function createRoom(name) {
  showLoading("Creando sala...", { steps: CREATE_STEPS });
  let problem;
  try {
    const res = await callApp("CrearMundo", name);
    if (isRecord(res) && res.ok) {
      enterSession(res, "HOST", name);
      return;
    }
    problem = explainFailure(isRecord(res) ? res.error : "", { operation: "crear" });
  } catch (err) {
    problem = explainCallFailure(err);
  }
  showView("inicio");
  setStatus("off");
  if (await showFailure(problem)) await createRoom(name);
}

// A successful create or join: the session as the session client reported it.
function enterSession(res, rol, name) {
  pageState.conectado = true;
  desktopState.snapshotSeen = false;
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
  hideJoinError();
  showView("unirse");
  $("input-codigo").focus();
}

function hideJoinError() {
  $("error-msg").classList.add("hidden");
  $("error-actions").classList.add("hidden");
}

// The join view's error line, with the buttons that help: "Reintentar" and the search on another
// server.
function showJoinError(problem) {
  const line = $("error-msg");
  line.textContent = problem.text;
  line.classList.remove("hidden");
  const retry = $("btn-error-retry");
  const search = $("btn-error-server");
  const other = problem.otherServer ? otherServer() : undefined;
  retry.classList.toggle("hidden", !problem.retry);
  search.classList.toggle("hidden", !other);
  if (other) {
    search.textContent = "Buscar en " + other.region;
    search.title = other.host;
    search.dataset.host = other.host;
  }
  $("error-actions").classList.toggle("hidden", !problem.retry && !other);
}

function failJoin(problem) {
  showView("unirse");
  setStatus("off");
  showJoinError(problem);
}

async function onUnirseConfirm() {
  const code = $("input-codigo").value.trim().toUpperCase();
  if (code.length < 4) {
    showJoinError({ text: "El código debe tener 4 caracteres." });
    return;
  }
  hideJoinError();
  showLoading("Uniéndose a la sala " + code + "...", { steps: JOIN_STEPS });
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
      failJoin(explainFailure(isRecord(res) ? res.error : "", { operation: "unirse", code }));
      return;
    }
    enterSession(res, "CLIENTE", name);
  } catch (err) {
    failJoin(explainCallFailure(err));
  }
}

// The room may be on another server: switch to it and join again with the same code.
async function onJoinOnOtherServer(event) {
  const host = event.currentTarget.dataset.host || "";
  if (!host) return;
  const refusal = await changeServer(host);
  if (refusal) {
    showJoinError({ text: refusal });
    return;
  }
  await onUnirseConfirm();
}

// A host's leave closes the room for everyone: the warning says so, after `condition` ("Si te
// desconectas"), and counts who would go.
function roomClosingWarning(condition) {
  const others = pageState.miembros.filter((m) => !isOwn(m)).length;
  const who = others === 0 ? "" : others === 1
    ? ": 1 jugador más saldrá de ella"
    : `: ${others} jugadores más saldrán de ella`;
  return `${condition}, la sala se cerrará para todos${who}.`;
}

function leaveQuestion() {
  if (pageState.rol !== "HOST") return { text: "¿Seguro que quieres desconectarte?", labels: CONFIRM_LABELS };
  return {
    text: `${roomClosingWarning("Si te desconectas")} ¿Seguro que quieres desconectarte?`,
    labels: { ok: "Cerrar la sala", cancel: "Cancelar" },
  };
}

async function onDesconectar() {
  const question = leaveQuestion();
  if (!(await showConfirm(question.text, question.labels))) return;
  showLoading("Desconectando...", { status: "leaving" });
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

// Codes never hold the letters O and I, so one typed is the digit it looks like.
function onCodigoInput(event) {
  const input = event.currentTarget;
  const clean = input.value.toUpperCase().replace(/O/g, "0").replace(/I/g, "1").replace(/[^A-Z0-9]/g, "").slice(0, 4);
  if (input.value !== clean) input.value = clean;
}

// Enter in a field presses its form's first button: "Conectar" for the code, "Crear una sala" for
// the name, as a form's default button would.
function pressOnEnter(buttonId) {
  return (event) => {
    if (event.key !== "Enter" || event.repeat || event.isComposing) return;
    event.preventDefault();
    $(buttonId).click();
  };
}

// ---------------------------------------------------------------------------------------------
// Events from the session client

function onSalaActualizada(estado) {
  if (!estado) return;
  if (estado.codigo) pageState.codigo = String(estado.codigo);
  const before = pageState.miembros;
  setMembers(estado.miembros || []);
  if (pageState.conectado && desktopState.snapshotSeen) tellMembershipChanges(before, pageState.miembros);
  if (pageState.conectado) desktopState.snapshotSeen = true;
  updateInfoBar();
  if (pageState.conectado) showConnected();
}

function onSalaCerrada(data) {
  const motivo = textOr(isRecord(data) ? data.motivo : "", "La sala se ha cerrado.");
  const text = CLOSE_REASONS.get(motivo) || motivo;
  resetState();
  showView("inicio");
  notifyDesktop(text);
  showAlert(text);
}

// ---------------------------------------------------------------------------------------------
// The desktop: notifications while the window is in the background, and the question before the
// window closes while hosting.

function notifyDesktop(text) {
  if (document.hasFocus()) return;
  callApp("Notificar", "Quintarel", text).catch((err) => console.error("Error notificando:", err));
}

// Who joined, left or was expelled between two lists of the room.
function tellMembershipChanges(before, after) {
  const keys = (list) => new Set(list.map((m) => textOr(m.pubkey, "")));
  const was = keys(before);
  const is = keys(after);
  const code = pageState.codigo;
  for (const member of after) {
    if (!isOwn(member) && !was.has(textOr(member.pubkey, ""))) {
      notifyDesktop(`${displayName(member)} se ha unido a la sala ${code}.`);
    }
  }
  for (const member of before) {
    const key = textOr(member.pubkey, "");
    if (isOwn(member) || is.has(key)) continue;
    const expelled = desktopState.expelled.delete(key);
    notifyDesktop(expelled
      ? `${displayName(member)} ha sido expulsado de la sala ${code}.`
      : `${displayName(member)} ha salido de la sala ${code}.`);
  }
}

function setAskOnClose(ask) {
  if (desktopState.askOnClose === ask) return;
  desktopState.askOnClose = ask;
  callApp("PreguntarAlCerrar", ask).catch((err) => console.error("Error en PreguntarAlCerrar:", err));
}

function setTrayCode(code) {
  if (desktopState.trayCode === code) return;
  desktopState.trayCode = code;
  callApp("MostrarBandeja", code).catch((err) => console.error("Error en MostrarBandeja:", err));
}

// "Desconectar" in the tray icon's menu: the same question as the page's own button.
function onBandejaDesconectar() {
  if (!pageState.conectado || activeViewKey() !== "conectado" || isModalOpen()) return;
  onDesconectar();
}

// The user closes the window while hosting: closing it leaves the room, which closes it for everyone.
async function onVentanaCerrar() {
  const text = `${roomClosingWarning("Si cierras Quintarel")} ¿Seguro que quieres salir?`;
  const close = await showConfirm(text, { ok: "Cerrar la sala y salir", cancel: "Cancelar" });
  if (close) {
    callApp("CerrarVentana").catch((err) => console.error("Error cerrando la ventana:", err));
    return;
  }
  // Asked again at the next close.
  desktopState.askOnClose = false;
  setAskOnClose(pageState.conectado && pageState.rol === "HOST");
}

// The session client cannot reach what keeps the session going; the session stays until it gives up
// ("sala:cerrada") or the next snapshot shows it back ("sala:actualizada").
function onSalaReconectando(data) {
  if (!pageState.conectado || activeViewKey() !== "conectado") return;
  const motivo = textOr(isRecord(data) ? data.motivo : "", "El servidor no responde.");
  $("reconnect-msg").textContent =
    sentence(motivo) + " La sala sigue abierta mientras el túnel siga activo; no hace falta que hagas nada.";
  $("reconnect-notice").classList.remove("hidden");
  setStatus("reconnecting");
}

const NAT_TYPES = { abierto: "NAT abierto", moderado: "NAT moderado", estricto: "NAT estricto", desconocido: "desconocido" };

// This computer's NAT in the connection panel; the row stays hidden while no report came.
function showNat(nat) {
  const row = $("panel-nat-row");
  if (!row) return;
  const known = Object.hasOwn(NAT_TYPES, nat);
  $("panel-nat").textContent = known ? NAT_TYPES[nat] : EMPTY;
  row.classList.toggle("hidden", !known);
}

// Each member's path and this computer's NAT, as the daemon's routes show them. A daemon without
// them sends nothing, and the rows stay as the snapshots draw them.
function onSalaRutas(data) {
  if (!isRecord(data) || !pageState.conectado) return;
  memberPaths.clear();
  for (const m of Array.isArray(data.miembros) ? data.miembros : []) {
    if (isRecord(m) && typeof m.pubkey === "string") memberPaths.set(m.pubkey, m);
  }
  showNat(typeof data.nat === "string" ? data.nat : "");
  renderMembers();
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
  runtime.EventsOn("sala:reconectando", onSalaReconectando);
  runtime.EventsOn("ventana:cerrar", onVentanaCerrar);
  runtime.EventsOn("bandeja:desconectar", onBandejaDesconectar);
  runtime.EventsOn("sala:rutas", onSalaRutas);
}

// ---------------------------------------------------------------------------------------------
// Start-up

function attachHandlers() {
  $("btn-crear").addEventListener("click", onCrear);
  $("btn-unirse-open").addEventListener("click", onUnirseOpen);
  $("btn-back-unirse").addEventListener("click", () => showView("inicio"));
  $("btn-unirse-confirm").addEventListener("click", onUnirseConfirm);
  $("btn-error-retry").addEventListener("click", onUnirseConfirm);
  $("btn-error-server").addEventListener("click", onJoinOnOtherServer);
  $("btn-desconectar").addEventListener("click", onDesconectar);
  $("btn-copy").addEventListener("click", onCopy);
  $("input-nombre").addEventListener("keydown", pressOnEnter("btn-crear"));
  const codigo = $("input-codigo");
  codigo.addEventListener("input", onCodigoInput);
  codigo.addEventListener("keydown", pressOnEnter("btn-unirse-confirm"));
  document.addEventListener("keydown", onModalKey, true);
}

// The session the session client reports, shown unless the user has already begun something else.
function restoreSession(estado, storedName) {
  pageState.conectado = true;
  desktopState.snapshotSeen = pageState.miembros.length > 0;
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
  const storedName = readStored(STORAGE_NOMBRE);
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
      await restoreChosenServer();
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
