import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { TextInput, cx } from './ui.jsx';

// One current-action marker per screen: set when an action starts, cleared when it ends. Starting
// an action also clears the screen's message. When an action ends, what it showed is brought into
// view and the focus settled (see useReveal): `revealFor(name)` gives the refs of the elements to
// show, most important first, the screen's message among them.
export function useAction(clearMessage, revealFor) {
  const [action, setAction] = useState(null);
  const show = useReveal();
  const run = async (name, body) => {
    setAction(name);
    clearMessage?.(null);
    try {
      await body();
    } finally {
      setAction(null);
      if (revealFor) show(...revealFor(name));
    }
  };
  return [action, run, show];
}

// Asks for refs' elements to be shown once the page shows the state set so far: they are scrolled
// into view (see reveal), then the focus is settled (see settleFocus). Every screen's result of an
// action goes through here, so that what the operator did always shows where they look.
export function useReveal() {
  const pending = useRef(null);
  const [asked, setAsked] = useState(0);
  useLayoutEffect(() => {
    const wanted = pending.current;
    pending.current = null;
    if (!wanted) return;
    const els = wanted.map((r) => r?.current);
    reveal(els);
    settleFocus(els);
  }, [asked]);
  return (...refs) => {
    pending.current = refs;
    setAsked((n) => n + 1);
  };
}

const live = (el) => el instanceof HTMLElement && el.isConnected;

// Whether the whole element lies in the visible part of the box that scrolls it (or of the window).
function inView(el) {
  const r = el.getBoundingClientRect();
  if (r.width === 0 && r.height === 0) return false;
  const box = scrollerOf(el);
  const top = box ? box.getBoundingClientRect().top + box.clientTop : 0;
  const bottom = box ? top + box.clientHeight : window.innerHeight;
  return r.top >= top - 1 && r.bottom <= bottom + 1;
}

// The element itself when the focus can go there, else the first control inside it.
const focusTarget = (el) => (el.matches(FOCUSABLE) ? el : (focusables(el)[0] ?? null));

// After an action: a failure's notice (danger) takes the focus, since reading it is all there is to
// do. Otherwise the focus stays where it is while that is in view (as a rule the control that ran
// the action, beside its result); when the result was brought into view away from it, the focus
// goes to the first element shown that can take it (the result's own box, or the notice), so that
// the next key starts from what the operator is reading and not from a place out of sight.
function settleFocus(shown) {
  const els = shown.filter(live);
  const failure = els.find((el) => el.dataset.tone === 'danger' && el.tabIndex === -1);
  if (failure) {
    failure.focus({ preventScroll: true });
    return;
  }
  const at = document.activeElement;
  if (live(at) && at !== document.body && inView(at)) return;
  for (const el of els) {
    const target = inView(el) ? focusTarget(el) : null;
    if (target) {
      target.focus({ preventScroll: true });
      return;
    }
  }
}

// The box of an action's result: when the result is brought into view away from the control that
// ran the action, the focus goes to the box (see settleFocus) and shows there. Never a Tab stop.
export function ResultBox({ boxRef, class: klass, children, ...rest }) {
  return (
    <div ref={boxRef} tabIndex={-1} class={cx('focus-target rounded-input', klass)} {...rest}>
      {children}
    </div>
  );
}

const REVEAL_MARGIN = 16;

function scrollerOf(el) {
  for (let p = el.parentElement; p; p = p.parentElement) {
    if (/(auto|scroll)/.test(getComputedStyle(p).overflowY) && p.scrollHeight > p.clientHeight) return p;
  }
  return null;
}

// Scrolls the box around `els` the least that shows the first of them (from its top when it is
// taller than the box), and the next ones too as long as everything shown fits in the box
// together. Missing elements are passed over. A result or a message that appears below or above
// the part of the screen in view would otherwise change nothing that the operator sees.
export function reveal(els) {
  const list = els.filter((el) => el instanceof Element && el.isConnected);
  if (list.length === 0) return;
  const box = scrollerOf(list[0]);
  if (!box) return;
  const viewTop = box.getBoundingClientRect().top + box.clientTop;
  const viewBottom = viewTop + box.clientHeight;
  let top = Infinity;
  let bottom = -Infinity;
  for (const el of list) {
    const r = el.getBoundingClientRect();
    const t = Math.min(top, r.top);
    const b = Math.max(bottom, r.bottom);
    if (top !== Infinity && b - t > box.clientHeight - 2 * REVEAL_MARGIN) break;
    top = t;
    bottom = b;
  }
  if (top - REVEAL_MARGIN < viewTop) box.scrollTop -= viewTop - (top - REVEAL_MARGIN);
  else if (bottom + REVEAL_MARGIN > viewBottom) box.scrollTop += Math.min(bottom + REVEAL_MARGIN - viewBottom, top - REVEAL_MARGIN - viewTop);
}

// The id of the text of the shell's notice about an unusable data folder.
export const DATA_FOLDER_NOTICE_ID = 'data-folder-problem';

// While the data folder cannot be used, the shell refuses every command that writes there or sends
// for the worker: saving settings, storing or removing the token, a sync, a diagnostics package. A
// control that would start one is disabled and described by the shell's notice, which says once
// why and what to do first. Spread the result after the control's own `disabled`.
export const forbiddenByFolder = (blocked) => (blocked ? { disabled: true, 'aria-describedby': DATA_FOLDER_NOTICE_ID } : {});

