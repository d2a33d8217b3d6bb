import { useState } from 'preact/hooks';
import { attempt, commandApi } from './api.js';

// The read-only tools more than one screen offers: look for the Connector, send it one command, and
// preview how the log files read. Each keeps its last result; the screen brings its own texts. Every
// tool runs as the screen's action of the same name (`run` from useAction), keeps the reply, then
// hands it to `report`; a failure goes to `show` with the screen's `fallback` text, and a failed
// command or preview first drops the result it had shown.
export function useConnectorTools(run, show) {
  const [discovery, setDiscovery] = useState(null);
  const [test, setTest] = useState(null);
  const [preview, setPreview] = useState(null);

  const discover = (report, fallback) =>
    run('discover', () =>
      attempt(
        async () => {
          const d = await commandApi.discover();
          setDiscovery(d);
          report(d);
        },
        show,
        fallback,
      ),
    );

  const testConnector = (host, port, command, report, fallback) =>
    run('test', () =>
      attempt(
        async () => {
          const r = await commandApi.testConnector(host, port, command);
          setTest(r);
          report(r);
        },
        show,
        fallback,
        () => setTest(null),
      ),
    );

  const previewLogs = (logsConfig, report, fallback) =>
    run('preview', () =>
      attempt(
        async () => {
          const p = await commandApi.previewLogs(logsConfig);
          setPreview(p);
          report(p);
        },
        show,
        fallback,
        () => setPreview(null),
      ),
    );

  return { discovery, test, preview, discover, testConnector, previewLogs };
}
