import test from 'node:test';
import assert from 'node:assert/strict';
import { BASE_POLICY, readShellPolicy } from '../support/policy.mjs';

test('the browser tests send the shell policy: eight directives in their order', () => {
  assert.deepEqual(
    BASE_POLICY.map((d) => d.split(' ')[0]),
    ['default-src', 'connect-src', 'img-src', 'style-src', 'font-src', 'script-src', 'object-src', 'base-uri'],
  );
  assert.equal(BASE_POLICY.join('; ').length, 246);
});

test('the shell constant is read as its joined string literals, or refused', () => {
  const ok = 'inline constexpr std::string_view kContentSecurityPolicy =\n    "a \'self\'; "\n    "b \\"x\\"";\n';
  assert.equal(readShellPolicy(ok), 'a \'self\'; b \\"x\\"');
  for (const bad of ['int x = 1;', 'constexpr auto kContentSecurityPolicy = make_policy();', 'kContentSecurityPolicy = "a" + b;']) {
    assert.throws(() => readShellPolicy(bad), /kContentSecurityPolicy/, bad);
  }
});
