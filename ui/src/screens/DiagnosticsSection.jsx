import { useRef, useState } from 'preact/hooks';
import { Download, FileSearch, FolderOpen, PlayCircle, RefreshCw } from 'lucide-preact';
import { Badge, Button, Card, CardTitle, Field, Notice, PageTitle, TextInput, cx } from '../components/ui.jsx';
import { PreviewTable, enterRunsDefault, forbiddenByFolder, ResultBox, useAction } from '../components/shared.jsx';
import { DiscoveryPanel } from '../components/DiscoveryPanel.jsx';
import { attempt, commandApi, dangerNotice } from '../lib/api.js';
import { useConnectorTools } from '../lib/connectorTools.js';
import { centsPlain, formatBytes, formatDateTime } from '../lib/format.js';
import { folderOf, hasPort, isSet } from '../lib/derive.js';
import { SMALL_LABEL } from './source/labels.js';

const MAX_FILE_BADGES = 6;

// Deposits and dispenses: nothing and zero both read as a dash.
const amountCell = (cents) => (cents === null || cents === undefined || cents === 0 ? '—' : centsPlain(cents));

const PREVIEW_COLUMNS = [
  { label: 'Riga', cell: (r) => r.line, cellClass: 'numeric' },
  { label: 'Contenuto', cell: (r) => r.raw, width: 260, cellClass: 'font-mono' },
  { label: 'Tipo', cell: (r) => r.kind ?? '—' },
  { label: 'Entrata', cell: (r) => amountCell(r.depositCents), right: true, cellClass: 'numeric' },
  { label: 'Uscita', cell: (r) => amountCell(r.dispenseCents), right: true, cellClass: 'numeric' },
];

function PairRow({ label, value }) {
  return (
    <div class="flex items-start justify-between gap-4 border-b border-line py-2 text-[12px] last:border-b-0">
      <span class="text-content-muted">{label}</span>
      <span class="max-w-[60%] break-words text-right text-content">{value}</span>
    </div>
  );
}

