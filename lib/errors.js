'use strict';
// Errors raised by the entry points' own script code, in the shape of the
// native module's: a plain Error with an own `code`.
function moduleError(code, message) {
  const err = new Error(message);
  err.code = code;
  return err;
}

// What Node.js's own APIs reject with when their signal aborts.
class AbortError extends Error {
  constructor(cause) {
    super('The operation was aborted', cause === undefined ? undefined : { cause });
    this.name = 'AbortError';
    this.code = 'ABORT_ERR';
  }
}

module.exports = { moduleError, invalidArg: (message) => moduleError('InvalidArg', message), AbortError };
