import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { CheckCircle2, KeyRound, Save, ShieldCheck, Trash2, Zap } from 'lucide-preact';
import { Badge, Button, Card, CardTitle, Field, Notice, NumberInput, PageTitle, Switch, TextInput } from '../components/ui.jsx';
import { TokenInput, enterRunsDefault, forbiddenByFolder, useAction } from '../components/shared.jsx';
import { attempt, commandApi, dangerNotice } from '../lib/api.js';
import { DEFAULT_API_URL, isSet } from '../lib/derive.js';

// `folderProblem`: the data folder cannot be used. Nothing here can then be saved, the token
// neither stored nor removed, and a check ends in a save: the screen offers none of them, and does
// not call the token missing, which could not be mended here.
export function DestinationSection({ config, save, hasToken, tokenPreview, onTokenChange, folderProblem = false }) {
  const [draft, setDraft] = useState(config.destination);
  const [token, setToken] = useState('');
  const [verified, setVerified] = useState(null);
  const [notice, setNotice] = useState(null);
  // The notice sits under the title: an action started further down brings it into view.
  const noticeBox = useRef(null);
  const [action, run] = useAction(null, () => [noticeBox]);

  // Every save or reload of the shell brings a new destination: the working copy starts again from it.
  useLayoutEffect(() => {
    setDraft(config.destination);
  }, [config.destination]);

  // "Salva token" and "Rimuovi" stay disabled after their own success (the field is empty, or no
  // token is left), so the focus they lost goes to the token field instead of the page.
  const tokenRow = useRef(null);
  const lastAction = useRef(null);
  useLayoutEffect(() => {
    const ended = lastAction.current === 'token' && action !== 'token';
    lastAction.current = action;
    // The button that ran the action keeps the focus while disabled (Button); once the action has
    // ended it is no place to stay.
    const at = document.activeElement;
    if (ended && (at === null || at === document.body || at.disabled === true || at.getAttribute('aria-disabled') === 'true')) {
      tokenRow.current?.querySelector('input')?.focus();
    }
  });

  const edit = (key, value) => setDraft((d) => ({ ...d, [key]: value }));
  const trimmed = token.trim();

  const fail = dangerNotice(setNotice);
  const forbidden = forbiddenByFolder(folderProblem);

  const onSave = () =>
    run('save', async () => {
      setNotice(null);
      await attempt(
        async () => {
          await save({ ...config, destination: draft });
          setNotice({ tone: 'success', text: 'Destinazione salvata.' });
        },
        fail,
        'Salvataggio non riuscito.',
      );
    });

  const onSaveToken = async () => {
    if (trimmed === '') return;
    await run('token', async () => {
      setNotice(null);
      await attempt(
        async () => {
          await commandApi.setToken(trimmed);
          setToken('');
          const reloaded = Promise.resolve(onTokenChange()).catch(() => {});
          setNotice({ tone: 'success', text: 'Token salvato e cifrato sul dispositivo.' });
          // The action ends with the reload, so the buttons settle once, on the new token state.
          await reloaded;
        },
        fail,
        'Token non valido.',
      );
    });
  };

  // Removing keeps the message on screen until its own outcome replaces it.
  const onRemove = () =>
    run('token', () =>
      attempt(
        async () => {
          await commandApi.clearToken();
          const reloaded = Promise.resolve(onTokenChange()).catch(() => {});
          setVerified(null);
          setNotice({ tone: 'info', text: 'Token rimosso da questo dispositivo.' });
          await reloaded;
        },
        fail,
        'Rimozione non riuscita.',
      ),
    );

  const onVerify = () =>
    run('verify', async () => {
      setNotice(null);
      await attempt(
        async () => {
          const info =
            trimmed !== '' ? await commandApi.testDestination(draft.apiUrl, trimmed) : await commandApi.verifySaved(draft.apiUrl);
          setVerified(info);
          const next = {
            ...draft,
            companyId: info.companyId,
            companyName: info.companyName,
            storeId: info.storeId,
            storeName: info.storeName,
          };
          setDraft(next);
          await save({ ...config, destination: next });
          setNotice({ tone: 'success', text: `Collegato a ${info.companyName} · ${info.storeName} (${info.deviceName}).` });
        },
        fail,
        'Verifica non riuscita.',
        () => setVerified(null),
      );
    });

  // Enter in a server field saves; in the token field it saves the token ("Rimuovi" never).
  return (
    <div class="flex flex-col gap-4" onKeyDown={enterRunsDefault}>
      <PageTitle title="Destinazione" subtitle="Dove l’agent invia i dati: solo HTTPS in uscita, con il token del dispositivo.">
        <Button disabled={action === 'save'} {...forbidden} onClick={onSave} data-default-action>
          <Save size={16} aria-hidden="true" />
          {action === 'save' ? 'Salvo…' : 'Salva'}
        </Button>
      </PageTitle>

      {notice ? (
        <Notice tone={notice.tone} boxRef={noticeBox} focusable>
          {notice.text}
        </Notice>
      ) : null}

      <Card>
        <CardTitle title="Server Mirvek" />
        <div class="mt-4 grid grid-cols-1 gap-3 sm:grid-cols-2">
          <Field label="URL API" class="sm:col-span-2">
            <TextInput
              class="font-mono text-[12px]"
              placeholder={DEFAULT_API_URL}
              value={draft.apiUrl}
              onInput={(e) => edit('apiUrl', e.currentTarget.value)}
              {...forbidden}
            />
          </Field>
          <Field label="Nome dispositivo" hint="Compare in Mirvek per riconoscere il PC">
            <TextInput placeholder="CASSA-BAR" value={draft.deviceName} onInput={(e) => edit('deviceName', e.currentTarget.value)} {...forbidden} />
          </Field>
          <Field label="Intervallo invio (s)">
            <NumberInput value={draft.pushIntervalSecs} fallback={60} onValue={(n) => edit('pushIntervalSecs', n)} {...forbidden} />
          </Field>
          <Field label="Dimensione batch">
            <NumberInput value={draft.batchSize} fallback={500} onValue={(n) => edit('batchSize', n)} {...forbidden} />
          </Field>
          <div class="flex items-end">
            <div class="w-full rounded-input border border-line bg-surface-secondary px-3 py-2.5" data-testid="association">
              <div class="text-[11px] font-medium uppercase tracking-wide text-content-muted">Associazione</div>
              <div class="text-[12px] text-content">
                {isSet(draft.companyName) ? draft.companyName : '—'} · {isSet(draft.storeName) ? draft.storeName : 'da verificare'}
              </div>
            </div>
          </div>
        </div>
      </Card>

      <Card>
        <div class="flex items-center justify-between gap-3">
          <h2 class="text-[15px] font-semibold text-content">Token del dispositivo</h2>
          {hasToken ? (
            <Badge variant="success" data-testid="token-state">
              <CheckCircle2 size={12} aria-hidden="true" />
              {tokenPreview}
            </Badge>
          ) : folderProblem ? null : (
            <Badge variant="danger" data-testid="token-state">
              Mancante
            </Badge>
          )}
        </div>
        <p class="mt-2 text-[12px] text-content-secondary">
          Genera il token in Mirvek → Impostazioni → Cassa → Cashlogy, poi incollalo qui. Viene salvato cifrato con DPAPI e non compare mai in
          chiaro nei file.
        </p>
        <div ref={tokenRow} class="mt-3 grid grid-cols-1 items-end gap-3 sm:grid-cols-3" onKeyDown={enterRunsDefault}>
          <Field label={hasToken ? 'Sostituisci token' : 'Incolla token'}>
            {/* Its dots would read as a token typed into a field that cannot take one. */}
            <TokenInput value={token} onInput={(e) => setToken(e.currentTarget.value)} {...forbidden} {...(folderProblem ? { placeholder: '' } : {})} />
          </Field>
          <Button disabled={trimmed === '' || action === 'token'} {...forbidden} onClick={onSaveToken} data-default-action>
            <KeyRound size={16} aria-hidden="true" />
            Salva token
          </Button>
          <Button variant="ghost" disabled={!hasToken || action === 'token'} {...forbidden} onClick={onRemove}>
            <Trash2 size={16} aria-hidden="true" />
            Rimuovi
          </Button>
        </div>
        <div class="mt-3 flex flex-wrap items-center gap-3">
          <Button variant="secondary" disabled={action === 'verify'} {...forbidden} onClick={onVerify}>
            <Zap size={16} aria-hidden="true" />
            {action === 'verify' ? 'Verifico…' : 'Verifica collegamento'}
          </Button>
          {verified ? (
            <span class="text-[12px] text-content-muted" data-testid="verified-device">
              Dispositivo <strong>{verified.deviceName}</strong> · {verified.companyName} · {verified.storeName}
            </span>
          ) : null}
        </div>
        <div class="mt-3 flex items-start gap-2 rounded-input border border-line bg-surface-secondary px-3 py-2.5">
          <ShieldCheck size={16} class="shrink-0 text-accent" aria-hidden="true" />
          <span class="text-[11px] text-content-muted">
            Il token identifica solo questo PC e può essere revocato in qualsiasi momento da Mirvek. Non contiene credenziali ERP e non permette di
            modificare la cassa.
          </span>
        </div>
      </Card>

      <Card>
        <CardTitle title="Comportamento" />
        <Switch class="mt-3" checked disabled label="Solo push in uscita" description="Nessuna porta in ingresso: il VPS non raggiunge mai il PC del bar." />
      </Card>
    </div>
  );
}
