import { useCallback, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { Activity, Cable, CloudUpload, Info, SlidersHorizontal, Stethoscope } from 'lucide-preact';
import { commandApi } from './lib/api.js';
import { useAgentSession } from './lib/agentSession.js';
import { installSchemeFollower } from './lib/theme.js';
import { DATA_FOLDER_UNUSABLE, footerState, headerSubtitle, sourceBadge, tokenBadge } from './lib/derive.js';
import { Badge, Button, Notice, Spinner, cx } from './components/ui.jsx';
import { DATA_FOLDER_NOTICE_ID, forbiddenByFolder, useReveal } from './components/shared.jsx';
import { StatusSection } from './screens/StatusSection.jsx';
import { SourceSection } from './screens/SourceSection.jsx';
import { DestinationSection } from './screens/DestinationSection.jsx';
import { DiagnosticsSection } from './screens/DiagnosticsSection.jsx';
import { SystemSection } from './screens/SystemSection.jsx';
import { AboutSection } from './screens/AboutSection.jsx';
import { SetupWizard } from './screens/SetupWizard.jsx';

const SECTIONS = [
  { id: 'status', label: 'Stato', icon: Activity },
  { id: 'source', label: 'Sorgente', icon: Cable },
  { id: 'destination', label: 'Destinazione', icon: CloudUpload },
  { id: 'diagnostics', label: 'Diagnostica', icon: Stethoscope },
  { id: 'system', label: 'Sistema', icon: SlidersHorizontal },
  { id: 'about', label: 'Informazioni', icon: Info },
];

const DOT = {
  success: 'bg-success',
  danger: 'bg-danger',
  warning: 'bg-warning',
  info: 'bg-info',
  neutral: 'bg-content-muted',
};

export function AppShell() {
  useLayoutEffect(() => installSchemeFollower(), []);
  const { reply, status, loading, errorText, busy, folderProblem, boot, save, reload, sync } = useAgentSession();
  const [section, setSection] = useState('status');
  // "Più tardi" puts the wizard aside until the page is loaded again.
  const [wizardDismissed, setWizardDismissed] = useState(false);

  const onOpenFolder = useCallback((path) => {
    commandApi.openPath(path).catch(() => {});
  }, []);

  const nav = useRef(null);
  const main = useRef(null);
  // A failed sync is told above the screen, out of sight of "Leggi e invia" further down: it is
  // brought into view and takes the focus, like every screen's failure.
  const errorBox = useRef(null);
  const show = useReveal();
  const onSync = useCallback(async () => {
    if (!(await sync())) show(errorBox);
  }, [sync]);
  const config = reply?.config;
  // Nothing could be saved, so the wizard waits until the data folder can be used.
  const showWizard = config?.configured === false && !wizardDismissed && !folderProblem;

  // When the wizard goes away, the focus goes back where it was; when it had nowhere to go back to
  // (the wizard opened at start), it goes to the current section in the sidebar, not to the page.
  // The wizard gives the focus back in a microtask queued before this one.
  const wizardWasShown = useRef(false);
  useLayoutEffect(() => {
    const closed = wizardWasShown.current && !showWizard;
    wizardWasShown.current = showWizard;
    if (!closed) return;
    queueMicrotask(() => {
      const at = document.activeElement;
      if (at === null || at === document.body) nav.current?.querySelector('[aria-current="page"]')?.focus();
    });
  }, [showWizard]);

  // Each section opens at its top, not where the last one was scrolled to.
  useLayoutEffect(() => {
    if (main.current) main.current.scrollTop = 0;
  }, [section]);

  if (loading) {
    return (
      <div class="flex h-full items-center justify-center gap-2 text-[14px] text-content-muted">
        <Spinner />
        <span>Avvio di Mirvek 4 Cashlogy…</span>
      </div>
    );
  }

  if (!reply) {
    return (
      <div class="flex h-full items-center justify-center p-4">
        <div class="surface-card w-full max-w-[512px] p-6" data-testid="boot-card">
          <h1 class="text-[18px] font-semibold text-content">Mirvek 4 Cashlogy</h1>
          <p class="mt-2 text-[14px] text-content-secondary">{errorText}</p>
          <Button class="mt-4" onClick={boot}>
            Riprova
          </Button>
        </div>
      </div>
    );
  }

  const blocked = Boolean(folderProblem);
  const footer = footerState(status, blocked);
  const srcBadge = sourceBadge(status);
  const tokBadge = tokenBadge(reply, blocked);
  const current = SECTIONS.find((s) => s.id === section) ?? SECTIONS[0];
  // The destination screen and the wizard both edit the server settings and the token.
  const destinationProps = { config, save, hasToken: reply.hasToken, tokenPreview: reply.tokenPreview, onTokenChange: reload };
  let screen;
  switch (current.id) {
    case 'source':
      screen = (
        <SourceSection
          config={config}
          save={save}
          busy={busy}
          simulatorRunning={reply.simulatorRunning}
          onSimulatorChange={reload}
          folderProblem={blocked}
        />
      );
      break;
    case 'destination':
      screen = <DestinationSection {...destinationProps} folderProblem={blocked} />;
      break;
    case 'diagnostics':
      screen = <DiagnosticsSection config={config} status={status} onOpenFolder={onOpenFolder} folderProblem={blocked} />;
      break;
    case 'system':
      screen = <SystemSection config={config} save={save} dataDir={reply.dataDir} folderProblem={blocked} />;
      break;
    case 'about':
      screen = <AboutSection version={reply.version} dataDir={reply.dataDir} />;
      break;
    default:
      screen = (
        <StatusSection config={config} status={status} dataDir={reply.dataDir} onSync={onSync} busy={busy} folderProblem={blocked} />
      );
  }

  return (
    <div class="flex h-full bg-app">
      <aside class="flex w-[210px] shrink-0 flex-col border-r border-line bg-sidebar" inert={showWizard}>
        <div class="flex items-center gap-2.5 px-4 py-4">
          <div class="flex h-8 w-8 shrink-0 items-center justify-center rounded-button bg-accent text-[13px] font-semibold text-accent-content">
            M4
          </div>
          <div class="min-w-0">
            <div class="truncate text-[13px] font-semibold text-content">Mirvek 4</div>
            <div class="truncate text-[11px] text-content-muted">Trevalcor</div>
          </div>
        </div>
        <nav ref={nav} aria-label="Sezioni" class="flex flex-1 flex-col gap-1 px-3">
          {SECTIONS.map((s) => {
            const Icon = s.icon;
            const active = s.id === current.id;
            return (
              <button
                key={s.id}
                type="button"
                aria-current={active ? 'page' : undefined}
                onClick={() => setSection(s.id)}
                class={cx(
                  'focus-ring flex w-full items-center gap-2.5 rounded-button border border-transparent px-3 py-2 text-left text-[13px] font-medium transition-colors duration-hover',
                  active ? 'bg-accent-soft text-accent' : 'text-content-secondary hover:bg-surface-hover hover:text-content',
                )}
              >
                <Icon size={16} aria-hidden="true" />
                {s.label}
              </button>
            );
          })}
        </nav>
        <div class="border-t border-line px-4 py-3">
          <div class="flex items-center gap-2" data-testid="footer-state" data-tone={footer.tone}>
            <span class={cx('h-2 w-2 shrink-0 rounded-full', DOT[footer.tone])} />
            <span class="text-[11px] text-content-muted">{footer.label}</span>
          </div>
          <div class="mt-1 text-[10px] text-content-muted">v{reply.version}</div>
        </div>
      </aside>
      <div class="flex min-w-0 flex-1 flex-col" inert={showWizard}>
        <header class="flex h-[60px] shrink-0 items-center justify-between gap-4 border-b border-line bg-surface px-5">
          <div class="min-w-0">
            <div class="text-[11px] font-medium uppercase tracking-wide text-content-muted" data-testid="header-section">
              {current.label}
            </div>
            <div class="truncate text-[13px] text-content-secondary" data-testid="header-subtitle">
              {headerSubtitle(config)}
            </div>
          </div>
          <div class="flex shrink-0 items-center gap-2">
            <Badge variant={srcBadge.variant} data-testid="source-badge">
              {srcBadge.label}
            </Badge>
            {tokBadge ? (
              <Badge variant={tokBadge.variant} data-testid="token-badge">
                {tokBadge.label}
              </Badge>
            ) : null}
            <Button variant="secondary" size="sm" disabled={busy} {...forbiddenByFolder(blocked)} onClick={onSync}>
              {busy ? <Spinner size={14} /> : null}
              Sincronizza ora
            </Button>
          </div>
        </header>
        <main ref={main} class="min-h-0 flex-1 overflow-y-auto p-5">
          {folderProblem ? (
            <Notice tone="danger" title={DATA_FOLDER_UNUSABLE} class="mb-4">
              <span id={DATA_FOLDER_NOTICE_ID} data-testid="data-folder-problem">
                {folderProblem}
              </span>
            </Notice>
          ) : null}
          {errorText ? (
            <Notice tone="danger" class="mb-4" boxRef={errorBox} focusable>
              {errorText}
            </Notice>
          ) : null}
          <div key={current.id}>{screen}</div>
        </main>
      </div>
      {showWizard ? (
        <SetupWizard
          {...destinationProps}
          onDone={() => reload().catch(() => {})}
          onClose={() => {
            setSection('source');
            setWizardDismissed(true);
          }}
        />
      ) : null}
    </div>
  );
}
