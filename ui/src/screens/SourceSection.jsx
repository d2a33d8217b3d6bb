import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { FlaskConical, FolderOpen, Play, RefreshCw, Save, Square, Upload } from 'lucide-preact';
import { Badge, Button, Card, CardTitle, Field, Notice, NumberInput, PageTitle, Select, Switch, TextInput, cx } from '../components/ui.jsx';
import { PreviewTable, WindowedList, enterRunsDefault, useAction } from '../components/shared.jsx';
import { DiscoveryPanel } from '../components/DiscoveryPanel.jsx';
import { attempt, commandApi, dangerNotice } from '../lib/api.js';
import { useConnectorTools } from '../lib/connectorTools.js';
import { centsPlain, formatBytes, formatLocalStamp } from '../lib/format.js';
import { PRIORITY_OPTIONS, hasPort } from '../lib/derive.js';

const SAVE_FAILED = 'Salvataggio non riuscito.';
const SIMULATOR_HOST = '127.0.0.1';

const PROFILE_OPTIONS = [
  { value: 'auto', label: 'Automatico' },
  { value: 'connector', label: 'Cashlogy Connector' },
  { value: 'connectorplus', label: 'Connector Plus' },
  { value: 'snext', label: 'sNEXT' },
];
const FORMAT_OPTIONS = [
  { value: 'auto', label: 'Automatico' },
  { value: 'csv', label: 'CSV' },
  { value: 'json', label: 'JSON' },
  { value: 'text', label: 'Testo' },
];
const ENCODING_OPTIONS = [
  { value: 'auto', label: 'Automatico' },
  { value: 'utf-8', label: 'UTF-8' },
  { value: 'windows-1252', label: 'Windows-1252' },
];
// The tab is stored as the two characters backslash and t, as the configuration spells it.
const DELIMITER_OPTIONS = [
  { value: 'auto', label: 'Automatico' },
  { value: ';', label: 'Punto e virgola' },
  { value: ',', label: 'Virgola' },
  { value: '\\t', label: 'Tab' },
  { value: '|', label: 'Pipe' },
];
const DECIMAL_OPTIONS = [
  { value: 'auto', label: 'Automatico' },
  { value: ',', label: 'Virgola' },
  { value: '.', label: 'Punto' },
];
const MODE_OPTIONS = [
  { value: 'fallback', label: 'Riserva del Connector' },
  { value: 'history', label: 'Solo storico' },
  { value: 'off', label: 'Disattivata' },
];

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

const SMALL_LABEL = 'text-[11px] font-medium uppercase tracking-wide text-content-muted';

