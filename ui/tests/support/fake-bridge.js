// Installed into the page before any of its scripts, like the shell's bootstrap: a bridge object
// whose invoke() answers from canned replies ({ok, value}, or a list used in turn, the last one
// repeating). A reply with hold: true waits until the test calls __fake.release(name).
// Rejections are plain strings, as the real bridge sends them. Like the shell, it tells the page
// how a download ended when the test calls __fake.download('saved' | 'cancelled' | 'failed'), and
// answers dataFolderProblem() with seed.dataFolderProblem (null when absent).
export function installFakeBridge(seed) {
  const replies = seed.replies;
  const calls = [];
  const held = [];
  const violations = [];
  const downloadListeners = [];
  const copy = (v) => (v === undefined ? null : JSON.parse(JSON.stringify(v)));
  const next = (name) => {
    const r = replies[name];
    if (Array.isArray(r)) return r.length > 1 ? r.shift() : r[0];
    return r;
  };
  document.addEventListener('securitypolicyviolation', (e) => violations.push(`${e.violatedDirective} ${e.blockedURI}`));
  try {
    const loads = Number(sessionStorage.getItem('fake.loads') || '0') + 1;
    sessionStorage.setItem('fake.loads', String(loads));
    if (loads === 1 && seed.storage) {
      for (const [k, v] of Object.entries(seed.storage)) localStorage.setItem(k, v);
    }
  } catch (e) {
    // Storage may be blocked on purpose by a test.
  }
  window.__fake = {
    calls,
    violations,
    set(name, reply) {
      replies[name] = reply;
    },
    release(name) {
      const i = held.findIndex((h) => h.name === name);
      if (i < 0) return false;
      held.splice(i, 1)[0].settle();
      return true;
    },
    heldCount: () => held.length,
    download(outcome) {
      const told = downloadListeners.slice();
      told.forEach((listener) => listener(outcome));
      return told.length;
    },
  };
  if (seed.noBridge) return;
  window.__MIRVEK_INTERNALS__ = {
    invoke(name, args) {
      calls.push({ name, args: copy(args) });
      const r = next(name);
      if (!r) return Promise.reject(`command ${name} not found`);
      const settle = (resolve, reject) => (r.ok === false ? reject(r.value) : resolve(copy(r.value)));
      if (r.hold) return new Promise((resolve, reject) => held.push({ name, settle: () => settle(resolve, reject) }));
      return new Promise(settle);
    },
    onDownload(listener) {
      downloadListeners.push(listener);
      return () => {
        const i = downloadListeners.indexOf(listener);
        if (i >= 0) downloadListeners.splice(i, 1);
      };
    },
    dataFolderProblem: () => Promise.resolve(seed.dataFolderProblem ?? null),
  };
}
