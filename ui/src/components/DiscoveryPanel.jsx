import { Badge } from './ui.jsx';
import { hasPort } from '../lib/derive.js';

const Plain = ({ children }) => <span class="text-content-secondary">{children}</span>;
const Tag = ({ variant, children }) => <Badge variant={variant}>{children}</Badge>;

// The two screens that look for the Connector show the same facts in the same order, each in its
// own manner: the source settings as quiet text inside the Connector card, diagnostics as badges
// and boxed lines. Only the texts and classes below differ between them.
const LOOKS = {
  settings: {
    testId: 'source-discovery',
    box: 'rounded-input border border-line bg-surface-secondary px-3 py-2.5 text-[12px]',
    head: 'flex flex-wrap items-center gap-2',
    noPort: 'Nessuna porta',
    Fact: Plain,
    process: (name) => <>Processo: {name ?? 'non trovato'}</>,
    probe: 'mt-1 text-[11px] text-content-muted',
    port: 'font-mono',
    afterPort: ' · ',
    answered: 'OK: ',
    refused: '',
    note: 'mt-1 text-[11px] text-content-muted',
  },
  diagnostics: {
    testId: 'diag-discovery',
    box: 'mt-3 flex flex-col gap-2',
    head: 'flex flex-wrap gap-2',
    noPort: 'Non trovato',
    Fact: Tag,
    process: (name) => name ?? 'processo assente',
    probe: 'rounded-input border border-line px-2 py-1 text-[11px]',
    port: 'font-mono text-content-secondary',
    afterPort: ' ',
    answered: '→ ',
    refused: '→ ',
    note: 'text-[11px] text-content-muted',
  },
};

// The result of the Connector search: the chosen port (or its absence), the process and its ids,
// one line per port tried with its answer or error, then the search's notes for the operator.
export function DiscoveryPanel({ discovery, look }) {
  const k = LOOKS[look];
  const { Fact } = k;
  return (
    <div class={k.box} data-testid={k.testId}>
      <div class={k.head}>
        {hasPort(discovery) ? <Badge variant="success">Porta {discovery.chosenPort}</Badge> : <Badge variant="warning">{k.noPort}</Badge>}
        <Fact variant="neutral">{k.process(discovery.process)}</Fact>
        {discovery.pids?.length ? <Fact variant="info">PID {discovery.pids.join(', ')}</Fact> : null}
      </div>
      {(discovery.examined ?? []).map((p, i) => (
        <div key={i} class={k.probe}>
          <span class={k.port}>{p.port}</span>
          {k.afterPort}
          {p.ok ? (
            <span class="text-success">
              {k.answered}
              {p.response}
            </span>
          ) : (
            <span class="text-danger">
              {k.refused}
              {p.error}
            </span>
          )}
        </div>
      ))}
      {(discovery.notes ?? []).map((n, i) => (
        <div key={`n${i}`} class={k.note}>
          {n}
        </div>
      ))}
    </div>
  );
}
