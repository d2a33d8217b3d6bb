import { Play, Square } from 'lucide-preact';
import { Button } from '../../components/ui.jsx';

// The built-in simulator's state and its start/stop button.
export function SimulatorBox({ running, pending, onToggle }) {
  return (
    <div class="flex items-center justify-between gap-3 rounded-input border border-line bg-surface-secondary px-3 py-2.5">
      <div>
        <div class="text-[13px] font-medium text-content">Simulatore</div>
        <div class="text-[12px] text-content-muted" data-testid="simulator-state">
          {running ? 'Attivo su 127.0.0.1:18092' : 'Spento'}
        </div>
      </div>
      <Button variant="secondary" size="sm" disabled={pending} onClick={onToggle}>
        {running ? <Square size={14} aria-hidden="true" /> : <Play size={14} aria-hidden="true" />}
        {running ? ' Ferma' : ' Avvia'}
      </Button>
    </div>
  );
}
