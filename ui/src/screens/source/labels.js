// The small upper-case heading over a tool's result on the source screen.
export const SMALL_LABEL = 'text-[11px] font-medium uppercase tracking-wide text-content-muted';
