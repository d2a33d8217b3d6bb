import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

// The page's content-security policy as the shell serves it: the fixed directives, with the hashes
// of the two scripts added to script-src. The directives are read from the shell's own source, so
// the browser tests always send the same policy as the real application.
const HERE = path.dirname(fileURLToPath(import.meta.url));
export const SHELL_POLICY_SOURCE = path.resolve(HERE, '../../../src/shell/csp.h');

// The string literals that make up the kContentSecurityPolicy constant, joined.
export function readShellPolicy(source = readFileSync(SHELL_POLICY_SOURCE, 'utf8')) {
  const start = source.indexOf('kContentSecurityPolicy');
  if (start < 0) throw new Error(`${SHELL_POLICY_SOURCE}: kContentSecurityPolicy not found`);
  const body = source.slice(source.indexOf('=', start) + 1);
  let text = '';
  const literal = /\s*"((?:[^"\\]|\\.)*)"/y;
  let end = 0;
  for (let m = literal.exec(body); m !== null; m = literal.exec(body)) {
    text += m[1];
    end = literal.lastIndex;
  }
  if (!text || body.slice(end).trimStart()[0] !== ';') {
    throw new Error(`${SHELL_POLICY_SOURCE}: kContentSecurityPolicy is not a plain string constant`);
  }
  return text;
}

export const BASE_POLICY = readShellPolicy().split('; ');

export const scriptHash = (bytes) => `'sha256-${createHash('sha256').update(bytes).digest('base64')}'`;

export function policyWithHashes(hashes) {
  return BASE_POLICY.map((d) => (d === "script-src 'self'" ? [d, ...hashes].join(' ') : d)).join('; ');
}
