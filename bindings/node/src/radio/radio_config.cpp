/*
 * Maps the script's RadioConfig properties and methods onto the native record's member functions,
 * and joins that table to the class names from config_record.hpp. Files that only take a
 * RadioConfig as an argument include that header and do without this table. The order follows the
 * script name, not the native one: `rx_address` stands among the g's as `getRxAddress`. The two
 * auto-retry values have getters alone, and `setAutoRetries` is the method listed for changing
 * them.
 */
#include "bindings/node/src/radio/radio_config.hpp"

namespace vantri_node::bindings::radio {

namespace {

using namespace binding;
using R = vantri_node::radio::config::RadioConfig;

// Alphabetical, as scripts see them on the prototype.
constexpr PropertyEntry kProperties[] = {
    accessor<&R::ack_payloads, &R::set_ack_payloads>("ackPayloads"),
    accessor<&R::address_length, &R::set_address_length>("addressLength"),
    accessor<&R::ask_no_ack, &R::set_ask_no_ack>("askNoAck"),
    accessor<&R::auto_ack, &R::set_auto_ack>("autoAck"),
    getter<&R::auto_retry_count>("autoRetryCount"),
    getter<&R::auto_retry_delay>("autoRetryDelay"),
    accessor<&R::channel, &R::set_channel>("channel"),
    method<&R::close_rx_pipe>("closeRxPipe"),
    constructor<R>(),
    accessor<&R::crc_length, &R::set_crc_length>("crcLength"),
    accessor<&R::data_rate, &R::set_data_rate>("dataRate"),
    accessor<&R::dynamic_payloads, &R::set_dynamic_payloads>("dynamicPayloads"),
    method<&R::rx_address>("getRxAddress"),
    method<&R::is_rx_pipe_enabled>("isRxPipeEnabled"),
    accessor<&R::lna_enable, &R::set_lna_enable>("lnaEnable"),
    accessor<&R::pa_level, &R::set_pa_level>("paLevel"),
    accessor<&R::payload_length, &R::set_payload_length>("payloadLength"),
    accessor<&R::rx_dr, &R::set_rx_dr>("rxDr"),
    method<&R::set_auto_retries>("setAutoRetries"),
    method<&R::set_rx_address>("setRxAddress"),
    accessor<&R::tx_address, &R::set_tx_address>("txAddress"),
    accessor<&R::tx_df, &R::set_tx_df>("txDf"),
    accessor<&R::tx_ds, &R::set_tx_ds>("txDs"),
};

}  // namespace

// module.cpp refers to this by address as the last of its main classes.
constinit const ClassEntry kRadioConfigClass{info_of<R>(), kProperties};

}  // namespace vantri_node::bindings::radio
