import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { Download, FolderOpen, Upload } from 'lucide-preact';
import { Button, Card, CardTitle, Field, Notice, PageTitle, Select, Switch } from '../components/ui.jsx';
import { attempt, commandApi, dangerNotice, nextDownloadOutcome } from '../lib/api.js';
import { forbiddenByFolder, useReveal } from '../components/shared.jsx';

const EXPORT_NAME = 'mirvek-4-cashlogy-config.json';
const RELOAD_DELAY_MS = 800;

const THEME_OPTIONS = [
  { value: 'system', label: 'Sistema' },
  { value: 'light', label: 'Chiaro' },
  { value: 'dark', label: 'Scuro' },
];
const LANGUAGE_OPTIONS = [{ value: 'it-IT', label: 'Italiano' }];
const LOG_LEVEL_OPTIONS = [
  { value: 'info', label: 'Info' },
  { value: 'debug', label: 'Debug' },
];

// The export is the configuration alone, indented by two spaces, keys as received.
export function exportText(config) {
  return JSON.stringify(config, null, 2);
}

// `folderProblem`: the data folder cannot be used. Every change here is saved at once, and an import
// is saved too: none of them can be, so none is offered. The export and the folder stay.
export function SystemSection({ config, save, dataDir, folderProblem = false }) {
  const [notice, setNotice] = useState(null);
  const [autostart, setAutostart] = useState(config.system.autostart);
  const chooser = useRef(null);
  // Every change and every button here ends in the notice under the title, far above the lower cards
  // on a short window: each outcome brings it into view (see useReveal).
  const noticeBox = useRef(null);
  const show = useReveal();
  const tell = (n) => {
    setNotice(n);
    show(noticeBox);
  };

  useLayoutEffect(() => {
    let live = true;
    commandApi.autostartEnabled().then(
      (on) => {
        if (live) setAutostart(on === true);
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);

  const fail = dangerNotice(tell);
  const forbidden = forbiddenByFolder(folderProblem);

  const saveField = (key, value) =>
    attempt(
      async () => {
        await save({ ...config, system: { ...config.system, [key]: value } });
        tell({ tone: 'success', text: 'Impostazioni di sistema salvate.' });
      },
      fail,
      'Salvataggio non riuscito.',
    );

  const onAutostart = async (value) => {
    setAutostart(value);
    const set = await attempt(() => commandApi.setAutostart(value), fail, 'Avvio automatico non modificabile.', () =>
      setAutostart(!value),
    );
    if (set) await saveField('autostart', value);
  };

  // The notice waits for the shell: only a written file is reported as exported.
  const onExport = async () => {
    const outcome = nextDownloadOutcome();
    const blob = new Blob([exportText(config)], { type: 'application/json' });
    const url = URL.createObjectURL(blob);
    const a = document.createElement('a');
    a.href = url;
    a.download = EXPORT_NAME;
    document.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 0);
    const result = await outcome;
    if (result === 'saved') tell({ tone: 'success', text: 'Configurazione esportata (senza token).' });
    else if (result === 'failed') tell({ tone: 'danger', text: 'Esportazione non riuscita: il file non è stato scritto.' });
  };

  const onFile = async (e) => {
    const input = e.currentTarget;
    const file = input.files && input.files[0];
    input.value = '';
    if (!file) return;
    await attempt(
      async () => {
        const text = await file.text();
        await commandApi.importConfig(text);
        tell({ tone: 'success', text: 'Configurazione importata. Riavvio l’interfaccia…' });
        setTimeout(() => window.location.reload(), RELOAD_DELAY_MS);
      },
      fail,
      'Import non riuscito.',
    );
  };

  const sys = config.system;

  return (
    <div class="flex flex-col gap-4">
      <PageTitle title="Sistema" subtitle="Avvio automatico, aspetto, notifiche e trasferimento della configurazione." />

      {notice ? (
        <Notice tone={notice.tone} boxRef={noticeBox} focusable>
          {notice.text}
        </Notice>
      ) : null}

      <Card>
        <CardTitle title="Avvio e finestra" />
        <div class="mt-3 grid grid-cols-1 gap-2 sm:grid-cols-2">
          <Switch checked={autostart} onChange={onAutostart} label="Avvia con Windows" description="Parte in tray senza richiedere il login." {...forbidden} />
          <Switch checked={sys.startMinimized} onChange={(v) => saveField('startMinimized', v)} label="Avvia ridotto a icona" {...forbidden} />
        </div>
      </Card>

      <Card>
        <CardTitle title="Aspetto e lingua" />
        <div class="mt-3 grid grid-cols-1 gap-3 sm:grid-cols-3">
          <Field label="Tema">
            <Select options={THEME_OPTIONS} value={sys.theme} onChange={(e) => saveField('theme', e.currentTarget.value)} {...forbidden} />
          </Field>
          <Field label="Lingua">
            <Select options={LANGUAGE_OPTIONS} value={sys.language} disabled />
          </Field>
          <Field label="Livello log">
            <Select options={LOG_LEVEL_OPTIONS} value={sys.logLevel} onChange={(e) => saveField('logLevel', e.currentTarget.value)} {...forbidden} />
          </Field>
        </div>
      </Card>

      <Card>
        <CardTitle title="Notifiche" />
        <Switch
          class="mt-3"
          checked={sys.notifyOnError}
          onChange={(v) => saveField('notifyOnError', v)}
          {...forbidden}
          label="Avvisa quando una sorgente resta non raggiungibile"
          description="Notifica Windows discreta, senza ripetersi a ogni ciclo."
        />
      </Card>

      <Card>
        <CardTitle title="Configurazione" />
        <p class="mt-2 text-[12px] text-content-muted">
          Esporta per replicare l’installazione su un altro bar. Il token non viene esportato: va generato per ogni dispositivo.
        </p>
        <div class="mt-3 flex flex-wrap gap-2">
          <Button variant="secondary" onClick={onExport}>
            <Download size={16} aria-hidden="true" />
            Esporta
          </Button>
          <Button variant="secondary" {...forbidden} onClick={() => chooser.current?.click()}>
            <Upload size={16} aria-hidden="true" />
            Importa
          </Button>
          <Button variant="ghost" onClick={() => commandApi.openPath(dataDir).catch(() => {})}>
            <FolderOpen size={16} aria-hidden="true" />
            Apri cartella dati
          </Button>
          <input ref={chooser} type="file" accept="application/json" class="hidden" data-testid="import-file" onChange={onFile} />
        </div>
      </Card>
    </div>
  );
}
