// Shared prologue: resolves with the page's end-to-end hook once it is installed.
function brisklodeHook() {
  return new Promise((resolve) => {
    if (window.__BRISKLODE_E2E__) resolve(window.__BRISKLODE_E2E__);
    else window.addEventListener("brisklode:e2e-ready", () => resolve(window.__BRISKLODE_E2E__), { once: true });
  });
}
