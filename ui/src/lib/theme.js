export const THEME_KEY = 'mirvek.theme';
const DARK_QUERY = '(prefers-color-scheme: dark)';

export function resolveTheme(preference, prefersDark) {
  return preference === 'dark' || (preference === 'system' && prefersDark) ? 'dark' : 'light';
}

function prefersDark() {
  try {
    return window.matchMedia(DARK_QUERY).matches;
  } catch {
    return false;
  }
}

export function storedPreference() {
  try {
    return window.localStorage.getItem(THEME_KEY) ?? 'system';
  } catch {
    return 'system';
  }
}

// Kept for the first paint of a reload (sessionStorage) and of the page outside the shell
// (localStorage); see public/theme-init.js.
export function applyTheme(preference) {
  for (const storage of ['sessionStorage', 'localStorage']) {
    try {
      window[storage].setItem(THEME_KEY, preference);
    } catch {
      // The attribute is still set: a full storage only costs the first paint of a later load.
    }
  }
  document.documentElement.setAttribute('data-theme', resolveTheme(preference, prefersDark()));
}

// Follows the system's scheme while the operator's choice is "system". Returns the remover.
export function installSchemeFollower() {
  const mq = window.matchMedia(DARK_QUERY);
  const onChange = () => {
    if (storedPreference() === 'system') applyTheme('system');
  };
  mq.addEventListener('change', onChange);
  return () => mq.removeEventListener('change', onChange);
}
