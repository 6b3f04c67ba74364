/*
 * Declares plain value records and pairs each with a Schema specialization whose field list drives
 * the generic codecs. From that one list Codec<T> writes and reads postcard bytes and JSON text,
 * converts to and from json::Value, and builds the type descriptor. The link records nest: a hand
 * holds fingers, and a finger holds transfer and node statistics, so the inner types and their
 * schemas come first. The hand summary and the interrupt load are flat records that stand alone.
 * Nothing here computes or checks a figure; the records carry whatever was filled in.
 */
#pragma once
// Link statistics of a robotic hand (per finger, and the hand's end-to-end summary) and the
// interrupt load of a joint controller. Every fixed array has five slots, one per finger or node slot.

#include <array>
#include <cstdint>
#include <tuple>

#include "zarn/core/schemas/codec.hpp"
#include "zarn/core/schemas/schema.hpp"

namespace zarn::core::schemas {

struct TransferStats {
  std::uint32_t tx_total = 0;
  std::uint32_t timeout_total = 0;
  std::uint16_t tx_per_sec = 0;
  // Stored as given and not derived from the totals above; the 8-bit type alone would admit values
  // up to 255.
  std::uint8_t timeout_rate_pct = 0;

  friend bool operator==(const TransferStats&, const TransferStats&) = default;
};

template <>
struct Schema<TransferStats> {
  // Module and name together form the path used in messages, here
  // zarn_core::schemas::generated::transfer_stats::TransferStats, so renaming either one changes
  // that text.
  static constexpr TypeInfo info{.name = "TransferStats", .module = "transfer_stats"};
  // List order is the postcard order, and that form carries no keys. Swapping tx_total and
  // timeout_total, both 32-bit, would still decode older bytes without an error but with the two
  // counts exchanged. The array form of JSON depends on the order as well; the object form goes by
  // key.
  static constexpr auto fields = FieldList{
      field("tx_total", &TransferStats::tx_total),
      field("timeout_total", &TransferStats::timeout_total),
      field("tx_per_sec", &TransferStats::tx_per_sec),
      field("timeout_rate_pct", &TransferStats::timeout_rate_pct),
  };
};

// The request statistics of one node.
struct NodeDiagnostics {
  std::uint8_t node_type = 0;
  // An integer and not a bool, so the descriptor reports U8; changing the member's type would
  // change the declared schema.
  std::uint8_t online = 0;
  std::uint32_t ms_since_last_response = 0;
  std::uint32_t request_total = 0;
  std::uint32_t response_ok_total = 0;
  std::uint32_t timeout_total = 0;
  std::uint8_t response_rate_pct = 0;
  std::uint16_t request_per_sec = 0;

  friend bool operator==(const NodeDiagnostics&, const NodeDiagnostics&) = default;
};

template <>
struct Schema<NodeDiagnostics> {
  static constexpr TypeInfo info{.name = "NodeDiagnostics", .module = "node_diagnostics"};
  // The codecs visit members one at a time through these pointers, so padding between the 8-bit
  // and 32-bit members never reaches the output. A member left out of the list would still count
  // in operator== but be lost in every encoded form.
  static constexpr auto fields = FieldList{
      field("node_type", &NodeDiagnostics::node_type),
      field("online", &NodeDiagnostics::online),
      field("ms_since_last_response", &NodeDiagnostics::ms_since_last_response),
      field("request_total", &NodeDiagnostics::request_total),
      field("response_ok_total", &NodeDiagnostics::response_ok_total),
      field("timeout_total", &NodeDiagnostics::timeout_total),
      field("response_rate_pct", &NodeDiagnostics::response_rate_pct),
      field("request_per_sec", &NodeDiagnostics::request_per_sec),
  };
};

// The link of one finger.
struct FingerCommunicationDiagnostics {
  std::uint32_t tx_frame_total = 0;
  std::uint32_t rx_frame_total = 0;
  std::uint32_t tx_byte_total = 0;
  std::uint32_t rx_byte_total = 0;
  std::uint32_t crc_error_total = 0;
  std::uint32_t frame_format_error_total = 0;
  std::uint32_t uart_hw_error_total = 0;
  std::uint16_t tx_frame_per_sec = 0;
  std::uint16_t rx_frame_per_sec = 0;
  std::uint32_t tx_kbps = 0;
  std::uint32_t rx_kbps = 0;
  std::uint16_t error_per_sec = 0;
  // A std::array keeps no count of used slots: one that nobody fills stays in the record with its
  // zero defaults. The length 5 also goes into the descriptor, so changing it changes the schema.
  std::array<TransferStats, 5> transfer_stats{};
  std::array<NodeDiagnostics, 5> nodes{};

  // The defaulted comparison reaches into both arrays, so it needs operator== on TransferStats and
  // NodeDiagnostics; without either it would be deleted.
  friend bool operator==(const FingerCommunicationDiagnostics&, const FingerCommunicationDiagnostics&) = default;
};

template <>
struct Schema<FingerCommunicationDiagnostics> {
  using T = FingerCommunicationDiagnostics;
  static constexpr TypeInfo info{.name = "FingerCommunicationDiagnostics",
                                 .module = "finger_communication_diagnostics"};
  // Fourteen entries, since an array counts as one field however much it holds; RecordTable
  // refuses a record of more than 64.
  static constexpr auto fields = FieldList{
      field("tx_frame_total", &T::tx_frame_total),
      field("rx_frame_total", &T::rx_frame_total),
      field("tx_byte_total", &T::tx_byte_total),
      field("rx_byte_total", &T::rx_byte_total),
      field("crc_error_total", &T::crc_error_total),
      field("frame_format_error_total", &T::frame_format_error_total),
      field("uart_hw_error_total", &T::uart_hw_error_total),
      field("tx_frame_per_sec", &T::tx_frame_per_sec),
      field("rx_frame_per_sec", &T::rx_frame_per_sec),
      field("tx_kbps", &T::tx_kbps),
      field("rx_kbps", &T::rx_kbps),
      field("error_per_sec", &T::error_per_sec),
      field("transfer_stats", &T::transfer_stats),
      field("nodes", &T::nodes),
  };
};

// All storage is inline: 5 fingers with 5 slots each make 25 TransferStats and 25 NodeDiagnostics
// in one object, so copying it copies all of them.
struct HandCommunicationDiagnostics {
  std::array<FingerCommunicationDiagnostics, 5> fingers{};

