// Prints the OpenAPI document at argv[2] as JSON, keys in document order, so that tests written
// in other languages can read it without a YAML parser. Fails on any YAML error or warning.
import { readFile } from 'node:fs/promises';
import { parseDocument } from 'yaml';

const file = process.argv[2];
if (!file) {
  console.error('usage: node openapi-json.mjs <openapi.yaml>');
  process.exit(2);
}
const doc = parseDocument(await readFile(file, 'utf8'), { uniqueKeys: true });
const problems = [...doc.errors, ...doc.warnings];
if (problems.length) {
  for (const p of problems) console.error(p.message);
  process.exit(1);
}
process.stdout.write(JSON.stringify(doc.toJS({ maxAliasCount: -1 })));
