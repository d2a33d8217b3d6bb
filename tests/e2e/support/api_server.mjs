// A stand-in for the maker's server API on 127.0.0.1: it answers verify with a fixed device
// description and ingest with the counts of what it received, and keeps every request it saw.
// Only requests that carry the expected bearer token are answered with success.
import http from 'node:http';

export const VERIFY_INFO = {
  deviceId: 'dev-e2e-1',
  deviceName: 'CASSA-E2E',
  companyId: 'co-7',
  companyName: 'Bar Stazione Srl',
  storeId: 'st-3',
  storeName: 'Bar Stazione Centro',
  source: 'cashlogy',
};

export async function startApiServer({ token, basePath = '/api/v1' }) {
  const requests = [];
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const text = Buffer.concat(chunks).toString('utf8');
      let body;
      try { body = JSON.parse(text); } catch { body = undefined; }
      requests.push({ method: req.method, url: req.url, headers: req.headers, text, body });
      const answer = (status, value) => {
        const out = JSON.stringify(value);
        res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(out) });
        res.end(out);
      };
      if (req.method !== 'POST') return answer(405, { message: 'metodo non ammesso' });
      if (req.headers.authorization !== `Bearer ${token}`) return answer(401, { message: 'token non valido' });
      if (req.url === `${basePath}/agent/cashlogy/verify`) return answer(200, VERIFY_INFO);
      if (req.url === `${basePath}/agent/cashlogy/ingest`) {
        if (!body || !Array.isArray(body.snapshots) || !Array.isArray(body.events)) return answer(400, { message: 'corpo non valido' });
        return answer(200, { snapshots: body.snapshots.length, events: body.events.length, duplicates: 0 });
      }
      return answer(404, { message: 'non trovato' });
    });
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  const { port } = server.address();
  return {
    baseUrl: `http://127.0.0.1:${port}${basePath}`,
    requests,
    ingests: () => requests.filter((r) => r.url === `${basePath}/agent/cashlogy/ingest`),
    verifies: () => requests.filter((r) => r.url === `${basePath}/agent/cashlogy/verify`),
    close: () => new Promise((resolve) => { server.closeAllConnections?.(); server.close(() => resolve()); }),
  };
}
