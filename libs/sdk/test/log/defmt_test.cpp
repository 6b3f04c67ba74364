/*
 * Checks how defmt frames turn into text, level and timestamp, how the table behind them is
 * loaded, and how rzcobs bytes are unpacked. Most tests look up a format string's index in the
 * table of the "good" fixture ELF, build a frame by hand from that index, a timestamp and argument
 * bytes, and compare what decode_frame returns. The fixture table and the case list are built
 * once, on first use, and shared by the tests. Tests that need odd entries or no timestamp build a
 * small table of their own with Table::create.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>

#include "log/defmt/table_impl.hpp"
#include "log/support.hpp"
#include "zarn/sdk/log/defmt/decode.hpp"
#include "zarn/sdk/log/defmt/rzcobs.hpp"
#include "zarn/sdk/log/defmt/table.hpp"

namespace zarn::sdk::log::defmt {
namespace defmt_test {  // its own names in the unity unit it shares
namespace {

using test::Bytes;
using Data = std::vector<std::uint8_t>;

Data read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Loads the fixture once, in a function-local static, so it is ready whenever the first caller
// needs it, even before a test body runs. from_elf answers on two levels: an error, or a success
// that may hold no table. Both must be ruled out before the double dereference. The function
// returns a reference, so a gtest ASSERT cannot be used here, and a missing fixture aborts the
// run.
const Table& fixture_table() {
  static const Table table = [] {
    auto loaded = Table::from_elf(read_file(test::fixture("good")));
    if (!loaded || !*loaded) std::abort();
    return std::move(**loaded);
  }();
  return table;
}

// Indices come from the symbol table, never from the order of the fixture's source.
std::uint16_t idx(std::string_view data) {
  // The key is the entry's whole format text, compared exactly, so a test must spell it just as
  // the fixture does, spaces and doubled braces included.
  for (const auto& [index, entry] : fixture_table().impl().entries) {
    if (entry.data == data) return index;
  }
  // A non-fatal failure is used because ASSERT cannot return a value. The caller goes on with
  // index 0, which the fixture table rejects as malformed at the start of a frame.
  ADD_FAILURE() << "no entry " << data;
  return 0;
}

// index, then the 4-byte timestamp every frame of the fixture carries, then the arguments.
Data frame(std::string_view data, const Data& args, std::uint32_t ts = 0) {
  // With the format at index 2 and ts 1000000, the frame opens with 02 00 40 42 0F 00, both
  // numbers low byte first.
  Bytes b;
  b.u16(idx(data)).u32(ts);
  Data out = b;
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

TEST(Defmt, TheWorkedExampleOfTheWireFormat) {
  // These two checks pin the indices that the literal bytes below contain. If the fixture is
  // rebuilt with another numbering, they fail first and show why.
  ASSERT_EQ(idx("{=u8}"), 1);
  ASSERT_EQ(idx("x={=u8} y={=?}"), 2);
  // Read in order: 02 00 is index 2, 40 42 0F 00 is the timestamp 1000000, 2A is x=42, 01 00 is
  // the index of the nested "{=u8}", and 07 is its value.
  const Data raw{0x02, 0x00, 0x40, 0x42, 0x0F, 0x00, 0x2A, 0x01, 0x00, 0x07};
  const auto got = decode_frame(fixture_table(), raw);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->frame.message, "x=42 y=7");
  EXPECT_EQ(got->frame.level, Level::Info);
  EXPECT_EQ(got->frame.timestamp, "1.000000");
  EXPECT_EQ(got->frame.timestamp_value, 1000000u);
  EXPECT_EQ(got->consumed, raw.size());
  EXPECT_EQ(fixture_table().encoding(), Encoding::Rzcobs);
  // Zero bytes are dropped and marked in a header that follows its group of seven. The first group
  // has zeros at positions 1 and 5, giving 0x22. The second holds 01 00 07 padded with four zeros,
  // so bits 1 and 3 to 6 give 0x7A. The last 0x00 ends the frame.
  EXPECT_EQ(test::rzcobs_encode(raw), (Data{0x02, 0x40, 0x42, 0x0F, 0x2A, 0x22, 0x01, 0x07, 0x7A, 0x00}));
}

// One decoding case. The format is also the key for finding the index, so it must exist in the
// fixture; args holds only the bytes after the timestamp.
struct KindCase {
  const char* name;
  std::string format;
  Data args;
  std::string message;
};

class DefmtKinds : public ::testing::TestWithParam<KindCase> {};

TEST_P(DefmtKinds, DecodesAndShows) {
  const auto& c = GetParam();
  const auto bytes = frame(c.format, c.args);
  const auto got = decode_frame(fixture_table(), bytes);
  ASSERT_TRUE(got) << to_string(got.error());
  EXPECT_EQ(got->frame.message, c.message);
  // Comparing the length as well catches a decoder that shows the right text but leaves bytes
  // unread, which would misplace the next frame of a raw stream.
  EXPECT_EQ(got->consumed, bytes.size());
}

// A string argument is a 32-bit length in bytes followed by the text without a terminator, so "hi"
// takes six bytes.
Data str(std::string_view s) { return Bytes().u32(static_cast<std::uint32_t>(s.size())).text(s); }
Data cat(std::initializer_list<Data> parts) {
  Data out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Data u16(std::uint16_t v) { return Bytes().u16(v); }

// Builds a table entry by hand, so a test can choose indices and tags that the fixture does not
// have.
Entry entry(std::uint16_t index, Tag tag, std::string data) {
  Entry e;
  e.index = index;
  e.tag = tag;
  e.data = std::move(data);
  return e;
}

// Some cases rest on wire rules. A [?] slice sends its count, then one element index, even when
// the count is 0; skipping that index would shift every later argument. A [?; 2] slice sends no
// count. A format sequence runs until index 0. Debug and Display text ends at 0xFF, a byte that
// UTF-8 never contains. Repeated parameters are sent once: {=u8} {name=u8} {0=u8:x} {name=u8:#x}
// needs two bytes, not four.
const std::vector<KindCase>& kind_cases() {
  // Bitfields on one parameter share one read: 0xA5 gives 5 for bits 0..4 and 1010 for bits 4..8.
  // For 8..20 the low byte, which no field uses, is not sent, so the two bytes of 0x0ABC already
  // start at bit 8 and show as 0xabc.
  static const std::vector<KindCase> cases{
      {"integers", "a={=i8} b={=i16} c={=i32} d={=i64} e={=u16} f={=u32} g={=u64}",
       Bytes().le<std::int8_t>(-1).le<std::int16_t>(-300).le<std::int32_t>(-70000).le<std::int64_t>(-5000000000)
           .le<std::uint16_t>(65535).le<std::uint32_t>(4000000000u).le<std::uint64_t>(1ull << 63),
       "a=-1 b=-300 c=-70000 d=-5000000000 e=65535 f=4000000000 g=9223372036854775808"},
      {"wide_and_size", "u={=u128} i={=i128} us={=usize} is={=isize}",
       Bytes().le(static_cast<unsigned __int128>(1) << 100, 16).le(static_cast<__int128>(-1), 16).u32(7)
           .le<std::int32_t>(-2),
       "u=1267650600228229401496703205376 i=-1 us=7 is=-2"},
      {"floats_bool_char", "f={=f32} d={=f64} b={=bool} c={=char} q={=char:?}",
       Bytes().le(std::bit_cast<std::uint32_t>(1.5f)).le(std::bit_cast<std::uint64_t>(0.1)).u8(1).u32(0xE9).u32('a'),
       "f=1.5 d=0.1 b=true c=\xC3\xA9 q='a'"},
      {"strings", "s={=str} q={=str:?} i={=istr}", cat({str("hi"), str("a\"b"), u16(idx("interned"))}),
       "s=hi q=\"a\\\"b\" i=interned"},
      {"byte_slices", "{=[u8]} {=[u8]:#x} {=[u8; 3]} {=[u8]:a}",
       cat({Bytes().u32(2).raw({1, 2}), Bytes().u32(2).raw({10, 255}), Bytes().raw({7, 8, 9}),
            Bytes().u32(3).raw({'A', '\n', 0xFF})}),
       "[1, 2] [0xa, 0xff] [7, 8, 9] b\"A\\n\\xff\""},
      {"display_hints", "{=u8:x} {=u8:#04x} {=u8:X} {=u8:b} {=u8:#b} {=u8:o} {=u8:04} {=i8:x} {=u32:ms}",
       Bytes().raw({255, 10, 171, 5, 5, 8, 7, 0xFF}).u32(1234), "ff 0x0a AB 101 0b101 10 0007 ff 1.234"},
      {"bitfields_share_one_read", "lo={0=0..4} hi={0=4..8:b} n={1=u8} mid={2=8..20:#x}",
       Bytes().u8(0xA5).u8(9).u16(0x0ABC), "lo=5 hi=1010 n=9 mid=0xabc"},
      {"nested_struct_enum_slices", "one={=?} many={=[?]} two={=[?; 2]}",
       cat({u16(idx("Point {{ x: {=u8:?}, tag: {=?:?} }}")), Bytes().u8(3),
            u16(idx("A|B({=u8})|C {{ s: {=str:?} }}")), Bytes().u8(1).u8(4),
            Bytes().u32(2), u16(idx("A|B({=u8})|C {{ s: {=str:?} }}")), Bytes().u8(0), Bytes().u8(2), str("s"),
            u16(idx("{=u8}")), Bytes().raw({5, 6})}),
       "one=Point { x: 3, tag: B(4) } many=[A, C { s: \"s\" }] two=[5, 6]"},
      {"empty_slice_still_names_its_element", "one={=?} many={=[?]} two={=[?; 2]}",
       cat({u16(idx("{=u8}")), Bytes().u8(1), Bytes().u32(0), u16(idx("{=u8}")), u16(idx("{=u8}")),
            Bytes().raw({2, 3})}),
       "one=1 many=[] two=[2, 3]"},
      {"format_sequence", "flags={=?}",
       cat({u16(idx("{=__internal_FormatSequence}")), u16(idx("v{=u8}")), Bytes().u8(7), u16(idx("-end")), u16(0)}),
       "flags=v7-end"},
      {"option_enum", "flags={=?}", cat({u16(idx("None|Some({=?})")), Bytes().u8(1), u16(idx("{=u8}")), Bytes().u8(9)}),
       "flags=Some(9)"},
      {"bitflags", "flags={=?}", cat({u16(idx("{=u8:__internal_bitflags_Flags@app@7@app}")), Bytes().u8(5)}),
       "flags=A | C"},
      {"bitflags_none_set", "flags={=?}",
       cat({u16(idx("{=u8:__internal_bitflags_Flags@app@7@app}")), Bytes().u8(8)}), "flags=(empty)"},
      {"debug_and_display_text", "dbg={=__internal_Debug} disp={=__internal_Display}",
       Bytes().text("x\"y").u8(0xFF).text("z").u8(0xFF), "dbg=x\"y disp=z"},
      {"named_and_repeated_indices", "{=u8} {name=u8} {0=u8:x} {name=u8:#x}", Bytes().raw({255, 16}),
       "255 16 ff 0x10"},
      {"json_escapes_braces_and_a_bar", "say \"hi\" @ {{home}} a|b", {}, "say \"hi\" @ {home} a|b"},
  };
  return cases;
}

// gtest calls kind_cases() while it registers the tests, so the fixture is loaded before any test
// body runs. The name becomes part of the test name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Arguments, DefmtKinds, ::testing::ValuesIn(kind_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Defmt, LevelsComeFromTheTagOnly) {
  const auto println = decode_frame(fixture_table(), frame("hello {=u8}", {1}));
  ASSERT_TRUE(println);
  EXPECT_EQ(println->frame.level, std::nullopt);
  EXPECT_EQ(println->frame.message, "hello 1");
  // The three variable slices are empty and send just a zero count, while [u8; 3] has its length
  // in the format and still needs three bytes.
  const auto trace = decode_frame(fixture_table(), frame("{=[u8]} {=[u8]:#x} {=[u8; 3]} {=[u8]:a}",
                                                         cat({Bytes().u32(0), Bytes().u32(0), Bytes().raw({0, 0, 0}),
                                                              Bytes().u32(0)})));
  ASSERT_TRUE(trace);
  EXPECT_EQ(trace->frame.level, Level::Trace);
  // An index at the start of a frame may name an entry without a level.
  const auto prim = decode_frame(fixture_table(), frame("{=u8}", {4}));
  ASSERT_TRUE(prim);
  EXPECT_EQ(prim->frame.level, std::nullopt);
}

TEST(Defmt, EveryTruncationIsUnexpectedEof) {
  const auto& cases = kind_cases();
  const auto nested = std::find_if(cases.begin(), cases.end(),
                                   [](const auto& c) { return std::string_view(c.name) == "nested_struct_enum_slices"; });
  ASSERT_NE(nested, cases.end());
  // The nested case is cut because it mixes indices, counts, a string and enum values, so the cuts
  // fall inside many kinds of read.
  const auto full = frame(nested->format, nested->args, 99);
  // The whole frame must decode first; otherwise the failures below could come from a bad frame
  // instead of the cut.
  ASSERT_TRUE(decode_frame(fixture_table(), full));
  // n stops one short of the full size, so the cuts run from an empty frame to one that lacks only
  // its last byte.
  for (std::size_t n = 0; n < full.size(); ++n) {
    const auto got = decode_frame(fixture_table(), std::span(full).first(n));
    ASSERT_FALSE(got) << n;
    EXPECT_EQ(got.error(), DecodeError::UnexpectedEof) << n;
  }
}

TEST(Defmt, MalformedFrames) {
  const auto nested = "one={=?} many={=[?]} two={=[?; 2]}";
  // Each frame is wrong at one point and must give Malformed, not UnexpectedEof. Several stop
  // right after the bad value, so the decoder has to reject it before it reads further. The enum
  // has the variants A, B and C, so 3 is the first value out of range, and 0xC3 opens a two-byte
  // UTF-8 character that the length of 1 cuts off.
  const std::vector<std::pair<const char*, Data>> cases{
      {"unknown index", cat({u16(0xFFFF), Bytes().u32(0)})},
      {"index zero", cat({u16(0), Bytes().u32(0)})},
      {"nested index naming a log statement", frame(nested, cat({u16(idx("x={=u8} y={=?}"))}))},
      {"nested index unknown", frame(nested, cat({u16(0xFFF0)}))},
      {"bool other than 0 and 1", frame("f={=f32} d={=f64} b={=bool} c={=char} q={=char:?}",
                                        Bytes().u32(0).le<std::uint64_t>(0).u8(2).u32('a').u32('a'))},
      {"surrogate char", frame("f={=f32} d={=f64} b={=bool} c={=char} q={=char:?}",
                               Bytes().u32(0).le<std::uint64_t>(0).u8(0).u32(0xD800).u32('a'))},
      {"istr naming a format string", frame("s={=str} q={=str:?} i={=istr}", cat({str(""), str(""), u16(idx("{=u8}"))}))},
      {"str that is not UTF-8", frame("s={=str} q={=str:?} i={=istr}", cat({Bytes().u32(1).u8(0xC3), str(""),
                                                                             u16(idx("interned"))}))},
      {"enum discriminant out of range",
       frame(nested, cat({u16(idx("A|B({=u8})|C {{ s: {=str:?} }}")), Bytes().u8(3)}))},
      {"sequence part that is a log statement",
       frame("flags={=?}", cat({u16(idx("{=__internal_FormatSequence}")), u16(idx("x={=u8} y={=?}"))}))},
  };
  for (const auto& [name, bytes] : cases) {
    const auto got = decode_frame(fixture_table(), bytes);
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error(), DecodeError::Malformed) << name;
  }
}

TEST(Defmt, HostileNestingAndCountsEndAsMalformed) {
  // With no timestamp entry in the table, the arguments follow the index directly. Entry 2 refers
  // to another entry by index and can therefore nest in itself, and entry 3 is shown without using
  // any bytes.
  auto table = Table::create(Encoding::Raw, {entry(1, Tag::Info, "{=?}"), entry(2, Tag::Prim, "{=?}"), entry(3, Tag::Prim, "Unit"),
                                             entry(4, Tag::Info, "{=[?]}")});
  ASSERT_TRUE(table);
  Data deep = u16(1);
  // Each pair 02 00 opens one more level. The result must be Malformed, so decoding has to stop at
  // a depth limit before it runs out of data, which would give UnexpectedEof.
  for (int i = 0; i < 30000; ++i) deep.insert(deep.end(), {2, 0});
  const auto nested = decode_frame(*table, deep);
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error(), DecodeError::Malformed);

  // The count claims 4294967295 elements of "Unit". They take no bytes, so the end of the data can
  // never stop the loop; the decoder needs a bound of its own.
  const Data flood = cat({u16(4), Bytes().u32(0xFFFFFFFF), u16(3)});
  const auto many = decode_frame(*table, flood);
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error(), DecodeError::Malformed);
}

TEST(Defmt, RawStreamsTellWhereTheNextFrameStarts) {
  auto table = Table::create(Encoding::Raw, {entry(1, Tag::Warn, "n={=u16}"), entry(2, Tag::Error, "s={=str}")});
  ASSERT_TRUE(table);
  // The first frame takes 8 bytes: 2 for the index, 4 for the length and 2 for "ab". The second
  // must therefore be found at offset 8.
  const Data stream = cat({u16(2), str("ab"), u16(1), u16(300)});
  const auto first = decode_frame(*table, stream);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->frame.message, "s=ab");
  EXPECT_EQ(first->frame.timestamp, std::nullopt);
  const auto second = decode_frame(*table, std::span(stream).subspan(first->consumed));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->frame.message, "n=300");
  EXPECT_EQ(second->frame.level, Level::Warn);
}

TEST(DefmtTable, EntriesSharingAnIndexAreBothDropped) {
  // When two entries claim index 5, neither can be trusted to be the one a frame means, so find
  // returns null for it, while index 6 is not affected.
  auto table = Table::create(Encoding::Raw, {entry(5, Tag::Info, "a"), entry(5, Tag::Info, "b"), entry(6, Tag::Info, "c")});
  ASSERT_TRUE(table);
  EXPECT_EQ(table->impl().find(5), nullptr);
  ASSERT_NE(table->impl().find(6), nullptr);
}

TEST(DefmtTable, CustomTagsAreLeftOut) {
  for (const auto& [index, e] : fixture_table().impl().entries) EXPECT_NE(e.data, "ignored") << index;
}

TEST(DefmtTable, LoadingErrors) {
  // Each name is a fixture variant, and the text is the complete error, so a change of wording in
  // the loader must be made here too.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"VERSION_5", "unsupported defmt version \"5\""},
      {"NO_ENCODING", "the ELF has no defmt encoding symbol"},
      {"NON_JSON", "defmt symbol name is not the expected JSON: not json"},
      {"NO_VERSION", "the ELF has a .defmt section but no defmt version"},
      {"TWO_TIMESTAMPS", "more than one defmt timestamp entry"},
  };
  for (const auto& [variant, text] : cases) {
    const auto got = Table::from_elf(read_file(test::fixture(variant)));
    ASSERT_FALSE(got) << variant;
    EXPECT_EQ(got.error(), text);
  }
  // The running test program is a valid ELF without defmt data. That is a success holding no
  // table, unlike the non-ELF and empty inputs below, which are errors.
  const auto plain = Table::from_elf(read_file("/proc/self/exe"));
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_FALSE(plain->has_value());
  EXPECT_FALSE(Table::from_elf(Data{'n', 'o', 't', ' ', 'e', 'l', 'f'}));
  EXPECT_FALSE(Table::from_elf(Data{}));
}

TEST(Rzcobs, VectorsAndRoundTrips) {
  // Header 0x7E has bits 1 to 6 set, so one byte is followed by six zeros. In the third vector,
  // 0x81 has its top bit set and stands for a run: 1 + 7 = 8 non-zero bytes and then a zero.
  EXPECT_EQ(rzcobs_decode(Data{0x01, 0x7E}), (Data{0x01, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(rzcobs_decode(Data{0x01, 0x2A, 0x7A}), (Data{0x01, 0x00, 0x2A, 0, 0, 0, 0}));
  EXPECT_EQ(rzcobs_decode(Data{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x81}),
            (Data{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x00}));
  EXPECT_EQ(rzcobs_decode(Data{0x01, 0x00}), std::nullopt);
  EXPECT_EQ(rzcobs_decode(Data{0x01, 0x7C}), std::nullopt);  // the header wants two bytes

  // The fixed seed gives the same inputs on every run, so a failing round can be repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 500; ++round) {
    Data in(rng() % 400);
    // About a third of the bytes are forced to zero, which mixes groups with zeros and longer runs
    // without any.
    for (auto& b : in) b = rng() % 3 == 0 ? 0 : static_cast<std::uint8_t>(rng());
    auto encoded = test::rzcobs_encode(in);
    ASSERT_EQ(encoded.back(), 0);
    // The closing zero only separates frames, and rzcobs_decode rejects a zero byte, so it is
    // removed before decoding.
    encoded.pop_back();
    ASSERT_EQ(std::count(encoded.begin(), encoded.end(), 0), 0);
    auto decoded = rzcobs_decode(encoded);
    ASSERT_TRUE(decoded);
    // The last group is padded to seven bytes, so the output may be longer than the input: ten
    // bytes can come back as fourteen. The extra bytes must all be zero.
    ASSERT_GE(decoded->size(), in.size());
    ASSERT_TRUE(std::equal(in.begin(), in.end(), decoded->begin()));
    ASSERT_TRUE(std::all_of(decoded->begin() + static_cast<long>(in.size()), decoded->end(), [](auto b) { return b == 0; }));
  }
}

}  // namespace
}  // namespace defmt_test
}  // namespace zarn::sdk::log::defmt
