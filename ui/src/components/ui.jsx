import { useLayoutEffect, useRef } from 'preact/hooks';
import { LoaderCircle } from 'lucide-preact';
import { numberOr } from '../lib/numbers.js';

const cx = (...parts) => parts.filter(Boolean).join(' ');

const BUTTON_VARIANTS = {
  primary: 'bg-accent text-accent-content border-transparent shadow-sm hover:bg-accent-hover',
  secondary: 'bg-surface text-content border-line hover:bg-surface-hover',
  ghost: 'bg-transparent border-transparent text-content-secondary hover:bg-surface-hover hover:text-content',
  danger: 'bg-danger text-app border-transparent hover:opacity-90',
};
const BUTTON_SIZES = {
  md: 'h-10 px-4 text-[14px] leading-5 gap-2',
  sm: 'h-8 px-3 text-[13px] gap-1.5',
};

// A focused button that disables itself while its action runs loses the focus to the page (the
// engine blurs disabled controls), and the next Tab would start from the top. The button notes that
// it had the focus and takes it back once it is enabled again, unless the focus has gone elsewhere
// in the meantime.
function useFocusKept(disabled) {
  const el = useRef(null);
  const had = useRef(false);
  useLayoutEffect(() => {
    const b = el.current;
    if (!b) return undefined;
    const note = () => {
      if (b.disabled) had.current = true;
    };
    const movedOn = (e) => {
      if (e.target !== b) had.current = false;
    };
    b.addEventListener('blur', note);
    document.addEventListener('focusin', movedOn);
    return () => {
      b.removeEventListener('blur', note);
      document.removeEventListener('focusin', movedOn);
    };
  }, []);
  useLayoutEffect(() => {
    const b = el.current;
    if (!b) return;
    if (disabled) {
      if (document.activeElement === b) had.current = true;
      return;
    }
    if (!had.current) return;
    had.current = false;
    const at = document.activeElement;
    if (at === null || at === document.body) b.focus({ preventScroll: true });
  }, [disabled]);
  return el;
}

export function Button({ variant = 'primary', size = 'md', type = 'button', class: klass, className, children, ...rest }) {
  const el = useFocusKept(Boolean(rest.disabled));
  return (
    <button
      ref={el}
      type={type}
      class={cx(
        'focus-ring inline-flex items-center justify-center whitespace-nowrap rounded-button border font-medium transition-colors duration-hover disabled:pointer-events-none disabled:opacity-50',
        BUTTON_VARIANTS[variant] ?? BUTTON_VARIANTS.primary,
        BUTTON_SIZES[size] ?? BUTTON_SIZES.md,
        klass,
        className,
      )}
      {...rest}
    >
      {children}
    </button>
  );
}

// The spinning loader that stands before a button's text while its action runs.
export function Spinner({ size = 16, class: klass }) {
  return <LoaderCircle size={size} class={cx('shrink-0 animate-spin', klass)} aria-hidden="true" />;
}

export function Card({ class: klass, className, children, ...rest }) {
  return (
    <div class={cx('surface-card p-5 md:p-6', klass, className)} {...rest}>
      {children}
    </div>
  );
}

const BADGE_VARIANTS = {
  neutral: 'bg-surface-secondary text-content-secondary',
  success: 'bg-success-soft text-success',
  warning: 'bg-warning-soft text-warning',
  danger: 'bg-danger-soft text-danger',
  info: 'bg-info-soft text-info',
  accent: 'bg-accent-soft text-accent',
};

export function Badge({ variant = 'neutral', class: klass, className, children, ...rest }) {
  return (
    <span
      data-variant={variant}
      class={cx(
        'inline-flex items-center gap-1 whitespace-nowrap rounded-badge px-2 py-0.5 text-[12px] font-medium leading-5',
        BADGE_VARIANTS[variant] ?? BADGE_VARIANTS.neutral,
        klass,
        className,
      )}
      {...rest}
    >
      {children}
    </span>
  );
}

export function Field({ label, hint, error, class: klass, className, children, ...rest }) {
  return (
    <label class={cx('flex flex-col gap-1.5', klass, className)} {...rest}>
      <span class="text-[13px] font-medium text-content-secondary">{label}</span>
      {children}
      {error ? (
        <span class="text-[11px] font-medium text-danger">{error}</span>
      ) : hint ? (
        <span class="text-[11px] text-content-muted">{hint}</span>
      ) : null}
    </label>
  );
}

