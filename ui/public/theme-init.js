// Runs before the bundle so the first paint already has the operator's theme. The bundle learns
// the configured theme only later, from the shell; until then the first of these holds:
// - what this page last applied in this run (kept across a reload of the page, e.g. after an import);
// - the theme the shell read from the configuration at the start (__MIRVEK_THEME__, set before
//   any of the page's scripts run);
// - what the page last applied in an earlier run (the page outside the shell has only this).
(function () {
  var pref = null;
  try {
    pref = window.sessionStorage.getItem('mirvek.theme');
  } catch (e) {
    // Without it a reload shows the start's theme until the configuration applies its own.
  }
  pref = pref || window.__MIRVEK_THEME__ || null;
  try {
    if (!pref) pref = window.localStorage.getItem('mirvek.theme') || 'system';
    var dark =
      pref === 'dark' ||
      (pref === 'system' && window.matchMedia('(prefers-color-scheme: dark)').matches);
    document.documentElement.setAttribute('data-theme', dark ? 'dark' : 'light');
  } catch (e) {
    // Unreadable storage leaves the light theme until the saved configuration applies its own.
  }
})();
