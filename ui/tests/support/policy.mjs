import { createHash } from 'node:crypto';

// The page's content-security policy as the shell serves it: the fixed directives, with the hashes
// of the two scripts added to script-src.
export const BASE_POLICY = [
  "default-src 'self'",
  "connect-src 'self' ipc: http://ipc.localhost https://api.mirvek.it https://app.mirvek.it",
  "img-src 'self' data:",
  "style-src 'self' 'unsafe-inline'",
  "font-src 'self' data:",
  "script-src 'self'",
  "object-src 'none'",
  "base-uri 'self'",
];

export const scriptHash = (bytes) => `'sha256-${createHash('sha256').update(bytes).digest('base64')}'`;

export function policyWithHashes(hashes) {
  return BASE_POLICY.map((d) => (d === "script-src 'self'" ? [d, ...hashes].join(' ') : d)).join('; ');
}
