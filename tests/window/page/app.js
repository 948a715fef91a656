'use strict';
// Subscribes before the page has loaded, so that events emitted during loading are seen.
window.eventos = [];
for (const nombre of ['prueba:inicio', 'prueba:evento', 'bandeja:desconectar', 'ventana:cerrar']) {
  window.runtime.EventsOn(nombre, (datos) => window.eventos.push({ nombre, datos }));
}
document.addEventListener('DOMContentLoaded', () => {
  document.getElementById('servidores').textContent = JSON.stringify(window.QUINTAREL_SERVERS);
  // As the real page does at each load; the program notes the call when asked to.
  window.App.ObtenerEstadoSesion();
});
