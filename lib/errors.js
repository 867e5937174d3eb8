'use strict';
// Errors raised by the entry points' own script code, in the shape of the
// native module's: a plain Error with an own `code`.
function moduleError(code, message) {
  const err = new Error(message);
  err.code = code;
  return err;
}

module.exports = { moduleError, invalidArg: (message) => moduleError('InvalidArg', message) };
