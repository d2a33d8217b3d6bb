import { AlertTriangle, ArrowRight, Banknote, CheckCircle2, RefreshCw } from 'lucide-preact';
import { Badge, Button, Card, CardTitle, Notice, cx } from '../components/ui.jsx';
import { forbiddenByFolder } from '../components/shared.jsx';
import { formatAgo, formatDateTime, formatEuro } from '../lib/format.js';
import { DATA_FOLDER_UNUSABLE, DEFAULT_API_HOST, isSet, priorityLabel } from '../lib/derive.js';

const TONE_TEXT = { success: 'text-success', danger: 'text-danger', warning: 'text-warning' };

function StatCard({ label, value, hint, tone, testid }) {
  return (
    <div class="surface-card px-5 py-4 md:p-6" data-testid={testid} data-tone={tone ?? 'none'}>
      <div class="text-[12px] font-medium text-content-muted">{label}</div>
      <div class={cx('numeric mt-1 text-[22px] font-semibold', TONE_TEXT[tone] ?? 'text-content')}>{value}</div>
      {hint ? <div class="mt-1 text-[11px] text-content-muted">{hint}</div> : null}
    </div>
  );
}

function DetailRow({ label, value }) {
  return (
    <div class="flex items-start justify-between gap-4 border-b border-line py-2.5 last:border-b-0">
      <span class="text-[13px] text-content-secondary">{label}</span>
      <span class="numeric max-w-[60%] text-right text-[13px] font-medium text-content">{value}</span>
    </div>
  );
}

function LinkRow({ icon: Icon, name, children, testid }) {
  return (
    <div class="flex items-center justify-between gap-3 rounded-input border border-line px-3 py-2.5" data-testid={testid}>
      <span class="flex items-center gap-2 text-[13px] text-content">
        <Icon size={16} class="text-content-muted" aria-hidden="true" />
        {name}
      </span>
      {children}
    </div>
  );
}

