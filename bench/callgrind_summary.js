'use strict';
// Per-call instruction counts of the module's callbacks and the floor's from a
// callgrind profile of bench/profile.js:
//   node bench/callgrind_summary.js callgrind.out CALLS
// Inclusive counts: the callback and every Node-API call it makes. The host's
// side of the boundary (V8's call into the callback) is the same for both and
// not part of these figures.
const { execFileSync } = require('node:child_process');

const [file, callsArg] = process.argv.slice(2);
const calls = Number(callsArg || 20000);
const text = execFileSync('callgrind_annotate', ['--inclusive=yes', '--threshold=100', file], {
  encoding: 'utf8',
  maxBuffer: 1 << 28,
});

const inclusive = new Map();
for (const line of text.split('\n')) {
  const m = /^\s*([\d,]+) \([^)]*\)\s+\?\?\?:(.*?) \[[^\]]*\]$/.exec(line);
  if (m) inclusive.set(m[2], Number(m[1].replace(/,/g, '')));
}

const find = (pattern) => {
  let total = 0;
  for (const [name, ir] of inclusive) if (pattern.test(name)) total = Math.max(total, ir);
  return total;
};

const rows = [
  ['cfg.channel get', /^napi_value__\* vantri_node::binding::member_callback<&\(vantri_node::radio::config::RadioConfig::channel\(\) const\)>/, /^channel_get$/],
  ['cfg.channel set', /member_callback<&vantri_node::radio::config::RadioConfig::set_channel>/, /^channel_set$/],
  ['cfg.paLevel set', /member_callback<&vantri_node::radio::config::RadioConfig::set_pa_level>/, /^pa_level_set$/],
  ['cfg.setAutoRetries', /member_callback<&vantri_node::radio::config::RadioConfig::set_auto_retries>/, /^set_auto_retries$/],
  ['cfg.setRxAddress', /member_callback<&vantri_node::radio::config::RadioConfig::set_rx_address>/, /^set_rx_address$/],
  ['cfg.getRxAddress', /member_callback<&vantri_node::radio::config::RadioConfig::rx_address>/, /^get_rx_address$/],
  ['cfg.txAddress get', /member_callback<&vantri_node::radio::config::RadioConfig::tx_address>/, /^tx_address_get$/],
  ['new RadioConfig', /constructor_callback<vantri_node::radio::config::RadioConfig>/, /^radio_new$/],
  ['new UrlService', /constructor_callback<vantri_node::fake_ble::services::UrlService>/, /^url_new$/],
  ['bleConfig()', /function_callback<&vantri_node::radio::config::ble_config>\(napi_env__\*, napi_callback_info__\*\)$/, /^ble_config_b$/],
  ['url.data set', /member_callback<&vantri_node::fake_ble::services::UrlService::set_data>/, /^url_data_set$/],
  ['url.data get', /member_callback<&\(vantri_node::fake_ble::services::UrlService::data/, /^url_data_get$/],
];

console.log('member               ours Ir/call  floor(b) Ir/call   diff');
for (const [name, ours, floor] of rows) {
  const o = find(ours) / calls;
  const f = find(floor) / calls;
  console.log(`${name.padEnd(20)} ${o.toFixed(0).padStart(13)} ${f.toFixed(0).padStart(17)} ${(o - f).toFixed(0).padStart(6)}`);
}
