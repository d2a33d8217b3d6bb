import { useLayoutEffect, useRef, useState } from 'preact/hooks';

// The screen's working copy of the source settings. A new configuration from the shell (after a save
// or a reload) starts it again; a change waiting for that reload is applied on top of it.
export function useWorkingCopy(source) {
  const [draft, setDraft] = useState(source);
  const afterReload = useRef(null);
  useLayoutEffect(() => {
    const apply = afterReload.current;
    afterReload.current = null;
    setDraft(apply ? apply(source) : source);
  }, [source]);

  // Runs `reload` and applies `change` to the copy it brings. A failed reload shows nothing; the
  // working copy still gets the change.
  const changeAcrossReload = async (change, reload) => {
    afterReload.current = change;
    try {
      await reload();
    } catch {
      if (afterReload.current) {
        afterReload.current = null;
        setDraft(change);
      }
    }
  };

  return [draft, setDraft, changeAcrossReload];
}
