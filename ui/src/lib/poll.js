// Runs `poll` every `ms` while the page is visible. While it is hidden (the window closed to the
// tray) nothing runs, so a hidden window costs no work; once shown it polls at once and the period
// starts again from there. Returns the function that stops it.
export function pollWhileVisible(poll, ms, doc = document) {
  let id = null;
  const start = () => {
    if (id === null) id = setInterval(poll, ms);
  };
  const stop = () => {
    if (id !== null) clearInterval(id);
    id = null;
  };
  const onChange = () => {
    if (doc.visibilityState === 'hidden') {
      stop();
    } else if (id === null) {
      poll();
      start();
    }
  };
  if (doc.visibilityState !== 'hidden') start();
  doc.addEventListener('visibilitychange', onChange);
  return () => {
    stop();
    doc.removeEventListener('visibilitychange', onChange);
  };
}
