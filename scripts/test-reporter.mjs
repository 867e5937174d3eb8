// Test reporter for runs that no one watches live (CI, logs): what tests print,
// every failure with its error, and the runner's summary; no line per passing
// test. Closes with "tests: N passed, N failed, N skipped".
import { inspect } from 'node:util';

const SUMMARY = new Set(['tests', 'suites', 'pass', 'fail', 'cancelled', 'skipped', 'todo', 'duration_ms']);

function describeError(error) {
  // The runner wraps what a test threw; the cause is what the test author wrote.
  const shown = error && error.code === 'ERR_TEST_FAILURE' && error.cause !== undefined ? error.cause : error;
  return inspect(shown, { depth: 6, breakLength: 100 }).split('\n').map((l) => `    ${l}`).join('\n');
}

export default async function* compact(source) {
  const counts = new Map();
  for await (const { type, data } of source) {
    if (type === 'test:fail') {
      const error = data.details?.error;
      const where = data.file ? ` (${data.file}${data.line ? `:${data.line}` : ''})` : '';
      const indent = '  '.repeat(data.nesting ?? 0);
      if (error?.failureType === 'subtestsFailed') {
        yield `${indent}✖ ${data.name}${where}: ${error.cause ?? error.message}\n`;
      } else {
        yield `${indent}✖ ${data.name}${where}\n${describeError(error)}\n`;
      }
    } else if (type === 'test:stdout' || type === 'test:stderr') {
      yield data.message;
    } else if (type === 'test:diagnostic' && (data.nesting ?? 0) === 0) {
      const [key, value] = String(data.message).split(' ');
      // The summary is printed once, as the closing line.
      if (SUMMARY.has(key)) counts.set(key, Number(value));
      else yield `# ${data.message}\n`;
    }
  }
  const n = (key) => counts.get(key) ?? 0;
  yield `tests: ${n('pass')} passed, ${n('fail') + n('cancelled')} failed, ${n('skipped') + n('todo')} skipped\n`;
}
