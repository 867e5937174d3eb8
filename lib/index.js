'use strict';
// The addon's exports, handed on as they are.
module.exports = require('./load')('vantri');
