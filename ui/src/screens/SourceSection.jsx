import { useRef, useState } from 'preact/hooks';
import { FlaskConical, FolderOpen, RefreshCw, Save, Upload } from 'lucide-preact';
import { Button, Card, Field, Notice, PageTitle, Select } from '../components/ui.jsx';
import { enterRunsDefault, forbiddenByFolder, ResultBox, useAction } from '../components/shared.jsx';
import { DiscoveryPanel } from '../components/DiscoveryPanel.jsx';
import { attempt, commandApi, dangerNotice } from '../lib/api.js';
import { useConnectorTools } from '../lib/connectorTools.js';
import { PRIORITY_OPTIONS, hasPort } from '../lib/derive.js';
import { useWorkingCopy } from './source/workingCopy.js';
import { SimulatorBox } from './source/SimulatorBox.jsx';
import { ConnectorSettings } from './source/ConnectorSettings.jsx';
import { TestReplyBox } from './source/TestReplyBox.jsx';
import { LogSettings } from './source/LogSettings.jsx';
import { PreviewArea } from './source/PreviewArea.jsx';

const SAVE_FAILED = 'Salvataggio non riuscito.';
const SIMULATOR_HOST = '127.0.0.1';

// The source settings screen: it holds the working copy, the message and the tools' results, runs
// the actions, and lays out the cards that edit and show them.
// `folderProblem`: the data folder cannot be used. The settings cannot be saved then, so neither the
// save nor a message asks for it; the tools, which save nothing, stay.
export function SourceSection({ config, save, busy, simulatorRunning, onSimulatorChange, folderProblem = false }) {
  const [draft, setDraft, changeAcrossReload] = useWorkingCopy(config.source);
  const [message, setMessage] = useState(null);
  // What each action shows, most important first: its result when it has one, then the message.
  const shown = { message: useRef(null), discover: useRef(null), test: useRef(null), preview: useRef(null) };
  const [action, run, show] = useAction(setMessage, (name) => [shown[name], shown.message]);

  const setConnector = (key, value) => setDraft((d) => ({ ...d, connector: { ...d.connector, [key]: value } }));
  const setLogs = (key, value) => setDraft((d) => ({ ...d, logs: { ...d.logs, [key]: value } }));
  const c = draft.connector;
  const l = draft.logs;

  const fail = dangerNotice(setMessage);
  // A result that would be kept by saving says so, unless nothing can be saved.
  const thenSave = (text, ask) => (folderProblem ? text : `${text} ${ask}`);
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
        setMessage({ tone: 'success', text: thenSave(`Connector trovato sulla porta ${d.chosenPort}.`, 'Salva per applicare.') });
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
            setMessage({ tone: 'info', text: thenSave(`Simulatore attivo su 127.0.0.1:${port}.`, 'Salva per usarlo come sorgente.') });
            const pointAtSimulator = (src) => ({
              ...src,
              connector: { ...src.connector, host: SIMULATOR_HOST, port, autoDiscover: false, enabled: true },
            });
            await changeAcrossReload(pointAtSimulator, onSimulatorChange);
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
      (m) => {
        fail(m);
        show(shown.message);
      },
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
    <Button disabled={busy || action === 'save'} {...forbiddenByFolder(folderProblem)} onClick={onSave} data-default-action>
      <Save size={16} aria-hidden="true" />
      {action === 'save' ? 'Salvo…' : 'Salva impostazioni'}
    </Button>
  );

  const connectorActions = (
    <>
      <Button variant="secondary" size="sm" disabled={action === 'discover'} onClick={onDiscover}>
        <RefreshCw size={14} class={action === 'discover' ? 'animate-spin' : ''} aria-hidden="true" />
        Rileva
      </Button>
      <Button variant="secondary" size="sm" disabled={action === 'test'} onClick={onTest}>
        <FlaskConical size={14} aria-hidden="true" />
        Prova
      </Button>
    </>
  );

  const logActions = (
    <>
      <Button variant="secondary" size="sm" onClick={onPickFolder}>
        <FolderOpen size={14} aria-hidden="true" />
        Cartella
      </Button>
      <Button variant="secondary" size="sm" disabled={action === 'preview'} onClick={onPreview}>
        <Upload size={14} class={action === 'preview' ? 'animate-pulse' : ''} aria-hidden="true" />
        Anteprima
      </Button>
    </>
  );

  // Enter in any field saves, as "Salva impostazioni" does.
  return (
    <div class="flex flex-col gap-4" onKeyDown={enterRunsDefault}>
      <PageTitle title="Sorgente dati" subtitle="Connector TCP in tempo reale, con i log locali come riserva e per lo storico.">
        {saveButton}
      </PageTitle>

      {message ? (
        <Notice tone={message.tone} boxRef={shown.message} focusable>
          {message.text}
        </Notice>
      ) : null}

      <Card>
        <div class="grid grid-cols-1 gap-4 sm:grid-cols-2">
          <Field label="Priorità" hint="Il Connector è la fonte principale; i log subentrano se non risponde.">
            <Select options={PRIORITY_OPTIONS} value={draft.priority} onChange={(e) => setDraft((d) => ({ ...d, priority: e.currentTarget.value }))} />
          </Field>
          <SimulatorBox running={simulatorRunning} pending={action === 'simulator'} onToggle={onSimulator} />
        </div>
      </Card>

      <ConnectorSettings connector={c} set={setConnector} actions={connectorActions}>
        {discovery ? (
          <ResultBox boxRef={shown.discover}>
            <DiscoveryPanel discovery={discovery} look="settings" />
          </ResultBox>
        ) : null}
        {test ? (
          <ResultBox boxRef={shown.test}>
            <TestReplyBox test={test} />
          </ResultBox>
        ) : null}
      </ConnectorSettings>

      <LogSettings logs={l} set={setLogs} actions={logActions}>
        {preview ? (
          <ResultBox boxRef={shown.preview}>
            <PreviewArea preview={preview} />
          </ResultBox>
        ) : null}
      </LogSettings>

      <div class="flex justify-end">{saveButton}</div>
    </div>
  );
}
