// Prints, as a JSON list of booleans, whether each value matches the `pattern` of the schema
// at a JSON pointer of the OpenAPI document, as a JSON Schema validator reads it (ECMA-262, with
// the u flag), so tests can hold the document's patterns against the service's own checks.
//   node pattern-match.mjs <openapi.yaml> <json-pointer> <values as a JSON list>
import { readFile } from 'node:fs/promises';
import { parse } from 'yaml';

const [file, pointer, values] = process.argv.slice(2);
if (!file || !pointer?.startsWith('#/') || !values) {
  console.error('usage: node pattern-match.mjs <openapi.yaml> <#/json/pointer> <values-json>');
  process.exit(2);
}
let at = parse(await readFile(file, 'utf8'));
for (const key of pointer.slice(2).split('/')) {
  at = at?.[key.replaceAll('~1', '/').replaceAll('~0', '~')];
}
if (typeof at?.pattern !== 'string') {
  console.error(`no pattern at ${pointer}`);
  process.exit(1);
}
const re = new RegExp(at.pattern, 'u');
process.stdout.write(JSON.stringify(JSON.parse(values).map((v) => re.test(v))));