// `folderProblem`: the data folder cannot be used; the shell says so above the screen, and a token
// could not be saved there, nor a sync run, so the screen asks for neither.
export function StatusSection({ config, status, dataDir, onSync, busy, folderProblem = false }) {
  const s = status ?? {};
  const connected = s.connected === true;
  const tokenReady = s.tokenReady === true;
  const readError = isSet(s.lastReadError) ? s.lastReadError : null;
  const pushError = isSet(s.lastPushError) ? s.lastPushError : null;
  const pushAt = isSet(s.lastPushAt) ? s.lastPushAt : null;
  const setAside = isSet(s.lastSetAside) ? s.lastSetAside : null;
  const operational = connected && tokenReady && !pushError;
  const snap = s.lastSnapshot ?? null;
  const queueLen = typeof s.queueLen === 'number' ? s.queueLen : 0;
  const dest = config?.destination ?? {};

  let sourceValue = 'In attesa';
  if (s.source === 'connector') sourceValue = 'Connector';
  else if (s.source === 'logs') sourceValue = 'Log locali';
  const sourceTone = connected ? (s.source === 'logs' ? 'warning' : 'success') : 'danger';

  return (
    <div class="flex flex-col gap-4">
      {!tokenReady && !folderProblem ? (
        <Notice tone="danger" title="Token del dispositivo mancante">
          Vai in <strong>Destinazione</strong> e incolla il token generato in Mirvek → Impostazioni → Cassa → Cashlogy.
        </Notice>
      ) : null}
      {readError ? (
        <Notice tone="warning" title="Sorgente non raggiungibile">
          {readError}
        </Notice>
      ) : null}
      {pushError ? (
        <Notice tone="danger" title="Invio al server non riuscito">
          {pushError}
        </Notice>
      ) : null}
      {setAside ? (
        <Notice tone="warning" title="Record troppo grande per il server">
          {setAside}
        </Notice>
      ) : null}
      {operational ? (
        <Notice tone="success" title="Agente operativo">
          Lettura dalla sorgente <strong>{s.source === 'logs' ? 'log locali' : 'Cashlogy Connector'}</strong> e invio a Mirvek attivi.
        </Notice>
      ) : null}

      <div class="grid grid-cols-1 gap-3 sm:grid-cols-2 wide:grid-cols-4">
        <StatCard testid="stat-source" label="Sorgente attiva" value={sourceValue} hint={connected ? 'Collegata' : 'Non collegata'} tone={sourceTone} />
        <StatCard
          testid="stat-cash"
          label="Contante in macchina"
          value={snap ? formatEuro(snap.totalCents) : '—'}
          hint={snap ? `Recycler ${formatEuro(snap.recyclerCents)} · Stacker ${formatEuro(snap.stackerCents)}` : 'Nessun saldo letto'}
        />
        {/* Without its folder the agent holds no queue and sends nothing: an empty queue would read
            as everything sent. */}
        {folderProblem ? (
          <StatCard testid="stat-queue" label="Coda locale" value="—" hint={DATA_FOLDER_UNUSABLE} tone="danger" />
        ) : (
          <StatCard
            testid="stat-queue"
            label="Coda locale"
            value={String(queueLen)}
            hint={queueLen > 0 ? 'Record in attesa di invio' : 'Tutto inviato'}
            tone={queueLen > 0 ? 'warning' : 'success'}
          />
        )}
        <StatCard
          testid="stat-push"
          label="Ultimo invio"
          value={pushAt ? formatAgo(pushAt) : 'mai'}
          hint={pushAt ? formatDateTime(pushAt) : 'In attesa del primo invio'}
        />
      </div>

      <div class="grid grid-cols-1 gap-4 wide:grid-cols-2">
        <Card>
          <CardTitle title="Dettagli">
            <Button variant="secondary" size="sm" disabled={busy} {...forbiddenByFolder(folderProblem)} onClick={() => onSync()}>
              <RefreshCw size={14} class={busy ? 'animate-spin' : ''} aria-hidden="true" />
              Leggi e invia
            </Button>
          </CardTitle>
          <div class="mt-3" data-testid="details">
            <DetailRow label="Punto vendita" value={isSet(dest.storeName) ? dest.storeName : '—'} />
            <DetailRow label="Dispositivo" value={isSet(dest.deviceName) ? dest.deviceName : '—'} />
            <DetailRow label="Ultima lettura" value={formatDateTime(s.lastReadAt)} />
            <DetailRow label="Ultimo saldo" value={formatDateTime(s.lastSnapshotAt)} />
            <DetailRow label="Eventi nell’ultimo ciclo" value={String(s.lastEvents ?? 0)} />
            <DetailRow label="Cicli eseguiti" value={String(s.cycles ?? 0)} />
            <DetailRow label="Priorità sorgente" value={priorityLabel(config?.source?.priority)} />
          </div>
        </Card>
        <Card>
          <CardTitle title="Stato dei collegamenti" />
          <div class="mt-3 flex flex-col gap-2">
            <LinkRow icon={Banknote} name="Cashlogy" testid="link-cashlogy">
              {connected && s.source === 'connector' ? (
                <Badge variant="success">
                  <CheckCircle2 size={12} aria-hidden="true" />
                  Connesso
                </Badge>
              ) : s.source === 'logs' ? (
                <Badge variant="warning">Fallback log</Badge>
              ) : (
                <Badge variant="neutral">In attesa</Badge>
              )}
            </LinkRow>
            <LinkRow icon={ArrowRight} name={DEFAULT_API_HOST} testid="link-server">
              {tokenReady && pushAt && !pushError ? (
                <Badge variant="success">Operativo</Badge>
              ) : pushError ? (
                <Badge variant="danger">
                  <AlertTriangle size={12} aria-hidden="true" />
                  Errore
                </Badge>
              ) : (
                <Badge variant="neutral">In attesa</Badge>
              )}
            </LinkRow>
          </div>
          <div class="mt-4 rounded-input bg-surface-secondary px-3 py-2.5">
            <div class="text-[11px] font-medium uppercase tracking-wide text-content-muted">Cartella dati</div>
            <div class="break-all font-mono text-[11px] text-content-secondary">{dataDir}</div>
          </div>
          <p class="mt-3 text-[11px] text-content-muted">
            L’agente legge solo. Non può versare, prelevare o rettificare contante sulla macchina.
          </p>
        </Card>
      </div>
    </div>
  );
}
