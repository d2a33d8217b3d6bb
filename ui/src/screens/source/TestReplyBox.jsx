import { SMALL_LABEL } from './labels.js';

// The Connector's answer to "Prova": the command sent and its reply as received.
export function TestReplyBox({ test }) {
  return (
    <div class="rounded-input border border-line bg-surface-secondary px-3 py-2.5" data-testid="source-test">
      <div class={SMALL_LABEL}>Risposta a {test.command}</div>
      <pre tabIndex={0} aria-label={`Risposta a ${test.command}`} class="focus-ring mt-1 max-h-[8rem] overflow-auto rounded-badge whitespace-pre-wrap break-all font-mono text-[12px] text-content">{test.response}</pre>
    </div>
  );
}
