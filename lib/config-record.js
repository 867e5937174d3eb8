'use strict';
// A RadioConfig as native code takes it. A plain instance goes as it is, and
// its record is read; a subclass, or an instance with members of its own, is
// read through its public members, so that its own getters count.
const { RadioConfig } = require('./index');

const proto = RadioConfig.prototype;

function ownMembers(cfg) {
  return cfg instanceof RadioConfig && (Object.getPrototypeOf(cfg) !== proto || Reflect.ownKeys(cfg).length !== 0);
}

module.exports = { ownMembers };