  friend bool operator==(const HandCommunicationDiagnostics&, const HandCommunicationDiagnostics&) = default;
};

template <>
struct Schema<HandCommunicationDiagnostics> {
  // The hand record carries an id of its own, while the three record types nested inside it leave
  // .id unset.
  static constexpr TypeInfo info{
      .name = "HandCommunicationDiagnostics", .module = "hand_communication_diagnostics", .id = 0x011A};
  static constexpr auto fields = FieldList{field("fingers", &HandCommunicationDiagnostics::fingers)};
};

// The end-to-end summary of the hand's links, with per-fingertip tactile figures.
struct Hand2CommSummary {
  std::uint16_t age_ms = 0;
  std::uint8_t tactile_online_mask = 0;
  std::uint32_t e2e_received = 0;
  std::uint32_t e2e_lost = 0;
  std::uint16_t e2e_reordered = 0;
  std::uint16_t e2e_duplicates = 0;
  std::uint16_t e2e_window_loss_x100 = 0;  // a scaled integer, never a float
  std::uint32_t rpc_total = 0;
  std::uint16_t rpc_retries = 0;
  std::uint16_t rpc_timeouts = 0;
  std::uint16_t comm_get_failures = 0;
  // The braces matter for a plain local declared without an initializer: integers inside a
  // std::array have no defaults of their own and would be left indeterminate.
  std::array<std::uint8_t, 5> tactile_response_rate_pct{};
  std::array<std::uint32_t, 5> tactile_timeout_total{};
  std::uint32_t sdk_dropped = 0;

  friend bool operator==(const Hand2CommSummary&, const Hand2CommSummary&) = default;
};

template <>
struct Schema<Hand2CommSummary> {
  using T = Hand2CommSummary;
  static constexpr TypeInfo info{.name = "Hand2CommSummary", .module = "hand2_comm_summary", .id = 0x0152};
  // No member is a std::optional, so JSON output contains all fourteen keys even when the figures
  // are zero.
  static constexpr auto fields = FieldList{
      field("age_ms", &T::age_ms),
      field("tactile_online_mask", &T::tactile_online_mask),
      field("e2e_received", &T::e2e_received),
      field("e2e_lost", &T::e2e_lost),
      field("e2e_reordered", &T::e2e_reordered),
      field("e2e_duplicates", &T::e2e_duplicates),
      field("e2e_window_loss_x100", &T::e2e_window_loss_x100),
      field("rpc_total", &T::rpc_total),
      field("rpc_retries", &T::rpc_retries),
      field("rpc_timeouts", &T::rpc_timeouts),
      field("comm_get_failures", &T::comm_get_failures),
      field("tactile_response_rate_pct", &T::tactile_response_rate_pct),
      field("tactile_timeout_total", &T::tactile_timeout_total),
      field("sdk_dropped", &T::sdk_dropped),
  };
};

// Processor load per interrupt source and of the task level, the window total last.
struct JointCpuLoadIsrPct {
  // These loads are 16-bit, unlike the 8-bit _pct members of the link records, so the type does
  // not hold them to 255.
  std::uint16_t usart1 = 0;
  std::uint16_t adc2 = 0;
  std::uint16_t tim1_cc = 0;
  std::uint16_t spi2 = 0;
  std::uint16_t spi1 = 0;
  std::uint16_t tim12 = 0;
  std::uint16_t task = 0;
  std::uint16_t window_total = 0;

  friend bool operator==(const JointCpuLoadIsrPct&, const JointCpuLoadIsrPct&) = default;
};

template <>
struct Schema<JointCpuLoadIsrPct> {
  using T = JointCpuLoadIsrPct;
  static constexpr TypeInfo info{.name = "JointCpuLoadIsrPct", .module = "joint_cpu_load_isr_pct", .id = 0x0226};
  // The order runs across each row and then down: usart1, adc2, tim1_cc, spi2 and so on, matching
  // the struct.
  static constexpr auto fields = FieldList{
      field("usart1", &T::usart1),   field("adc2", &T::adc2),
      field("tim1_cc", &T::tim1_cc), field("spi2", &T::spi2),
      field("spi1", &T::spi1),       field("tim12", &T::tim12),
      field("task", &T::task),       field("window_total", &T::window_total),
  };
};

}  // namespace zarn::core::schemas

// These stand at global scope because the macro spells out full names, and its expansion ends with
// its own semicolon. Each type listed also needs one ZARN_SCHEMA_INSTANTIATE in a source file, or
// calls to its codecs fail to link.
ZARN_SCHEMA_EXTERN(zarn::core::schemas::TransferStats)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::NodeDiagnostics)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::FingerCommunicationDiagnostics)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::HandCommunicationDiagnostics)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::Hand2CommSummary)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::JointCpuLoadIsrPct)
