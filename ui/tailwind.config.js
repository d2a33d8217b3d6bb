// Every colour is a role that reads one design token, so switching data-theme recolours the page.
// Colours are plain var() values: no opacity modifiers (they would need color-mix, which the
// embedded engine does not have).
const v = (name) => `var(--${name})`;

const colors = {
  transparent: 'transparent',
  current: 'currentColor',
  content: { DEFAULT: v('text-primary'), secondary: v('text-secondary'), muted: v('text-muted') },
  accent: {
    DEFAULT: v('accent'),
    hover: v('accent-hover'),
    soft: v('accent-soft'),
    content: v('text-on-accent'),
  },
  success: { DEFAULT: v('success'), soft: v('success-soft') },
  warning: { DEFAULT: v('warning'), soft: v('warning-soft') },
  danger: { DEFAULT: v('danger'), soft: v('danger-soft') },
  info: { DEFAULT: v('info'), soft: v('info-soft') },
  app: v('bg-app'),
  surface: { DEFAULT: v('surface'), secondary: v('surface-secondary'), hover: v('surface-hover') },
  sidebar: v('sidebar-bg'),
  line: v('border-subtle'),
  input: { DEFAULT: v('input-bg'), border: v('input-border') },
  disabled: { DEFAULT: v('disabled-bg'), content: v('disabled-text') },
  'table-header': v('table-header'),
  overlay: v('overlay'),
};

/** @type {import('tailwindcss').Config} */
export default {
  content: ['./index.html', './src/**/*.{js,jsx}'],
  theme: {
    screens: { sm: '640px', md: '768px', wide: '1200px' },
    colors,
    borderColor: ({ theme }) => ({ ...theme('colors'), DEFAULT: v('border-subtle') }),
    fontFamily: {
      sans: ['Inter', 'system-ui', '-apple-system', 'BlinkMacSystemFont', '"Segoe UI"', 'sans-serif'],
      mono: ['"JetBrains Mono"', 'ui-monospace', 'SFMono-Regular', 'monospace'],
    },
    extend: {
      borderRadius: { button: '8px', input: '8px', badge: '6px', card: '12px' },
      transitionDuration: { hover: '120ms' },
      transitionTimingFunction: { DEFAULT: 'cubic-bezier(.4, 0, .2, 1)' },
    },
  },
  corePlugins: {
    textOpacity: false,
    backgroundOpacity: false,
    borderOpacity: false,
    divideOpacity: false,
    placeholderOpacity: false,
    ringOpacity: false,
  },
  plugins: [],
};
