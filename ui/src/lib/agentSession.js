import { useCallback, useLayoutEffect, useState } from 'preact/hooks';
import { attempt, commandApi, dataFolderProblem, isDesktop } from './api.js';
import { applyTheme } from './theme.js';
import { pollWhileVisible } from './poll.js';

const WEB_ONLY = 'Questa è la versione web dell’interfaccia. Apri l’applicazione desktop per collegare Cashlogy.';
const BOOT_FAILED = 'Errore di avvio.';
const SYNC_FAILED = 'Sincronizzazione non riuscita.';
const POLL_MS = 2000;

// The page's session with the agent: the start (the configuration reply, then the status), the
// status polled while the window is visible, saving the configuration, reading it again, and a
// sync. The shell's screen only shows what this holds.
//
// `reply` is the last ConfigReply (null until the start succeeds), `status` the last AgentStatus,
// `errorText` the start's or the last sync's failure, `busy` true while a save or a sync runs,
// `folderProblem` the shell's word that it could not take the data folder (null when it could).
export function useAgentSession() {
  const [reply, setReply] = useState(null);
  const [status, setStatus] = useState(null);
  const [loading, setLoading] = useState(true);
  const [errorText, setErrorText] = useState(null);
  const [busy, setBusy] = useState(false);
  const [folderProblem, setFolderProblem] = useState(null);

  useLayoutEffect(() => {
    let live = true;
    if (isDesktop()) dataFolderProblem().then((text) => live && setFolderProblem(text));
    return () => {
      live = false;
    };
  }, []);

  const boot = useCallback(async () => {
    if (!isDesktop()) {
      setErrorText(WEB_ONLY);
      setLoading(false);
      return;
    }
    await attempt(
      async () => {
        const r = await commandApi.getConfig();
        setReply(r);
        applyTheme(r.config.system.theme);
        const s = await commandApi.getStatus();
        setStatus(s);
        setErrorText(null);
      },
      setErrorText,
      BOOT_FAILED,
    );
    setLoading(false);
  }, []);

  useLayoutEffect(() => {
    boot();
  }, [boot]);

  // A new timer with every new reply: the next poll comes POLL_MS after the last change. A hidden
  // window does not poll.
  useLayoutEffect(() => {
    if (!reply) return undefined;
    return pollWhileVisible(() => {
      commandApi.getStatus().then(
        (s) => setStatus(s),
        () => {},
      );
    }, POLL_MS);
  }, [reply]);

  // Rejects with the command's failure: the screen that saves shows its own text for it.
  const save = useCallback(async (config) => {
    setBusy(true);
    try {
      await commandApi.saveConfig(config);
      setReply((r) => ({ ...r, config }));
      applyTheme(config.system.theme);
    } finally {
      setBusy(false);
    }
  }, []);

  const reload = useCallback(async () => {
    const r = await commandApi.getConfig();
    setReply(r);
    return r;
  }, []);

  // Resolves true when the sync ran, false when it failed (errorText then says so).
  const sync = useCallback(async () => {
    setBusy(true);
    const done = await attempt(
      async () => {
        const s = await commandApi.syncNow();
        setStatus(s);
        setErrorText(null);
      },
      setErrorText,
      SYNC_FAILED,
    );
    setBusy(false);
    return done;
  }, []);

  return { reply, status, loading, errorText, busy, folderProblem, boot, save, reload, sync };
}
