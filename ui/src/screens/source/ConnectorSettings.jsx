import { Badge, Card, CardTitle, Field, Notice, NumberInput, Select, Switch, TextInput } from '../../components/ui.jsx';

const PROFILE_OPTIONS = [
  { value: 'auto', label: 'Automatico' },
  { value: 'connector', label: 'Cashlogy Connector' },
  { value: 'connectorplus', label: 'Connector Plus' },
  { value: 'snext', label: 'sNEXT' },
];

// The Connector's settings card. `set(key, value)` writes one field of the working copy; `actions`
// sit in the title row and `children` (the tools' results) between the read switches and the
// read-only commands.
export function ConnectorSettings({ connector: c, set, actions, children }) {
  return (
    <Card>
      <CardTitle title="Cashlogy Connector (TCP)" subtitle="Sola lettura. iVELMORA può usarlo contemporaneamente: se è occupato riproviamo.">
        {actions}
      </CardTitle>
      <div class="mt-4 flex flex-col gap-4">
        <Switch checked={c.enabled} onChange={(v) => set('enabled', v)} label="Usa il Connector" description="Disattivalo solo se leggi esclusivamente dai log." />
        <Notice tone="warning" title="Comandi non ancora verificati sul tuo modello">
          I comandi predefiniti (<code class="font-mono">#T#1#</code>, <code class="font-mono">#S#1#</code>, …) sono un’ipotesi tecnica. Un comando
          errato può aprire una schermata sulla macchina o avviare un’operazione. Verifica con <code class="font-mono">CashlogyConnectorTest</code>{' '}
          prima di attivare la lettura automatica. “Rileva” non invia comandi: solo “Prova” lo fa.
        </Notice>
        <div class="grid grid-cols-1 gap-3 sm:grid-cols-2 wide:grid-cols-3">
          <Field label="Host / IP">
            <TextInput placeholder="127.0.0.1" value={c.host} onInput={(e) => set('host', e.currentTarget.value)} />
          </Field>
          <Field label="Porta TCP" hint="Default documentato: 8092">
            <NumberInput value={c.port} fallback={0} onValue={(n) => set('port', n)} />
          </Field>
          <Field label="Profilo comandi">
            <Select options={PROFILE_OPTIONS} value={c.profile} onChange={(e) => set('profile', e.currentTarget.value)} />
          </Field>
          <Field label="Timeout connessione (ms)">
            <NumberInput value={c.connectTimeoutMs} fallback={3000} onValue={(n) => set('connectTimeoutMs', n)} />
          </Field>
          <Field label="Timeout risposta (ms)">
            <NumberInput value={c.responseTimeoutMs} fallback={5000} onValue={(n) => set('responseTimeoutMs', n)} />
          </Field>
          <Field label="Intervallo lettura (s)">
            <NumberInput value={c.pollIntervalSecs} fallback={5} onValue={(n) => set('pollIntervalSecs', n)} />
          </Field>
          <Field label="Tentativi per ciclo">
            <NumberInput value={c.maxAttempts} fallback={3} onValue={(n) => set('maxAttempts', n)} />
          </Field>
          <Field label="Backoff (ms)" hint="Attesa crescente quando la macchina è occupata">
            <NumberInput value={c.backoffMs} fallback={500} onValue={(n) => set('backoffMs', n)} />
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
          <Switch checked={c.readTotals} onChange={(v) => set('readTotals', v)} label="Leggi totali recycler / stacker" />
          <Switch checked={c.readStatus} onChange={(v) => set('readStatus', v)} label="Leggi stato macchina" />
          <Switch checked={c.readEvents} onChange={(v) => set('readEvents', v)} label="Leggi movimenti" />
          <Switch checked={c.readClosure} onChange={(v) => set('readClosure', v)} label="Leggi chiusura / fondo cassa" />
        </div>

        {children}

        <details class="rounded-input border border-line px-3 py-2.5">
          <summary class="focus-ring cursor-pointer rounded-badge text-[12px] text-content">Comandi di sola lettura (whitelist)</summary>
          <p class="mt-2 text-[12px] text-content-muted">
            I comandi operativi (versamento, prelievo, rettifica) sono bloccati nel codice e non possono essere inviati da questa app.
          </p>
          <div class="mt-3 grid grid-cols-1 gap-3 sm:grid-cols-2 wide:grid-cols-4">
            <Field label="Totals">
              <TextInput class="font-mono" value={c.commandTotals} onInput={(e) => set('commandTotals', e.currentTarget.value)} />
            </Field>
            <Field label="Stato">
              <TextInput class="font-mono" value={c.commandStatus} onInput={(e) => set('commandStatus', e.currentTarget.value)} />
            </Field>
            <Field label="Movimenti">
              <TextInput class="font-mono" value={c.commandEvents} onInput={(e) => set('commandEvents', e.currentTarget.value)} />
            </Field>
            <Field label="Chiusura">
              <TextInput class="font-mono" value={c.commandClosure} onInput={(e) => set('commandClosure', e.currentTarget.value)} />
            </Field>
          </div>
          <div class="mt-3 grid grid-cols-1 gap-3 sm:grid-cols-3">
            <Field label="Indice totale">
              <NumberInput value={c.totalsTotalIndex} fallback={0} onValue={(n) => set('totalsTotalIndex', n)} />
            </Field>
            <Field label="Indice recycler">
              <NumberInput value={c.totalsRecyclerIndex} fallback={1} onValue={(n) => set('totalsRecyclerIndex', n)} />
            </Field>
            <Field label="Indice stacker">
              <NumberInput value={c.totalsStackerIndex} fallback={2} onValue={(n) => set('totalsStackerIndex', n)} />
            </Field>
          </div>
        </details>
      </div>
    </Card>
  );
}
