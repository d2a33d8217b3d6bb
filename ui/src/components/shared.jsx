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

// A scrolling table of preview rows with its header kept in view.
export function PreviewTable({ columns, rows, class: klass, minWidth }) {
  return (
    <div class={cx('overflow-auto rounded-input border border-line', klass)}>
      <table class="w-full text-[11px]" style={{ minWidth }}>
        <thead class="sticky top-0 bg-table-header text-content-muted">
          <tr>
            {columns.map((c) => (
              <th key={c.label} class={cx('px-2 py-1.5 font-medium', c.right ? 'text-right' : 'text-left')}>
                {c.label}
              </th>
            ))}
          </tr>
        </thead>
        <tbody>
          {rows.map((r, i) => (
            <tr key={i} class="border-t border-line">
              {columns.map((c) => (
                <td key={c.label} class={cx('px-2 py-1', c.right && 'text-right', c.cellClass)}>
                  {c.cell(r)}
                </td>
              ))}
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}
