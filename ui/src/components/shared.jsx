import { useState } from 'preact/hooks';
import { TextInput, cx } from './ui.jsx';

// One current-action marker per screen: set when an action starts, cleared when it ends. Starting
// an action also clears the screen's message.
export function useAction(clearMessage) {
  const [action, setAction] = useState(null);
  const run = async (name, body) => {
    setAction(name);
    clearMessage?.(null);
    try {
      await body();
    } finally {
      setAction(null);
    }
  };
  return [action, run];
}

// The device token is typed into a password field and never offered for autocompletion.
export function TokenInput(props) {
  return <TextInput type="password" class="font-mono" placeholder="••••••••••••••••" autocomplete="off" {...props} />;
}

// A scrolling table of preview rows with its header kept in view. A column with a `width` (px) keeps
// exactly that width: the cell is given the width (a cell ignores max-width) and its text sits in a
// block no wider than the cell, cut with an ellipsis.
export function PreviewTable({ columns, rows, class: klass, minWidth }) {
  return (
    <div class={cx('focus-ring overflow-auto rounded-input border border-line', klass)}>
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
