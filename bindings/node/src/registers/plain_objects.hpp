// How a configuration's settings and register images cross as plain
// objects; shared by every entry that takes or gives them.
#pragma once

#include "binding/binding.hpp"
#include "bindings/node/src/radio/enums.hpp"
#include "radio/registers.hpp"

namespace vantri_node::binding {

namespace regs = vantri_node::radio::registers;

// An address register: a Buffer whose length is the register's width, which
// settings_from_registers checks against SETUP_AW.
template <>
struct Param<regs::AddressImage> : BytesRecord<regs::AddressImage> {};

template <>
inline constexpr auto fields_of<regs::Settings> = field_list(
    field<&regs::Settings::channel>("channel"), field<&regs::Settings::data_rate>("dataRate"),
    field<&regs::Settings::pa_level>("paLevel"), field<&regs::Settings::lna_enable>("lnaEnable"),
    field<&regs::Settings::crc_length>("crcLength"), field<&regs::Settings::address_length>("addressLength"),
    field<&regs::Settings::auto_ack>("autoAck"), field<&regs::Settings::auto_retry_delay>("autoRetryDelay"),
    field<&regs::Settings::auto_retry_count>("autoRetryCount"),
    field<&regs::Settings::payload_length>("payloadLength"),
    field<&regs::Settings::dynamic_payloads>("dynamicPayloads"),
    field<&regs::Settings::ack_payloads>("ackPayloads"), field<&regs::Settings::ask_no_ack>("askNoAck"),
    field<&regs::Settings::rx_dr>("rxDr"), field<&regs::Settings::tx_ds>("txDs"),
    field<&regs::Settings::tx_df>("txDf"), field<&regs::Settings::pipe_enabled>("pipeEnabled"),
    field<&regs::Settings::rx_address>("rxAddress"), field<&regs::Settings::tx_address>("txAddress"));
template <>
inline constexpr bool required_fields<regs::Settings> = true;

using I = regs::RegisterImages;
template <>
inline constexpr auto fields_of<I> = field_list(
    field<&I::config>("CONFIG"), field<&I::en_aa>("EN_AA"), field<&I::en_rxaddr>("EN_RXADDR"),
    field<&I::setup_aw>("SETUP_AW"), field<&I::setup_retr>("SETUP_RETR"), field<&I::rf_ch>("RF_CH"),
    field<&I::rf_setup>("RF_SETUP"), field<&I::rx_addr_p0>("RX_ADDR_P0"), field<&I::rx_addr_p1>("RX_ADDR_P1"),
    field<&I::rx_addr_p2>("RX_ADDR_P2"), field<&I::rx_addr_p3>("RX_ADDR_P3"), field<&I::rx_addr_p4>("RX_ADDR_P4"),
    field<&I::rx_addr_p5>("RX_ADDR_P5"), field<&I::tx_addr>("TX_ADDR"), field<&I::rx_pw_p0>("RX_PW_P0"),
    field<&I::rx_pw_p1>("RX_PW_P1"), field<&I::rx_pw_p2>("RX_PW_P2"), field<&I::rx_pw_p3>("RX_PW_P3"),
    field<&I::rx_pw_p4>("RX_PW_P4"), field<&I::rx_pw_p5>("RX_PW_P5"), field<&I::dynpd>("DYNPD"),
    field<&I::feature>("FEATURE"));
// Every register the chip was read for: a left-out one would read as 0.
template <>
inline constexpr bool required_fields<I> = true;

}  // namespace vantri_node::binding
