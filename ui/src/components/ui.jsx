import { useRef, useState } from 'preact/hooks';
import { LoaderCircle } from 'lucide-preact';
import { numberOr } from '../lib/numbers.js';

const cx = (...parts) => parts.filter(Boolean).join(' ');

// Disabled (or refusing clicks while its own action runs), a button is drawn in the disabled colours
// instead of faded: a faded accent still reads as a button to press on a dark surface. A ghost
// button keeps no fill.
const OFF_TEXT = 'disabled:text-disabled-content aria-disabled:text-disabled-content';
const OFF_FILL = `${OFF_TEXT} disabled:bg-disabled aria-disabled:bg-disabled disabled:border-line aria-disabled:border-line disabled:shadow-none aria-disabled:shadow-none`;
const BUTTON_VARIANTS = {
  primary: `bg-accent text-accent-content border-transparent shadow-sm hover:bg-accent-hover ${OFF_FILL}`,
  secondary: `bg-surface text-content border-line hover:bg-surface-hover ${OFF_FILL}`,
  ghost: `bg-transparent border-transparent text-content-secondary hover:bg-surface-hover hover:text-content ${OFF_TEXT}`,
  danger: `bg-danger text-app border-transparent hover:opacity-90 ${OFF_FILL}`,
};
const BUTTON_SIZES = {
  md: 'h-10 px-4 text-[14px] leading-5 gap-2',
  sm: 'h-8 px-3 text-[13px] gap-1.5',
};

// A button disabled while it has the focus (its own action, started from it, now runs) would lose
// the focus to the page: the engine blurs disabled controls, and the keyboard user would start again
// from the top. Such a button stays focusable and only refuses clicks (aria-disabled) until it is
// enabled again or the focus moves on; any other disabled button is disabled outright.
function useDisabledKeepingFocus(disabled) {
  const el = useRef(null);
  const soft = useRef(false);
  const [, redraw] = useState(0);
  if (!disabled) soft.current = false;
  else if (!soft.current && el.current !== null && el.current === document.activeElement) soft.current = true;
  const onBlur = () => {
    if (!soft.current) return;
    soft.current = false;
    redraw((n) => n + 1);
  };
  return { el, soft: disabled && soft.current, onBlur };
}

export function Button({ variant = 'primary', size = 'md', type = 'button', class: klass, className, children, disabled = false, onClick, onBlur, ...rest }) {
  const keep = useDisabledKeepingFocus(Boolean(disabled));
  return (
    <button
      ref={keep.el}
      type={type}
      class={cx(
        'focus-ring inline-flex items-center justify-center whitespace-nowrap rounded-button border font-medium transition-colors duration-hover disabled:pointer-events-none aria-disabled:pointer-events-none',
        BUTTON_VARIANTS[variant] ?? BUTTON_VARIANTS.primary,
        BUTTON_SIZES[size] ?? BUTTON_SIZES.md,
        klass,
        className,
      )}
      disabled={Boolean(disabled) && !keep.soft}
      aria-disabled={keep.soft ? 'true' : undefined}
      onClick={(e) => {
        if (disabled) {
          e.preventDefault();
          return;
        }
        onClick?.(e);
      }}
      onBlur={(e) => {
        keep.onBlur();
        onBlur?.(e);
      }}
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

// Disabled, a field loses the outline that marks a field to type in, not only its text's colour.
const INPUT =
  'focus-ring h-10 w-full rounded-input border border-input-border bg-input px-3 text-[14px] leading-5 text-content placeholder:text-content-muted disabled:cursor-not-allowed disabled:border-line disabled:bg-disabled disabled:text-disabled-content';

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

export function Switch({ checked, onChange, label, description, disabled = false, class: klass, ...rest }) {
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
        {...rest}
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

// `focusable`: the screen may put the focus on the notice itself (never Tab), when it is what the
// operator's action left to read (see settleFocus). Moved there by the page, the focus shows its
// ring however the action was started, mouse included: it is not where the operator put it.
export function Notice({ tone = 'info', title, class: klass, boxRef, focusable = false, children }) {
  return (
    <div
      ref={boxRef}
      role={tone === 'danger' ? 'alert' : 'status'}
      data-tone={tone}
      tabIndex={focusable ? -1 : undefined}
      class={cx('relative rounded-input px-3 py-2 text-[12px]', NOTICE_TONES[tone] ?? NOTICE_TONES.info, focusable && 'focus-target', klass)}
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

// A number field that writes a number on every change; an empty or zero entry writes `fallback` and
// shows it at once, even when the stored value does not change. The fallback shown is left selected,
// so the next key typed replaces it instead of adding to it (60, then 10 typed, is 10, not 6010).
// An entry the engine cannot read yet (a lone minus sign, "1e") also writes the fallback, but keeps
// its text while the operator goes on typing (the value is not pressed back into the field then);
// if it is left that way, or Enter is pressed on it, the field shows the fallback.
export function NumberInput({ value, fallback, onValue, ...rest }) {
  const unfinished = useRef(false);
  const showFallback = (field) => {
    unfinished.current = false;
    field.value = String(fallback);
    field.select();
  };
  const settle = (field) => {
    if (field.validity.badInput) showFallback(field);
  };
  return (
    <TextInput
      type="number"
      value={unfinished.current ? undefined : value}
      onInput={(e) => {
        const field = e.currentTarget;
        const text = field.value;
        const n = numberOr(text, fallback);
        unfinished.current = field.validity.badInput;
        if (!unfinished.current && (text === '' || n !== Number(text))) showFallback(field);
        onValue(n);
      }}
      onChange={(e) => settle(e.currentTarget)}
      onKeyDown={(e) => {
        // Enter may save at once: the field first shows what will be saved.
        if (e.key === 'Enter') settle(e.currentTarget);
      }}
      {...rest}
    />
  );
}
