import { ShieldCheck } from 'lucide-preact';
import { Card, PageTitle } from '../components/ui.jsx';

const SAFETY = [
  '• Solo comandi di lettura: nessun versamento, prelievo o rettifica.',
  '• Nessuna porta in ingresso: l’agent chiama solo il server, in uscita.',
  '• Token del dispositivo cifrato con DPAPI, revocabile da Mirvek.',
  '• I file di Cashlogy sono aperti in sola lettura e mai modificati.',
];
const READS = [
  '• Totali recycler e stacker, con il totale in macchina.',
  '• Stato della macchina e allarmi.',
  '• Movimenti: versamenti, resti, prelievi, prelievi stacker, rettifiche.',
  '• Chiusura e fondo cassa del giorno.',
];

function Lines({ items }) {
  return (
    <ul class="mt-2 flex flex-col gap-1.5 text-[12px] text-content-secondary">
      {items.map((t) => (
        <li key={t}>{t}</li>
      ))}
    </ul>
  );
}

export function AboutSection({ version, dataDir }) {
  const pairs = [
    ['Cartella dati', dataDir, 'max-w-[65%] break-all'],
    ['Endpoint ingest', '/api/v1/agent/cashlogy/ingest', 'max-w-[65%] break-all'],
    ['Protocollo Cashlogy', 'TCP (Connector)', ''],
  ];
  return (
    <div class="flex flex-col gap-4">
      <PageTitle title="Mirvek 4 Cashlogy" subtitle={`Agent locale per la macchina del contante. Versione ${version}.`} />
      <Card>
        <div class="flex items-start gap-3">
          <ShieldCheck size={20} class="mt-0.5 shrink-0 text-accent" aria-hidden="true" />
          <div>
            <h2 class="text-[15px] font-semibold text-content">Sicurezza</h2>
            <Lines items={SAFETY} />
          </div>
        </div>
      </Card>
      <Card>
        <h2 class="text-[15px] font-semibold text-content">Dati tecnici</h2>
        <dl class="mt-2 flex flex-col text-[12px]">
          {pairs.map(([label, value, extra], i) => (
            <div key={label} class={`flex items-start justify-between gap-4 ${i < 2 ? 'mb-2 border-b border-line pb-2' : ''}`}>
              <dt class="text-content-muted">{label}</dt>
              <dd class={`text-right font-mono text-content ${extra}`}>{value}</dd>
            </div>
          ))}
        </dl>
      </Card>
      <Card>
        <h2 class="text-[15px] font-semibold text-content">Cosa legge</h2>
        <Lines items={READS} />
        <p class="mt-3 text-[11px] text-content-muted">
          I dati alimentano le schede Prelievi stacker, Contanti in cassa e Versabile in banca dell’Prospex.
        </p>
      </Card>
    </div>
  );
}
