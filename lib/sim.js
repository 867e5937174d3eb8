'use strict';
// vantri/sim: a virtual transceiver that speaks the chip's SPI bytes, the air
// between virtual transceivers, and a pcap writer for what they sent.
const load = require('./load');
const { toPcap } = require('./twins/pcap');

const native = load.entry('sim');

module.exports = {
  VirtualRadio: native.VirtualRadio,
  VirtualAir: native.VirtualAir,
  toPcap,
};
