import { PreviewTable, WindowedList } from '../../components/shared.jsx';
import { centsPlain, formatBytes, formatLocalStamp } from '../../lib/format.js';
import { SMALL_LABEL } from './labels.js';

const isNone = (v) => v === null || v === undefined;
const PREVIEW_COLUMNS = [
  { label: 'File', cell: (r) => r.file, width: 160, cellClass: 'font-mono' },
  { label: 'Riga', cell: (r) => r.line, cellClass: 'numeric' },
  { label: 'Tipo', cell: (r) => r.kind ?? '—' },
  // The reply's times are UTC; the operator reads them on this computer's clock.
  { label: 'Quando', cell: (r) => (isNone(r.occurredAt) ? '—' : formatLocalStamp(r.occurredAt)) },
  { label: 'Importo', cell: (r) => (isNone(r.amountCents) ? '—' : centsPlain(r.amountCents)), right: true, cellClass: 'numeric' },
];

// One line of the "File trovati" list: 12 px text with its 1.5 line height and 2 px above and below.
const FILE_ROW_PX = 22;

// How the log folder would be read: the files found (a list of any length, drawn a window at a
// time), the first rows interpreted, and the reader's warnings.
export function PreviewArea({ preview }) {
  return (
    <div class="flex flex-col gap-3" data-testid="source-preview">
      <div>
        <div class={SMALL_LABEL}>File trovati ({preview.files.length})</div>
        <WindowedList
          class="mt-1"
          label="File trovati"
          items={preview.files}
          rowHeight={FILE_ROW_PX}
          maxHeight={128}
          moreText={(n) => `… e altri ${n} file`}
          renderRow={(f) => (
            <div class="flex h-full items-center justify-between gap-3 text-[12px]">
              <span class="truncate font-mono text-content">{f.name}</span>
              <span class="shrink-0 text-content-muted">
                {formatBytes(f.size)} · {f.format}
              </span>
            </div>
          )}
        />
      </div>
      <div>
        <div class={SMALL_LABEL}>Prime righe interpretate ({preview.rows.length})</div>
        <PreviewTable class="mt-1 max-h-[14rem]" minWidth="560px" label="Prime righe interpretate" columns={PREVIEW_COLUMNS} rows={preview.rows} />
      </div>
      {preview.warnings?.length ? <div class="text-[11px] text-warning">{preview.warnings.join(' · ')}</div> : null}
    </div>
  );
}
