// Whatever a device sends, the defmt decoder returns a frame or a decode error: never a crash, a hang or a read
// past the input. The first byte picks what the rest is: an rzCOBS frame, a raw stream, or a format string of
// the fuzzer's own followed by a frame that uses it.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "zarn/sdk/log/defmt/decode.hpp"
#include "zarn/sdk/log/defmt/rzcobs.hpp"
#include "zarn/sdk/log/defmt/table.hpp"

namespace {

using namespace zarn::sdk::log::defmt;

Entry entry(std::uint16_t index, Tag tag, std::string data) {
  Entry e;
  e.index = index;
  e.tag = tag;
  e.data = std::move(data);
  e.package = "app";
  e.disambiguator = "7";
  e.crate_name = "app";
  return e;
}

std::vector<Entry> entries() {
  std::vector<Entry> out{
      entry(1, Tag::Prim, "{=u8}"),
      entry(2, Tag::Info, "x={=u8} y={=?}"),
      entry(3, Tag::Timestamp, "{=u32:us}"),
      entry(4, Tag::Debug, "a={=i8} b={=i16} c={=i32} d={=i64} e={=u16} f={=u32} g={=u64}"),
      entry(5, Tag::Info, "u={=u128} i={=i128} us={=usize} is={=isize}"),
      entry(6, Tag::Warn, "f={=f32} d={=f64} b={=bool} c={=char} q={=char:?}"),
      entry(7, Tag::Error, "s={=str} q={=str:?} i={=istr}"),
      entry(8, Tag::Str, "interned"),
      entry(9, Tag::Trace, "{=[u8]} {=[u8]:#x} {=[u8; 3]} {=[u8]:a}"),
      entry(10, Tag::Info, "{=u8:x} {=u8:#04x} {=u8:X} {=u8:b} {=u8:#b} {=u8:o} {=u8:04} {=i8:x} {=u32:ms}"),
      entry(11, Tag::Info, "lo={0=0..4} hi={0=4..8:b} n={1=u8} mid={2=8..20:#x} top={3=100..128}"),
      entry(12, Tag::Derived, "Point {{ x: {=u8:?}, tag: {=?:?} }}"),
      entry(13, Tag::Derived, "A|B({=u8})|C {{ s: {=str:?} }}"),
      entry(14, Tag::Info, "one={=?} many={=[?]} two={=[?; 2]}"),
      entry(15, Tag::Derived, "{=__internal_FormatSequence}"),
      entry(16, Tag::Write, "v{=u8}"),
      entry(17, Tag::Write, "-end"),
      entry(18, Tag::Info, "dbg={=__internal_Debug} disp={=__internal_Display}"),
      entry(19, Tag::Println, "hello {=u8}"),
      entry(20, Tag::Bitflags, "{=u16:__internal_bitflags_Flags@app@7@app}"),
      entry(21, Tag::Prim, "None|Some({=?})"),
      entry(22, Tag::Prim, "Unit"),
      entry(23, Tag::Prim, "{=?}"),
  };
  for (unsigned i = 0; i < 3; ++i) {
    auto flag = entry(static_cast<std::uint16_t>(40 + i), Tag::BitflagsValue, "Flags::" + std::to_string(i) + "::F" + std::to_string(i));
    flag.flag_value = i == 2 ? 0 : (1u << i);
    out.push_back(std::move(flag));
  }
  return out;
}

const Table& table() {
  static const Table t = *Table::create(Encoding::Rzcobs, entries());
  return t;
}

void decode_stream(const Table& t, std::span<const std::uint8_t> in) {
  while (!in.empty()) {
    const auto got = decode_frame(t, in);
    if (!got) return;
    if (got->consumed == 0 || got->consumed > in.size()) std::abort();
    in = in.subspan(got->consumed);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> in(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      const auto plain = rzcobs_decode(in);
      if (plain) (void)decode_frame(table(), *plain);
      break;
    }
    case 1: decode_stream(table(), in); break;
    case 2: {
      // A format string of the fuzzer's own up to the first 0x00, then a frame that names it (index 2).
      std::size_t cut = 0;
      while (cut < in.size() && in[cut] != 0) ++cut;
      auto list = entries();
      list[1].data.assign(in.begin(), in.begin() + static_cast<long>(cut));
      const auto custom = Table::create(Encoding::Raw, std::move(list));
      if (custom && cut < in.size()) decode_stream(*custom, in.subspan(cut + 1));
      break;
    }
  }
  return 0;
}