// The device token is typed into a password field and never offered for autocompletion.
export function TokenInput(props) {
  return <TextInput type="password" class="font-mono" placeholder="••••••••••••••••" autocomplete="off" {...props} />;
}

// A scrolling table of preview rows with its header kept in view. A column with a `width` (px) keeps
// exactly that width: the cell is given the width (a cell ignores max-width) and its text sits in a
// block no wider than the cell, cut with an ellipsis.
// The box scrolls, so Tab reaches it and the arrow keys scroll it.
export function PreviewTable({ columns, rows, class: klass, minWidth, label }) {
  return (
    <div tabIndex={0} role="region" aria-label={label} class={cx('focus-ring overflow-auto rounded-input border border-line', klass)}>
      <table class="w-full text-[11px]" style={{ minWidth }}>
        <thead class="sticky top-0 bg-table-header text-content-muted">
          <tr>
            {columns.map((c) => (
              <th key={c.label} class={cx('px-2 py-1.5 font-medium', c.right ? 'text-right' : 'text-left')} style={widthStyle(c)}>
                {c.label}
              </th>
            ))}
          </tr>
        </thead>
        <tbody>
          {rows.map((r, i) => (
            <tr key={i} class="border-t border-line">
              {columns.map((c) =>
                c.width ? (
                  <td key={c.label} class="p-0" style={widthStyle(c)}>
                    <div class={cx('truncate px-2 py-1', c.cellClass)} style={{ maxWidth: `${c.width}px` }}>
                      {c.cell(r)}
                    </div>
                  </td>
                ) : (
                  <td key={c.label} class={cx('px-2 py-1', c.right && 'text-right', c.cellClass)}>
                    {c.cell(r)}
                  </td>
                ),
              )}
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

const widthStyle = (c) => (c.width ? { width: `${c.width}px`, maxWidth: `${c.width}px` } : undefined);

const FOCUSABLE = 'a[href], button, input, select, textarea, summary, [tabindex]';

// The controls inside `root` that Tab reaches, in document order.
export const focusables = (root) =>
  [...root.querySelectorAll(FOCUSABLE)].filter((el) => !el.disabled && el.tabIndex >= 0 && el.type !== 'hidden' && el.getClientRects().length > 0);

const TEXT_INPUTS = new Set(['text', 'password', 'url', 'email', 'search', 'tel', 'number', 'date']);

// Enter in a text field of a block runs the block's main action by clicking its button marked
// `data-default-action`: a disabled button ignores the click, so Enter does exactly what that
// click would. Only fields answer; Enter on a button or a select keeps its own meaning.
export function enterRunsDefault(e) {
  if (e.key !== 'Enter' || e.isComposing || e.shiftKey || e.ctrlKey || e.altKey || e.metaKey) return;
  const field = e.target;
  if (!(field instanceof HTMLInputElement) || !TEXT_INPUTS.has(field.type)) return;
  const button = e.currentTarget.querySelector('[data-default-action]');
  if (!button) return;
  e.preventDefault();
  e.stopPropagation();
  button.click();
}

// A scrolling list of any length: only the lines in view (and a few around them) are in the page,
// between spacers that keep the scroll bar true, so a folder of many thousand files costs no more
// than a few dozen lines. Every line has the same height, `rowHeight` px; the box is at most
// `maxHeight` px high, reached by Tab and scrolled by the keyboard. Past `maxRows` lines the rest is
// only counted, so the box stays within what the engine can lay out.
export function WindowedList({ items, rowHeight, maxHeight, maxRows = 100000, overscan = 8, label, renderRow, moreText, class: klass }) {
  const [top, setTop] = useState(0);
  const box = useRef(null);
  // A new list starts at its top.
  useLayoutEffect(() => {
    if (box.current) box.current.scrollTop = 0;
    setTop(0);
  }, [items]);
  const count = Math.min(items.length, maxRows);
  const first = Math.max(0, Math.floor(top / rowHeight) - overscan);
  const last = Math.min(count, Math.ceil((top + maxHeight) / rowHeight) + overscan);
  const shown = [];
  for (let i = first; i < last; i++) {
    shown.push(
      <li key={i} aria-setsize={items.length} aria-posinset={i + 1} style={{ height: `${rowHeight}px` }}>
        {renderRow(items[i], i)}
      </li>,
    );
  }
  return (
    <div class={klass}>
      <div
        ref={box}
        tabIndex={0}
        role="region"
        aria-label={label}
        class="focus-ring overflow-auto rounded-badge"
        style={{ maxHeight: `${maxHeight}px` }}
        onScroll={(e) => setTop(e.currentTarget.scrollTop)}
      >
        <div style={{ height: `${count * rowHeight}px`, position: 'relative' }}>
          <ul style={{ position: 'absolute', left: 0, right: 0, top: `${first * rowHeight}px` }}>{shown}</ul>
        </div>
      </div>
      {items.length > count ? <div class="mt-1 text-[11px] text-content-muted">{moreText(items.length - count)}</div> : null}
    </div>
  );
}
