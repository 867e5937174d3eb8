'use strict';
// Errors raised by the entry points' own script code, in the shape of the
// native module's: a plain Error with an own `code`.
function moduleError(code, message) {
  const err = new Error(message);
  err.code = code;
  return err;
}

// What Node's own APIs reject with when their signal aborts.
function abortError(signal) {
  const err = new Error('The operation was aborted', { cause: signal?.reason });
  err.name = 'AbortError';
  err.code = 'ABORT_ERR';
  return err;
}

// An AbortSignal, as Node's own APIs tell one: undefined passes.
function checkSignal(signal) {
  if (signal !== undefined && (signal === null || typeof signal !== 'object' || !('aborted' in signal) ||
      typeof signal.addEventListener !== 'function')) {
    throw moduleError('InvalidArg', 'signal must be an AbortSignal');
  }
  return signal;
}

module.exports = { moduleError, invalidArg: (message) => moduleError('InvalidArg', message), abortError, checkSignal };
