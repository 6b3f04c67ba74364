#pragma once
// The simulator's misbehaviour on request. Global switches plus reply rules: each rule picks replies
// (by request type, link and ordinal) and says what goes wrong with them. Everything here can be set
// when the simulator starts and replaced at any time while it runs.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::sim {

// The links a frame can arrive on: the UDP session socket, the UDP discovery socket, the pseudo-terminal.
enum class LinkKind : std::uint8_t { Udp, Discovery, Serial };
std::string_view to_string(LinkKind k);  // "udp", "discovery", "serial"

struct ReplyRule {
  // Which replies: those to requests of `request_type` (any when absent) arriving on `link` (any when
  // absent); of these only the `nth` (1-based, counted from when the rules were set), or all when 0.
  std::optional<std::uint8_t> request_type;
  std::optional<LinkKind> link;
  std::uint32_t nth = 0;

  // What goes wrong. Several matching rules combine; for a field set by two, the later rule wins.
  bool drop = false;                           // the reply is never sent
  std::chrono::milliseconds delay{0};          // the reply is sent this much later
  std::optional<std::uint16_t> status;         // the request is refused with this status and not acted upon
  std::optional<std::uint8_t> reply_type;      // the reply carries this message type
  std::optional<std::size_t> truncate;         // the reply payload is cut to this many bytes
  std::optional<std::uint8_t> version;         // the reply head's protocol version byte
  bool bad_crc = false;                        // the reply's CRC is wrong
  // Serial side only (ignored on UDP, where a datagram is one frame):
  std::vector<std::uint8_t> noise;             // bytes written in front of the frame
  bool false_magic = false;                    // a 0x5A header with a valid version announcing 1481 bytes in front
  bool split = false;                          // the frame written in pieces of 5, 10 and the rest, 10 ms apart
  bool two_in_one_write = false;               // the frame written in one write behind a copy of the previous
                                               // reply on the link (alone when there was none)
};

// A rule for the data a device sends on its streams: it picks messages (of streams of one resource path,
// or of all; the `nth` one of those, or every `every`-th, or all) and says what goes wrong with them.
struct StreamRule {
  std::optional<std::string> topic;  // the resource's full path; any when absent
  std::uint32_t nth = 0;             // only the nth matching message (1-based, counted from when set)
  std::uint32_t every = 0;           // every `every`-th matching message; with nth 0 and every 0: all

  bool drop = false;                           // the message is not sent
  bool reorder = false;                        // the message is held back and sent after the stream's next one
  std::optional<std::uint16_t> lose_fragment;  // of a fragmented message, this fragment is not sent
  bool stop = false;                           // the stream goes quiet for good, without telling the host
};

// The firmware side's misbehaviour (firmware.hpp), one field per switch; the switches' text form and what each
// does are in firmware_switches() there. Blocks are the upgrade's data chunks, counted from 0 in the order the
// device takes them; node sets are hand node bitmaps (bit 5 * finger + position).
struct FirmwareFaults {
  std::optional<std::uint32_t> lose_block;        // acknowledged, not stored: the flash keeps its erased bytes
  std::optional<std::uint32_t> corrupt_block;     // stored with one byte flipped
  std::optional<std::uint32_t> drop_block_reply;  // stored, but the reply to it is lost, once
  std::optional<std::uint32_t> power_loss_at;     // power lost when the chunk holding this image byte arrives
  bool power_loss_writing = false;                // power lost while the image is written
  bool bad_image = false;                         // verification refuses any image (error 2)
  bool reboot_never_returns = false;
  bool erase_drops_session = false;  // the links go away for a while during the erase, which goes on
  bool erase_fails = false;          // error 9
  bool erase_never_ready = false;
  bool idle_after_last = false;      // the device drops the upgrade once the last chunk is in
  bool silent_after_last = false;    // no status answers after the last chunk, then a reboot on the old slot
  bool stuck_upgrading = false;
  bool completed_without_reboot = false;  // reports Completed, switches nothing
  std::optional<std::array<std::uint8_t, 3>> hardware_after_reboot;
  // ZH2
  std::uint32_t nodes_offline = 0;   // missing from node_online
  bool refuse_target = false;        // the bundle target is answered "nok", the status fails with error 13
  bool refuse_target_set = false;    // the bundle target SET fails with an error status, the status with error 13
  std::uint32_t failing_nodes = 0;   // fail the bundle's node phase: error 12, 0xF0 records
  std::vector<std::uint8_t> health_before;  // health_status reads before the master restart (the last repeats)
  std::vector<std::uint8_t> health_after;   // and after it
  std::uint32_t rollback_failing_nodes = 0; // fail the slave rollback: global state 4
  bool nodes_stay_offline = false;   // switched nodes never come back to node_online
  bool restart_without_switch = false;
  bool restart_never_returns = false;
  bool rollback_fails_unreported = false;     // the slave rollback ends in global state 4 with no 0xF0 record
  bool master_detail_lost_after_restart = false;  // master_version_detail is not answered after the restart

  friend bool operator==(const FirmwareFaults&, const FirmwareFaults&) = default;
};

struct Faults {
  // Out of line (faults.cpp), as SimOptions's.
  Faults();
  Faults(const Faults&);
  Faults(Faults&&) noexcept;
  Faults& operator=(const Faults&);
  Faults& operator=(Faults&&) noexcept;
  ~Faults();

  bool silent = false;       // nothing is answered, sent (streams neither) or acted upon; frames are still logged
  bool reply_cache = true;   // a retransmitted request (flags bit 0) is answered from the reply cache
  // The device disconnects (closes every link) after this many further replies; 0 disconnects at once.
  std::optional<std::uint32_t> disconnect_after;
  std::vector<ReplyRule> rules;
  std::vector<StreamRule> streams;
  FirmwareFaults firmware;
};

// A rule from its text form, a comma-separated list of items:
//   type=<request type: a name such as hello, get, heartbeat, or a number such as 0x20>
//   link=udp|discovery|serial   nth=<n>
//   drop   delay=<ms>   status=<n>   reply-type=<n>   truncate=<bytes>   version=<n>   bad-crc
//   noise=<hex bytes, e.g. 00ff13>   false-magic   split   two-in-one-write
// Numbers may be decimal or 0x-prefixed hexadecimal. The error names the item that is wrong.
std::expected<ReplyRule, std::string> parse_reply_rule(std::string_view text);

// A stream rule from its text form, a comma-separated list of items:
//   topic=<path>   nth=<n>   every=<n>   drop   reorder   lose-fragment=<index>   stop
std::expected<StreamRule, std::string> parse_stream_rule(std::string_view text);

// The request type named by `name` ("discover", "hello", ..., "cancel") or written as a number.
std::optional<std::uint8_t> parse_request_type(std::string_view name);

}  // namespace zarn::sim