// `folderProblem`: the data folder cannot be used, and no package can be written there.
export function DiagnosticsSection({ config, status, onOpenFolder, folderProblem = false }) {
  const [command, setCommand] = useState('#T#1#');
  // Whether the reply shown answers another command than the one typed (see onTest).
  const [replaced, setReplaced] = useState(false);
  const [bundlePath, setBundlePath] = useState(null);
  const [message, setMessage] = useState(null);
  // What each action shows, most important first. A package made is shown by its path and its
  // "Apri cartella", beside the "Esporta" that keeps the focus, before the message about it: on a
  // short window the two do not fit together. A failed export has only its message to show, which
  // takes the focus (see settleFocus).
  const shown = { message: useRef(null), discover: useRef(null), test: useRef(null), preview: useRef(null), bundle: useRef(null) };
  const exported = useRef(false);
  const [action, run] = useAction(setMessage, (name) => {
    if (name !== 'bundle') return [shown[name], shown.message];
    return exported.current ? [shown.bundle, shown.message] : [shown.message, shown.bundle];
  });

  const { host, port } = config.source.connector;

  const fail = dangerNotice(setMessage);
  const { discovery, test, preview, discover, testConnector, previewLogs } = useConnectorTools(run, fail);

  const onDiscover = () =>
    discover(
      (d) =>
        setMessage(
          hasPort(d)
            ? { tone: 'success', text: `Connector raggiungibile sulla porta ${d.chosenPort}.` }
            : { tone: 'warning', text: 'Nessun Connector raggiungibile. Controlla il servizio o usa i log.' },
        ),
      'Ricerca non riuscita.',
    );

  // The command refuses a text that is no read-only command and sends its default instead: the
  // operator is told which command the answer belongs to.
  const onTest = () =>
    testConnector(
      host,
      port,
      command,
      (r) => {
        const other = r.command !== command.trim();
        setReplaced(other);
        setMessage(
          other
            ? { tone: 'warning', text: `Risposta in ${r.durationMs} ms. Comando non ammesso: inviato ${r.command}.` }
            : { tone: 'success', text: `Risposta in ${r.durationMs} ms.` },
        );
      },
      'Test non riuscito.',
    );

  const onPreview = () =>
    previewLogs(
      config.source.logs,
      (p) =>
        setMessage({
          tone: p.rows.length > 0 ? 'success' : 'warning',
          text: `${p.files.length} file, ${p.rows.length} righe interpretate.`,
        }),
      'Anteprima non riuscita.',
    );

  // A failure keeps the path of an earlier package (that package is still there); the focus goes to
  // the failure's message, away from that path.
  const onExport = () =>
    run('bundle', async () => {
      exported.current = false;
      await attempt(
        async () => {
          const path = await commandApi.exportDiagnostics();
          setBundlePath(path);
          exported.current = true;
          setMessage({ tone: 'success', text: 'Pacchetto diagnostico creato. Allegalo alla richiesta di supporto.' });
        },
        fail,
        'Esportazione non riuscita.',
      );
    });

  const s = status ?? null;

  return (
    <div class="flex flex-col gap-4">
      <PageTitle title="Diagnostica" subtitle="Test in sola lettura, anteprima dei dati e pacchetto da inviare al supporto." />

      {message ? (
        <Notice tone={message.tone} boxRef={shown.message} focusable>
          {message.text}
        </Notice>
      ) : null}

      <div class="grid grid-cols-1 gap-4 wide:grid-cols-2">
        <Card>
          <CardTitle title="Individua il Connector" subtitle="Cerca il processo CashlogyConnector e le sue porte in ascolto.">
            <Button variant="secondary" size="sm" disabled={action === 'discover'} onClick={onDiscover}>
              <RefreshCw size={14} class={action === 'discover' ? 'animate-spin' : ''} aria-hidden="true" />
              Rileva
            </Button>
          </CardTitle>
          {discovery ? (
            <ResultBox boxRef={shown.discover}>
              <DiscoveryPanel discovery={discovery} look="diagnostics" />
            </ResultBox>
          ) : (
            <p class="mt-3 text-[12px] text-content-muted">
              Premi <strong>Rileva</strong> per interrogare il PC.
            </p>
          )}
        </Card>

        <Card>
          <CardTitle title="Test comando" subtitle={`Invia un comando di sola lettura a ${host}:${port}.`} />
          <div class="mt-3 flex items-end gap-2" onKeyDown={enterRunsDefault}>
            <Field label="Comando" class="flex-1">
              <TextInput class="font-mono" value={command} onInput={(e) => setCommand(e.currentTarget.value)} />
            </Field>
            <Button variant="secondary" disabled={action === 'test'} onClick={onTest} data-default-action>
              <PlayCircle size={16} aria-hidden="true" />
              Esegui
            </Button>
          </div>
          {test ? (
            <ResultBox boxRef={shown.test} class="mt-3">
              {replaced ? <div class={SMALL_LABEL}>Risposta a {test.command}</div> : null}
              <pre
                tabIndex={0}
                aria-label="Risposta"
                class={cx(
                  'focus-ring max-h-[10rem] overflow-auto whitespace-pre-wrap break-all rounded-input border border-line bg-surface-secondary px-3 py-2 font-mono text-[12px] text-content',
                  replaced && 'mt-1',
                )}
                data-testid="diag-test"
              >
                {test.response}
              </pre>
            </ResultBox>
          ) : null}
        </Card>
      </div>

      <Card>
        <CardTitle title="Anteprima log" subtitle="Mostra come l’agent interpreta le prime righe dei file.">
          <Button variant="secondary" size="sm" disabled={action === 'preview'} onClick={onPreview}>
            <FileSearch size={14} aria-hidden="true" />
            Anteprima
          </Button>
        </CardTitle>
        {preview ? (
          <ResultBox boxRef={shown.preview} class="mt-3 flex flex-col gap-3" data-testid="diag-preview">
            <div class="flex flex-wrap gap-2">
              {preview.files.slice(0, MAX_FILE_BADGES).map((f, i) => (
                <Badge key={i} variant="neutral">
                  {f.name} · {formatBytes(f.size)}
                </Badge>
              ))}
            </div>
            <PreviewTable class="max-h-[16rem]" minWidth="620px" label="Anteprima log" columns={PREVIEW_COLUMNS} rows={preview.rows} />
          </ResultBox>
        ) : (
          <p class="mt-3 text-[12px] text-content-muted">
            Serve una cartella log configurata in <strong>Sorgente</strong>.
          </p>
        )}
      </Card>

      <div class="grid grid-cols-1 gap-4 wide:grid-cols-2">
        <Card>
          <CardTitle title="Stato recente" />
          <div class="mt-2" data-testid="diag-status">
            <PairRow label="Sorgente" value={s ? s.source : '—'} />
            <PairRow label="Collegato" value={s?.connected === true ? 'sì' : 'no'} />
            <PairRow label="Ultima lettura" value={formatDateTime(s?.lastReadAt)} />
            <PairRow label="Ultimo invio" value={formatDateTime(s?.lastPushAt)} />
            <PairRow label="Coda" value={`${s?.queueLen ?? 0} record`} />
            <PairRow label="Cicli" value={String(s?.cycles ?? 0)} />
            <PairRow label="Errore lettura" value={isSet(s?.lastReadError) ? s.lastReadError : '—'} />
            <PairRow label="Errore invio" value={isSet(s?.lastPushError) ? s.lastPushError : '—'} />
          </div>
        </Card>
        <Card>
          <CardTitle title="Pacchetto diagnostico" />
          <p class="mt-2 text-[12px] text-content-secondary">
            Contiene configurazione senza token, processo, porte, risposte di esempio e anteprima dei log. Serve per allineare il parser al tuo
            modello di Cashlogy.
          </p>
          <div ref={shown.bundle} class="mt-3">
            <div class="flex flex-wrap gap-2">
              <Button disabled={action === 'bundle'} {...forbiddenByFolder(folderProblem)} onClick={onExport}>
                <Download size={16} aria-hidden="true" />
                {action === 'bundle' ? 'Creo…' : 'Esporta'}
              </Button>
              {bundlePath ? (
                <Button variant="secondary" onClick={() => onOpenFolder(folderOf(bundlePath))}>
                  <FolderOpen size={16} aria-hidden="true" />
                  Apri cartella
                </Button>
              ) : null}
            </div>
            {bundlePath ? (
              <div class="mt-2 break-all font-mono text-[11px] text-content-muted" data-testid="bundle-path">
                {bundlePath}
              </div>
            ) : null}
          </div>
        </Card>
      </div>
    </div>
  );
}
