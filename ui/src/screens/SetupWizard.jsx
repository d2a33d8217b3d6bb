import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { CheckCircle2, ChevronLeft, ChevronRight, X } from 'lucide-preact';
import { Badge, Button, Field, Notice, Select, Spinner, TextInput, cx } from '../components/ui.jsx';
import { TokenInput, enterRunsDefault, focusables, useAction } from '../components/shared.jsx';
import { attempt, commandApi } from '../lib/api.js';
import { useConnectorTools } from '../lib/connectorTools.js';
import { PRIORITY_OPTIONS, hasPort, isSet, priorityLabel } from '../lib/derive.js';

const STEPS = ['Benvenuto', 'Token', 'Sorgente', 'Fine'];
const NO_TOKEN = 'Incolla il token generato in Mirvek per continuare.';
const VERIFY_FAILED = 'Token non valido o server irraggiungibile.';
const NONE_ANSWERED = 'Nessun Connector ha risposto. Puoi comunque proseguire e configurare i log dalla sezione Sorgente.';
const DISCOVER_FAILED = 'Ricerca del Connector non riuscita.';
const SAVE_FAILED = 'Configurazione non salvata.';


export function SetupWizard({ config, save, hasToken, tokenPreview, onTokenChange, onDone, onClose }) {
  const [step, setStep] = useState(0);
  const [apiUrl, setApiUrl] = useState(config.destination.apiUrl);
  const [deviceName, setDeviceName] = useState(isSet(config.destination.deviceName) ? config.destination.deviceName : 'CASSA-BAR');
  const [token, setToken] = useState('');
  const [priority, setPriority] = useState(config.source.priority);
  const [verified, setVerified] = useState(null);
  const [error, setError] = useState(null);
  const [action, run] = useAction(setError);
  const onCloseRef = useRef(onClose);
  onCloseRef.current = onClose;
  const { discovery, discover: findConnector } = useConnectorTools(run, setError);
  const dialog = useRef(null);
  const panel = useRef(null);

  // A modal dialog: focus comes in when it opens, Tab and Shift+Tab go round its own controls only
  // (the page behind is inert), and focus goes back where it was when it closes. That control is
  // taken at the first render, before the page behind turns inert and the engine blurs it.
  const [before] = useState(() => document.activeElement);
  const busyRef = useRef(false);
  busyRef.current = action !== null;
  useLayoutEffect(() => {
    const onKey = (e) => {
      // Escape does what "Più tardi" does, and like it waits for a running action.
      if (e.key === 'Escape' && !e.defaultPrevented) {
        e.preventDefault();
        if (!busyRef.current) onCloseRef.current();
        return;
      }
      if (e.key !== 'Tab' || !dialog.current) return;
      const all = focusables(dialog.current);
      const at = document.activeElement;
      const inside = dialog.current.contains(at);
      if (all.length === 0) {
        e.preventDefault();
      } else if (e.shiftKey && (!inside || at === all[0])) {
        e.preventDefault();
        all[all.length - 1].focus();
      } else if (!e.shiftKey && (!inside || at === all[all.length - 1])) {
        e.preventDefault();
        all[0].focus();
      }
    };
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('keydown', onKey);
      // After the whole update: the page behind is live again only once the shell has drawn it.
      queueMicrotask(() => {
        if (before instanceof HTMLElement && before !== document.body && before.isConnected) before.focus();
      });
    };
  }, []);

  // Each step starts at its first control, or at its main button when it has none.
  useLayoutEffect(() => {
    const start = focusables(panel.current)[0] ?? dialog.current.querySelector('[data-default-action]');
    start?.focus();
  }, [step]);

  const verify = () =>
    run('verify', async () => {
      const t = token.trim();
      await attempt(
        async () => {
          let info;
          if (t !== '') {
            info = await commandApi.testDestination(apiUrl, t);
            await commandApi.setToken(t);
            // The token is stored now: the shell shows it as stored at once, whether or not the
            // wizard is finished.
            Promise.resolve(onTokenChange?.()).catch(() => {});
          } else if (hasToken) {
            info = await commandApi.verifySaved(apiUrl);
          } else {
            setError(NO_TOKEN);
            return;
          }
          setVerified(info);
          setStep(2);
        },
        setError,
        VERIFY_FAILED,
      );
    });

  const discover = () =>
    findConnector((d) => {
      if (!hasPort(d)) setError(NONE_ANSWERED);
    }, DISCOVER_FAILED);

  const finish = () =>
    run('finish', async () => {
      const connector = hasPort(discovery)
        ? { ...config.source.connector, host: '127.0.0.1', port: discovery.chosenPort, autoDiscover: true, enabled: true }
        : config.source.connector;
      const next = {
        ...config,
        configured: true,
        source: { ...config.source, priority, connector },
        destination: {
          ...config.destination,
          apiUrl,
          deviceName,
          companyId: verified?.companyId,
          companyName: verified?.companyName,
          storeId: verified?.storeId,
          storeName: verified?.storeName,
        },
      };
      if (await attempt(() => save(next), setError, SAVE_FAILED)) onDone();
    });

  const busy = action !== null;

  return (
    <div class="fixed inset-0 z-50 flex items-center justify-center overflow-y-auto bg-overlay p-4">
      <div
        ref={dialog}
        role="dialog"
        aria-modal="true"
        aria-label="Configurazione iniziale"
        class="surface-card w-full max-w-[672px] p-6"
        onKeyDown={enterRunsDefault}
      >
        <div class="flex items-start justify-between gap-4">
          <div>
            <div class="text-[11px] font-medium uppercase tracking-wide text-content-muted">Primo avvio</div>
            <h1 class="text-[20px] font-semibold text-content">Configuriamo Mirvek 4 Cashlogy</h1>
          </div>
          <Button variant="ghost" size="sm" aria-label="Chiudi" onClick={onClose}>
            <X size={14} aria-hidden="true" />
          </Button>
        </div>

        <ol aria-label="Passi" class="mt-5 flex items-center gap-3">
          {STEPS.map((name, i) => (
            <li key={name} class="flex items-center gap-2" aria-current={i === step ? 'step' : undefined}>
              <span
                class={cx(
                  'flex h-6 w-6 shrink-0 items-center justify-center rounded-full text-[11px] font-semibold',
                  i < step ? 'bg-success text-app' : i === step ? 'bg-accent text-accent-content' : 'bg-surface-secondary text-content-muted',
                )}
              >
                {i < step ? <CheckCircle2 size={14} aria-hidden="true" /> : i + 1}
              </span>
              <span class={cx('hidden text-[12px] sm:inline', i === step ? 'font-medium text-content' : 'text-content-muted')}>{name}</span>
            </li>
          ))}
        </ol>

        {error ? (
          <Notice tone="danger" class="mt-4">
            {error}
          </Notice>
        ) : null}

        <div ref={panel} class="mt-5 flex flex-col gap-4">
          {step === 0 ? (
            <>
              <p class="text-[13px] text-content-secondary">
                Questo agent legge la macchina del contante <strong>in sola lettura</strong> e invia i dati a Mirvek. Nessuna porta in
                ingresso, nessuna VPN.
              </p>
              <div class="grid grid-cols-1 gap-3 sm:grid-cols-2">
                <Field label="URL API">
                  <TextInput class="font-mono text-[12px]" value={apiUrl} onInput={(e) => setApiUrl(e.currentTarget.value)} />
                </Field>
                <Field label="Nome dispositivo">
                  <TextInput placeholder="CASSA-BAR" value={deviceName} onInput={(e) => setDeviceName(e.currentTarget.value)} />
                </Field>
              </div>
              <Notice tone="info">
                Ti servono due cose: il <strong>token</strong> generato in Mirvek (Impostazioni → Cassa → Cashlogy) e il PC con Cashlogy acceso.
              </Notice>
            </>
          ) : null}

          {step === 1 ? (
            <>
              <p class="text-[13px] text-content-secondary">Incolla il token del dispositivo. Lo salviamo cifrato su questo PC.</p>
              <Field label="Token" hint={hasToken ? `Già presente: ${tokenPreview}` : 'Mostrato una sola volta in Mirvek'}>
                <TokenInput value={token} onInput={(e) => setToken(e.currentTarget.value)} />
              </Field>
              {verified ? (
                <Notice tone="success">
                  Collegato a {verified.companyName} · {verified.storeName} · {verified.deviceName}
                </Notice>
              ) : null}
            </>
          ) : null}

          {step === 2 ? (
            <>
              <p class="text-[13px] text-content-secondary">
                Cerchiamo il Cashlogy Connector su questo PC. La ricerca <strong>non invia comandi</strong> alla macchina: apre solo la
                connessione. Se non risponde, potrai usare i log.
              </p>
              <div class="flex flex-wrap items-center gap-2">
                <Button variant="secondary" disabled={action === 'discover'} onClick={discover}>
                  {action === 'discover' ? <Spinner /> : null}
                  Rileva Connector
                </Button>
                {discovery ? (
                  hasPort(discovery) ? (
                    <Badge variant="success">Porta {discovery.chosenPort}</Badge>
                  ) : (
                    <Badge variant="warning">Non trovato</Badge>
                  )
                ) : null}
              </div>
              {discovery ? (
                <div class="rounded-input border border-line bg-surface-secondary p-3 text-[11px]" data-testid="wizard-discovery">
                  Processo: {discovery.process ?? 'non trovato'}
                  {Array.isArray(discovery.ports) && discovery.ports.length > 0 ? ` · porte ${discovery.ports.join(', ')}` : ''}
                </div>
              ) : null}
              <Field label="Priorità sorgente">
                <Select options={PRIORITY_OPTIONS} value={priority} onChange={(e) => setPriority(e.currentTarget.value)} />
              </Field>
            </>
          ) : null}

          {step === 3 ? (
            <>
              <div class="rounded-input border border-line bg-surface-secondary p-4" data-testid="wizard-summary">
                <div class="text-[13px] font-medium text-content">Riepilogo</div>
                <dl class="mt-2 flex flex-col gap-1 text-[12px]">
                  {[
                    ['Società', verified?.companyName ?? ''],
                    ['Punto vendita', verified?.storeName ?? ''],
                    ['Dispositivo', deviceName],
                    ['Sorgente', hasPort(discovery) ? `Connector 127.0.0.1:${discovery.chosenPort}` : 'Log locali / da configurare'],
                    ['Priorità', priorityLabel(priority)],
                  ].map(([k, val]) => (
                    <div key={k} class="flex justify-between gap-4">
                      <dt class="text-content-muted">{k}</dt>
                      <dd class="text-right text-content">{val}</dd>
                    </div>
                  ))}
                </dl>
              </div>
              <Notice tone="info">
                Dopo il salvataggio l’agent inizia a leggere e a inviare. Puoi modificare tutto in qualsiasi momento dalle sezioni Sorgente e
                Destinazione.
              </Notice>
            </>
          ) : null}
        </div>

        <div class="mt-6 flex items-center justify-between gap-3">
          <Button variant="ghost" disabled={busy} onClick={() => (step === 0 ? onClose() : setStep(step - 1))}>
            <ChevronLeft size={16} aria-hidden="true" />
            {step === 0 ? 'Più tardi' : 'Indietro'}
          </Button>
          {step === 0 ? (
            <Button onClick={() => setStep(1)} data-default-action>
              Inizia
              <ChevronRight size={16} aria-hidden="true" />
            </Button>
          ) : step === 1 ? (
            <Button disabled={action === 'verify'} onClick={verify} data-default-action>
              {action === 'verify' ? <Spinner /> : null}
              Verifica e continua
            </Button>
          ) : step === 2 ? (
            <Button onClick={() => setStep(3)} data-default-action>
              Continua
              <ChevronRight size={16} aria-hidden="true" />
            </Button>
          ) : (
            <Button disabled={action === 'finish'} onClick={finish} data-default-action>
              {action === 'finish' ? <Spinner /> : null}
              Fine
            </Button>
          )}
        </div>
      </div>
    </div>
  );
}