const INPUT =
  'focus-ring h-10 w-full rounded-input border border-input-border bg-input px-3 text-[14px] leading-5 text-content placeholder:text-content-muted disabled:cursor-not-allowed disabled:bg-disabled disabled:text-disabled-content';

export function TextInput({ class: klass, className, ...rest }) {
  return <input class={cx(INPUT, klass, className)} {...rest} />;
}

export function Select({ options = [], value, class: klass, className, ...rest }) {
  return (
    <select class={cx(INPUT, klass, className)} value={value} {...rest}>
      {options.map((o) => (
        <option key={o.value} value={o.value}>
          {o.label}
        </option>
      ))}
    </select>
  );
}

export function Switch({ checked, onChange, label, description, disabled = false, class: klass }) {
  return (
    <div
      class={cx(
        'flex items-start gap-3 rounded-input border border-line bg-surface px-3 py-2.5 transition-colors duration-hover',
        disabled ? 'opacity-60' : 'hover:bg-surface-hover',
        klass,
      )}
    >
      <button
        type="button"
        role="switch"
        aria-checked={checked ? 'true' : 'false'}
        aria-label={label}
        disabled={disabled}
        onClick={() => onChange?.(!checked)}
        class={cx(
          'focus-ring inline-flex h-5 w-9 shrink-0 items-center rounded-full border border-transparent p-0.5 transition-colors duration-hover disabled:cursor-not-allowed',
          // Off, the track has the tone of an input's outline: the surface-coloured knob and the
          // track then both stand out from the row.
          checked ? 'bg-accent' : 'bg-input-border',
        )}
      >
        <span
          class={cx(
            'h-4 w-4 rounded-full bg-surface shadow-sm transition-transform duration-150',
            checked ? 'translate-x-4' : 'translate-x-0',
          )}
        />
      </button>
      <span class="flex min-w-0 flex-col">
        <span class="text-[13px] font-medium text-content">{label}</span>
        {description ? <span class="text-[11px] text-content-muted">{description}</span> : null}
      </span>
    </div>
  );
}

const NOTICE_TONES = {
  info: 'bg-info-soft text-info',
  success: 'bg-success-soft text-success',
  warning: 'bg-warning-soft text-warning',
  danger: 'bg-danger-soft text-danger',
};

export function Notice({ tone = 'info', title, class: klass, children }) {
  return (
    <div
      role={tone === 'danger' ? 'alert' : 'status'}
      data-tone={tone}
      class={cx('relative rounded-input px-3 py-2 text-[12px]', NOTICE_TONES[tone] ?? NOTICE_TONES.info, klass)}
    >
      <span class="notice-edge" aria-hidden="true" />
      {title ? <div class="font-medium">{title}</div> : null}
      {title ? <div class="mt-1">{children}</div> : children}
    </div>
  );
}

// Title and subtitle of a screen.
export function PageTitle({ title, subtitle, children }) {
  return (
    <div class="flex flex-wrap items-start justify-between gap-3">
      <div class="min-w-0">
        <h1 class="text-[20px] font-semibold text-content">{title}</h1>
        <p class="mt-1 text-[13px] text-content-secondary">{subtitle}</p>
      </div>
      {children}
    </div>
  );
}

export function CardTitle({ title, subtitle, children }) {
  return (
    <div class="flex flex-wrap items-start justify-between gap-3">
      <div class="min-w-0">
        <h2 class="text-[15px] font-semibold text-content">{title}</h2>
        {subtitle ? <p class="mt-0.5 text-[12px] text-content-muted">{subtitle}</p> : null}
      </div>
      {children ? <div class="flex flex-wrap items-center gap-2">{children}</div> : null}
    </div>
  );
}

export { cx };

// A number field that writes a number on every change; an empty, unfinished or zero entry writes
// `fallback` and shows it at once, even when the stored value does not change.
export function NumberInput({ value, fallback, onValue, ...rest }) {
  return (
    <TextInput
      type="number"
      value={value}
      onInput={(e) => {
        const text = e.currentTarget.value;
        const n = numberOr(text, fallback);
        if (text === '' || n !== Number(text)) e.currentTarget.value = String(n);
        onValue(n);
      }}
      {...rest}
    />
  );
}