export function SourceSection({ config, save, busy, simulatorRunning, onSimulatorChange }) {
  const [draft, setDraft] = useState(config.source);
  const [message, setMessage] = useState(null);
  const [action, run] = useAction(setMessage);

  // A new configuration from the shell (after a save or a reload) starts the working copy again;
  // a change waiting for that reload (the simulator's address) is applied on top of it.
  const afterReload = useRef(null);
  useLayoutEffect(() => {
    const apply = afterReload.current;
    afterReload.current = null;
    setDraft(apply ? apply(config.source) : config.source);
  }, [config.source]);

  const setConnector = (key, value) => setDraft((d) => ({ ...d, connector: { ...d.connector, [key]: value } }));
  const setLogs = (key, value) => setDraft((d) => ({ ...d, logs: { ...d.logs, [key]: value } }));
  const c = draft.connector;
  const l = draft.logs;

  const fail = dangerNotice(setMessage);
  const { discovery, test, preview, discover, testConnector, previewLogs } = useConnectorTools(run, fail);

  const onSave = () =>
    run('save', () =>
      attempt(
        async () => {
          await save({ ...config, source: draft });
          setMessage({ tone: 'success', text: 'Impostazioni della sorgente salvate.' });
        },
        fail,
        SAVE_FAILED,
      ),
    );

  const onDiscover = () =>
    discover((d) => {
      if (hasPort(d)) {
        setDraft((s) => ({ ...s, connector: { ...s.connector, host: SIMULATOR_HOST, port: d.chosenPort, autoDiscover: true } }));
        setMessage({ tone: 'success', text: `Connector trovato sulla porta ${d.chosenPort}. Salva per applicare.` });
      } else {
        setMessage({
          tone: 'warning',
          text: 'Nessun Connector ha risposto. Controlla che CashlogyConnector sia in esecuzione, oppure usa la sorgente log.',
        });
      }
    }, 'Ricerca non riuscita.');

  const onTest = () =>
    testConnector(
      c.host,
      c.port,
      c.commandTotals,
      (r) => setMessage({ tone: 'success', text: `Risposta ricevuta in ${r.durationMs} ms.` }),
      'Connessione non riuscita.',
    );

  const onSimulator = () =>
    run('simulator', () =>
      attempt(
        async () => {
          if (simulatorRunning) {
            await commandApi.stopSimulator();
            setMessage({ tone: 'info', text: 'Simulatore in pausa.' });
            await Promise.resolve(onSimulatorChange()).catch(() => {});
          } else {
            const port = await commandApi.startSimulator();
            setMessage({ tone: 'info', text: `Simulatore attivo su 127.0.0.1:${port}. Salva per usarlo come sorgente.` });
            const pointAtSimulator = (src) => ({
              ...src,
              connector: { ...src.connector, host: SIMULATOR_HOST, port, autoDiscover: false, enabled: true },
            });
            afterReload.current = pointAtSimulator;
            try {
              await onSimulatorChange();
            } catch {
              // A failed reload shows nothing; the working copy still gets the simulator's address.
              if (afterReload.current) {
                afterReload.current = null;
                setDraft(pointAtSimulator);
              }
            }
          }
        },
        fail,
        'Simulatore non disponibile.',
      ),
    );

  const onPickFolder = () =>
    attempt(
      async () => {
        const folder = await commandApi.pickFolder();
        if (folder !== null && folder !== undefined) setLogs('folder', folder);
      },
      fail,
      'Selezione cartella non riuscita.',
    );

  const onPreview = () =>
    previewLogs(
      l,
      (p) => {
        if (p.rows.length > 0) {
          setMessage({ tone: 'success', text: `${p.files.length} file trovati, ${p.rows.length} righe lette.` });
        } else {
          setMessage({ tone: 'warning', text: 'Nessuna riga interpretabile: controlla cartella, formato e pattern.' });
        }
      },
      'Anteprima non riuscita.',
    );

  const saveButton = (
    <Button disabled={busy || action === 'save'} onClick={onSave} data-default-action>
      <Save size={16} aria-hidden="true" />
      {action === 'save' ? 'Salvo…' : 'Salva impostazioni'}
    </Button>
  );

  // Enter in any field saves, as "Salva impostazioni" does.
  return (
    <div class="flex flex-col gap-4" onKeyDown={enterRunsDefault}>
      <PageTitle title="Sorgente dati" subtitle="Connector TCP in tempo reale, con i log locali come riserva e per lo storico.">
        {saveButton}
      </PageTitle>

      {message ? <Notice tone={message.tone}>{message.text}</Notice> : null}

      <Card>
        <div class="grid grid-cols-1 gap-4 sm:grid-cols-2">
          <Field label="Priorità" hint="Il Connector è la fonte principale; i log subentrano se non risponde.">
            <Select options={PRIORITY_OPTIONS} value={draft.priority} onChange={(e) => setDraft((d) => ({ ...d, priority: e.currentTarget.value }))} />
          </Field>
          <div class="flex items-center justify-between gap-3 rounded-input border border-line bg-surface-secondary px-3 py-2.5">
            <div>
              <div class="text-[13px] font-medium text-content">Simulatore</div>
              <div class="text-[12px] text-content-muted" data-testid="simulator-state">
                {simulatorRunning ? 'Attivo su 127.0.0.1:18092' : 'Spento'}
              </div>
            </div>
            <Button variant="secondary" size="sm" disabled={action === 'simulator'} onClick={onSimulator}>
              {simulatorRunning ? <Square size={14} aria-hidden="true" /> : <Play size={14} aria-hidden="true" />}
              {simulatorRunning ? ' Ferma' : ' Avvia'}
            </Button>
          </div>
        </div>
      </Card>

      <Card>
        <CardTitle title="Cashlogy Connector (TCP)" subtitle="Sola lettura. iVELMORA può usarlo contemporaneamente: se è occupato riproviamo.">
          <Button variant="secondary" size="sm" disabled={action === 'discover'} onClick={onDiscover}>
            <RefreshCw size={14} class={action === 'discover' ? 'animate-spin' : ''} aria-hidden="true" />
            Rileva
          </Button>
          <Button variant="secondary" size="sm" disabled={action === 'test'} onClick={onTest}>
            <FlaskConical size={14} aria-hidden="true" />
            Prova
          </Button>
        </CardTitle>
        <div class="mt-4 flex flex-col gap-4">
          <Switch
            checked={c.enabled}
            onChange={(v) => setConnector('enabled', v)}
            label="Usa il Connector"
            description="Disattivalo solo se leggi esclusivamente dai log."
          />
          <Notice tone="warning" title="Comandi non ancora verificati sul tuo modello">
            I comandi predefiniti (<code class="font-mono">#T#1#</code>, <code class="font-mono">#S#1#</code>, …) sono un’ipotesi tecnica. Un comando
            errato può aprire una schermata sulla macchina o avviare un’operazione. Verifica con <code class="font-mono">CashlogyConnectorTest</code>{' '}
            prima di attivare la lettura automatica. “Rileva” non invia comandi: solo “Prova” lo fa.
          </Notice>
          <div class="grid grid-cols-1 gap-3 sm:grid-cols-2 wide:grid-cols-3">
            <Field label="Host / IP">
              <TextInput placeholder="127.0.0.1" value={c.host} onInput={(e) => setConnector('host', e.currentTarget.value)} />
            </Field>
            <Field label="Porta TCP" hint="Default documentato: 8092">
              <NumberInput value={c.port} fallback={0} onValue={(n) => setConnector('port', n)} />
            </Field>
            <Field label="Profilo comandi">
              <Select options={PROFILE_OPTIONS} value={c.profile} onChange={(e) => setConnector('profile', e.currentTarget.value)} />
            </Field>
            <Field label="Timeout connessione (ms)">
              <NumberInput value={c.connectTimeoutMs} fallback={3000} onValue={(n) => setConnector('connectTimeoutMs', n)} />
            </Field>
            <Field label="Timeout risposta (ms)">
              <NumberInput value={c.responseTimeoutMs} fallback={5000} onValue={(n) => setConnector('responseTimeoutMs', n)} />
            </Field>
            <Field label="Intervallo lettura (s)">
              <NumberInput value={c.pollIntervalSecs} fallback={5} onValue={(n) => setConnector('pollIntervalSecs', n)} />
            </Field>
            <Field label="Tentativi per ciclo">
              <NumberInput value={c.maxAttempts} fallback={3} onValue={(n) => setConnector('maxAttempts', n)} />
            </Field>
            <Field label="Backoff (ms)" hint="Attesa crescente quando la macchina è occupata">
              <NumberInput value={c.backoffMs} fallback={500} onValue={(n) => setConnector('backoffMs', n)} />
            </Field>
            <div class="flex items-end">
              {c.autoDiscover ? (
                <Badge variant="success" data-testid="autodiscover">
                  Auto-discovery attiva
                </Badge>
              ) : (
                <Badge variant="neutral" data-testid="autodiscover">
                  Auto-discovery manuale
                </Badge>
              )}
            </div>
          </div>
          <div class="grid grid-cols-1 gap-2 sm:grid-cols-2">
            <Switch checked={c.readTotals} onChange={(v) => setConnector('readTotals', v)} label="Leggi totali recycler / stacker" />
            <Switch checked={c.readStatus} onChange={(v) => setConnector('readStatus', v)} label="Leggi stato macchina" />
            <Switch checked={c.readEvents} onChange={(v) => setConnector('readEvents', v)} label="Leggi movimenti" />
            <Switch checked={c.readClosure} onChange={(v) => setConnector('readClosure', v)} label="Leggi chiusura / fondo cassa" />
          </div>

          {discovery ? <DiscoveryPanel discovery={discovery} look="settings" /> : null}

          {test ? (
            <div class="rounded-input border border-line bg-surface-secondary px-3 py-2.5" data-testid="source-test">
              <div class={SMALL_LABEL}>Risposta a {test.command}</div>
              <pre tabIndex={0} aria-label={`Risposta a ${test.command}`} class="focus-ring mt-1 max-h-[8rem] overflow-auto rounded-badge whitespace-pre-wrap break-all font-mono text-[12px] text-content">{test.response}</pre>
            </div>
          ) : null}

          <details class="rounded-input border border-line px-3 py-2.5">
            <summary class="focus-ring cursor-pointer rounded-badge text-[12px] text-content">Comandi di sola lettura (whitelist)</summary>
            <p class="mt-2 text-[12px] text-content-muted">
              I comandi operativi (versamento, prelievo, rettifica) sono bloccati nel codice e non possono essere inviati da questa app.
            </p>
            <div class="mt-3 grid grid-cols-1 gap-3 sm:grid-cols-2 wide:grid-cols-4">
              <Field label="Totals">
                <TextInput class="font-mono" value={c.commandTotals} onInput={(e) => setConnector('commandTotals', e.currentTarget.value)} />
              </Field>
              <Field label="Stato">
                <TextInput class="font-mono" value={c.commandStatus} onInput={(e) => setConnector('commandStatus', e.currentTarget.value)} />
              </Field>
              <Field label="Movimenti">
                <TextInput class="font-mono" value={c.commandEvents} onInput={(e) => setConnector('commandEvents', e.currentTarget.value)} />
              </Field>
              <Field label="Chiusura">
                <TextInput class="font-mono" value={c.commandClosure} onInput={(e) => setConnector('commandClosure', e.currentTarget.value)} />
              </Field>
            </div>
            <div class="mt-3 grid grid-cols-1 gap-3 sm:grid-cols-3">
              <Field label="Indice totale">
                <NumberInput value={c.totalsTotalIndex} fallback={0} onValue={(n) => setConnector('totalsTotalIndex', n)} />
              </Field>
              <Field label="Indice recycler">
                <NumberInput value={c.totalsRecyclerIndex} fallback={1} onValue={(n) => setConnector('totalsRecyclerIndex', n)} />
              </Field>
              <Field label="Indice stacker">
                <NumberInput value={c.totalsStackerIndex} fallback={2} onValue={(n) => setConnector('totalsStackerIndex', n)} />
              </Field>
            </div>
          </details>
        </div>
      </Card>

      <Card>
        <CardTitle title="Log / export locali" subtitle="Riserva quando il Connector non risponde e sorgente per lo storico.">
          <Button variant="secondary" size="sm" onClick={onPickFolder}>
            <FolderOpen size={14} aria-hidden="true" />
            Cartella
          </Button>
          <Button variant="secondary" size="sm" disabled={action === 'preview'} onClick={onPreview}>
            <Upload size={14} class={action === 'preview' ? 'animate-pulse' : ''} aria-hidden="true" />
            Anteprima
          </Button>
        </CardTitle>
        <div class="mt-4 flex flex-col gap-4">
          <Switch
            checked={l.enabled}
            onChange={(v) => setLogs('enabled', v)}
            label="Usa i log locali"
            description="Sola lettura: i file non vengono mai modificati o cancellati."
          />
          <div class="grid grid-cols-1 gap-3 sm:grid-cols-2 wide:grid-cols-3">
            <Field label="Cartella dei log" class="sm:col-span-2">
              <TextInput class="font-mono text-[12px]" placeholder="C:\\Cashlogy\\Logs" value={l.folder} onInput={(e) => setLogs('folder', e.currentTarget.value)} />
            </Field>
            <Field label="Pattern file" hint="Separati da ;">
              <TextInput value={l.pattern} onInput={(e) => setLogs('pattern', e.currentTarget.value)} />
            </Field>
            <Field label="Formato">
              <Select options={FORMAT_OPTIONS} value={l.format} onChange={(e) => setLogs('format', e.currentTarget.value)} />
            </Field>
            <Field label="Encoding">
              <Select options={ENCODING_OPTIONS} value={l.encoding} onChange={(e) => setLogs('encoding', e.currentTarget.value)} />
            </Field>
            <Field label="Separatore CSV">
              <Select options={DELIMITER_OPTIONS} value={l.delimiter} onChange={(e) => setLogs('delimiter', e.currentTarget.value)} />
            </Field>
            <Field label="Separatore decimale">
              <Select options={DECIMAL_OPTIONS} value={l.decimalSeparator} onChange={(e) => setLogs('decimalSeparator', e.currentTarget.value)} />
            </Field>
            <Field label="Modalità">
              <Select options={MODE_OPTIONS} value={l.mode} onChange={(e) => setLogs('mode', e.currentTarget.value)} />
            </Field>
            <Field label="Importa da" hint="Lascia vuoto per tutto">
              <TextInput
                type="date"
                value={l.importFrom ?? ''}
                onInput={(e) => setLogs('importFrom', e.currentTarget.value === '' ? null : e.currentTarget.value)}
              />
            </Field>
          </div>
          <div class="grid grid-cols-1 gap-2 sm:grid-cols-3">
            <Switch checked={l.hasHeader} onChange={(v) => setLogs('hasHeader', v)} label="Prima riga di intestazione" />
            <Switch checked={l.watch} onChange={(v) => setLogs('watch', v)} label="Sorveglia in continuo" />
            <Switch checked={l.skipProcessed} onChange={(v) => setLogs('skipProcessed', v)} label="Salta file già letti" />
          </div>

          {preview ? (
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
          ) : null}
        </div>
      </Card>

      <div class="flex justify-end">{saveButton}</div>
    </div>
  );
}
