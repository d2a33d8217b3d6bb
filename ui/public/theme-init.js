// Runs before the bundle so the first paint already has the operator's theme.
(function () {
  try {
    var pref = window.localStorage.getItem('mirvek.theme');
    if (pref === null) pref = 'system';
    var dark =
      pref === 'dark' ||
      (pref === 'system' && window.matchMedia('(prefers-color-scheme: dark)').matches);
    document.documentElement.setAttribute('data-theme', dark ? 'dark' : 'light');
  } catch (e) {
    // Unreadable storage leaves the light theme until the saved configuration applies its own.
  }
})();
