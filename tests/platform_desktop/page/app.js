// The smoke page's own script: served from app://main, so the page policy admits it.
window.__appRan = true;
window.__mockupReport = new Promise((resolve) => {
  window.addEventListener('message', (event) => {
    if (event.data && event.data.mockupReport) resolve(event.data.mockupReport);
  });
});
document.addEventListener('DOMContentLoaded', () => {
  document.getElementById('status').textContent =
    window.__BRISKLODE_INTERNALS__ && window.__BRISKLODE_INTERNALS__.inShell ? 'in shell' : 'no shell';
});
