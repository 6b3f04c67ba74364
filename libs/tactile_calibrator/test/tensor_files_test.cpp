// The .npy, .npz and safetensors layer, checked against the published layouts and, for archives, an
// independent ZIP reader (unzip) and libzip's own deflating writer.
#include <gtest/gtest.h>
#include <zip.h>

#include <cstdio>
#include <cstring>
#include <limits>

#include "fixtures.hpp"

namespace zarn::tactile_calibrator {
namespace tensor_files_test {  // its own names in the unity unit it shares
namespace {

using namespace testing;

// Reads version 1 files only: six magic bytes, two version bytes and a two-byte little-endian
// length put the header text at offset 10. The versions with a longer length field would be
// misread.
std::string header_of(const Bytes& npy_file) {
  const std::size_t len = npy_file[8] | (npy_file[9] << 8);
  return std::string(npy_file.begin() + 10, npy_file.begin() + 10 + static_cast<std::ptrdiff_t>(len));
}

TEST(Npy, WorkedExampleLayout) {
  const std::vector<float> v = {1, 2, 3};
  const std::vector<std::uint64_t> shape = {3};
  const Bytes file = npy::encode_f32(shape, v);
  // 10 bytes of preamble, 118 of header and 3 * 4 of data.
  ASSERT_EQ(file.size(), 140U);
  EXPECT_EQ(file[6], 1);
  EXPECT_EQ(file[7], 0);
  EXPECT_EQ(file[8], 118);
  EXPECT_EQ(file[9], 0);
  const std::string header = header_of(file);
  EXPECT_TRUE(header.starts_with("{'descr': '<f4', 'fortran_order': False, 'shape': (3,), }")) << header;
  EXPECT_EQ(header.back(), '\n');
  float first = 0;
  // Data starts at 10 + 118 = 128. The bytes are copied out because a byte buffer may not be read
  // through a float pointer.
  std::memcpy(&first, file.data() + 128, 4);
  EXPECT_EQ(first, 1.0F);
}

TEST(Npy, RoundTripsShapesAndTypes) {
  // flat and grid both hold six elements, so the same data serves for both. An empty shape is a
  // scalar and holds one element, the empty product, whereas {0} holds none.
  const std::vector<std::uint64_t> scalar = {}, flat = {6}, grid = {2, 3}, empty = {0};
  const std::vector<double> d = {1.5, -2.25, 3, 4, 5, 6};
  for (const auto& shape : {flat, grid}) {
    const Bytes file = npy::encode_f64(shape, d);
    auto parsed = npy::parse(file);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    EXPECT_EQ(parsed->shape, shape);
    EXPECT_EQ(parsed->count, 6U);
  }
  const Bytes scalar_file = npy::encode_f32(scalar, std::vector<float>{0.5F});
  auto s = npy::parse(scalar_file);
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(s->shape.empty());
  EXPECT_EQ(npy::as_f32(*s).value(), std::vector<float>{0.5F});
  EXPECT_TRUE(header_of(scalar_file).find("'shape': ()") != std::string::npos);

  const Bytes empty_file = npy::encode_u8(empty, {});
  auto z = npy::parse(empty_file);
  ASSERT_TRUE(z.has_value());
  // Zero elements with no data behind the header is a valid file, not a truncated one.
  EXPECT_EQ(z->count, 0U);
  EXPECT_TRUE(npy::as_u8(*z)->empty());

  // Every header is padded so that the data starts on a 64-byte boundary.
  for (const auto& file : {scalar_file, npy::encode_f64(grid, d)}) EXPECT_EQ((10 + header_of(file).size()) % 64, 0U);
}

TEST(Npy, HeaderRules) {
  const std::vector<float> three = {1, 2, 3};
  // Twelve bytes, exactly what a shape of (3,) needs for '<f4'; a case that claims four elements
  // is therefore 4 bytes short.
  const auto data = std::span(reinterpret_cast<const std::uint8_t*>(three.data()), 12);
  // The two overflow cases fail at different points. 18446744073709551615 is 2^64 - 1 and still
  // fits, but doubling it does not. 99999999999999999999 is already too large for 64 bits as a
  // single dimension.
  const struct {
    std::string header;
    std::optional<npy::Fault> fault;  // nullopt: accepted
  } cases[] = {
      {"{'descr': '<f4', 'fortran_order': False, 'shape': (3,), }", {}},
      {"{'shape': (3,), 'descr': '<f4', 'fortran_order': False}", {}},         // any key order
      {"{\"descr\": \"<f4\", \"fortran_order\": False, \"shape\": (3,)}", {}},  // either quote
      {"{'descr': '<f4', 'fortran_order': True, 'shape': (3,), }", {}},
      {"{'descr': '<f4', 'fortran_order': False, 'shape': (3), }", npy::Fault::Invalid},  // an int, not a tuple
      {"{'descr': '<f4', 'fortran_order': False}", npy::Fault::Invalid},
      {"{'descr': '<f4', 'fortran_order': False, 'shape': (3,), 'extra': 1}", npy::Fault::Invalid},
      {"{'descr': [('x', '<f4')], 'fortran_order': False, 'shape': (3,)}", npy::Fault::Invalid},
      {"{'descr': '<f4', 'fortran_order': false, 'shape': (3,)}", npy::Fault::Invalid},
      {"{'descr': '<f4', 'fortran_order': False, 'shape': (4,), }", npy::Fault::Invalid},  // data too short
      {"{'descr': '<f4', 'fortran_order': False, 'shape': (18446744073709551615, 2), }", npy::Fault::ShapeOverflow},
      {"{'descr': '<f4', 'fortran_order': False, 'shape': (99999999999999999999,), }", npy::Fault::ShapeOverflow},
  };
  for (const auto& c : cases) {
    const Bytes file = raw_npy(c.header, data);
    auto parsed = npy::parse(file);
    if (!c.fault) {
      // The message is evaluated only when the expectation fails, so error() is not called on a
      // parsed file.
      EXPECT_TRUE(parsed.has_value()) << c.header << ": " << parsed.error().message;
    } else {
      // Stops the test here, because the next line reads an error that would not exist.
      ASSERT_FALSE(parsed.has_value()) << c.header;
      EXPECT_EQ(parsed.error().fault, *c.fault) << c.header << ": " << parsed.error().message;
    }
  }
  // The real magic begins with the byte 0x93, so the plain letters are not enough.
  const Bytes not_npy = text_bytes("NUMPY but not really");
  EXPECT_FALSE(npy::parse(not_npy).has_value());
}

TEST(Npy, ReadsVersionsTwoAndThreeAndBigEndian) {
  const std::uint8_t be[] = {0x3F, 0x80, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00};  // 1.0, -2.0
  // Versions 2 and 3 store the header length in four bytes instead of two, which moves the start
  // of the header text from 10 to 12.
  for (std::uint8_t major : {1, 2, 3}) {
    const Bytes file = raw_npy("{'descr': '>f4', 'fortran_order': False, 'shape': (2,), }", be, major);
    auto parsed = npy::parse(file);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    // The values must come out in native order: 0x3F800000 is 1.0 and 0xC0000000 is -2.0.
    EXPECT_EQ(npy::as_f32(*parsed).value(), (std::vector<float>{1.0F, -2.0F}));
  }
}

TEST(Npy, ElementReadsRequireTheirExactType) {
  auto f8 = npy::encode_f64(std::vector<std::uint64_t>{1}, std::vector<double>{1.0});
  auto parsed = npy::parse(f8);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(npy::as_f64(*parsed).has_value());
  // 1.0 would fit into a float without loss, but no conversion is made, not even a harmless one.
  // The error names the type that was found.
  ASSERT_FALSE(npy::as_f32(*parsed).has_value());
  EXPECT_NE(npy::as_f32(*parsed).error().find("<f8"), std::string::npos);
  EXPECT_FALSE(npy::as_u8(*parsed).has_value());
}

TEST(Npz, RoundTripFindsMembersByName) {
  const Bytes archive = contact_npz();
  auto reader = npz::Reader::open(archive);
  ASSERT_TRUE(reader.has_value()) << reader.error();
  // The members are built a second time here and compared as whole .npy files, header included.
  for (const auto& m : contact_members()) {
    auto bytes = reader->member(m.name);
    ASSERT_TRUE(bytes.has_value()) << bytes.error();
    ASSERT_TRUE(bytes->has_value()) << m.name;
    EXPECT_EQ(**bytes, m.npy) << m.name;
  }
  EXPECT_FALSE(reader->member("contact_pair_id")->has_value());
  // The reader adds the .npy ending itself, so a caller who passes it gets an absent member.
  EXPECT_FALSE(reader->member("z_threshold.npy")->has_value());  // names are array names
}

// Equal bytes for equal input, so nothing that varies from call to call may end up in the archive.
TEST(Npz, WriterIsDeterministic) { EXPECT_EQ(contact_npz(), contact_npz()); }

// Returns standard output only and drops the exit status, so callers judge a command by its text.
// If the pipe cannot be opened the result is empty, which fails the checks made on it.
std::string run_command(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

TEST(Npz, IndependentReaderAcceptsTheArchive) {
  TempDir dir;
  const auto path = dir / "contact.npz";
  write_file(path, contact_npz());

  // Needs unzip on the path. Standard error is merged in so that its messages are searched too.
  EXPECT_NE(run_command("unzip -t " + path.string() + " 2>&1").find("No errors detected"), std::string::npos);
  // Prints bare names, one per line and in archive order, so this one comparison fixes both the
  // set of members and their sequence.
  const std::string listing = run_command("unzip -Z1 " + path.string());
  EXPECT_EQ(listing, "z_threshold.npy\nvalid_mask.npy\nstate_mean.npy\nstate_std.npy\nthr_scale_user.npy\nbias_offset.npy\n");
  // Stored is what unzip prints for members kept without compression.
  EXPECT_NE(run_command("unzip -v " + path.string()).find("Stored"), std::string::npos);

  const std::string member = run_command("unzip -p " + path.string() + " z_threshold.npy");
  // The fixed offsets up to 9 are read below, so a shorter output has to stop the test here.
  ASSERT_GE(member.size(), 10U);
  // The length is given because the text ends in a zero byte, at which a plain C string would
  // stop.
  EXPECT_EQ(member.substr(0, 8), std::string("\x93NUMPY\x01\x00", 8));
  // char may be signed, and a length byte of 128 or more would then turn negative before the two
  // are combined.
  const std::size_t header_len = static_cast<unsigned char>(member[8]) | (static_cast<unsigned char>(member[9]) << 8);
  EXPECT_EQ((10 + header_len) % 64, 0U);
  const std::string header = member.substr(10, header_len);
  EXPECT_NE(header.find("'descr': '<f4'"), std::string::npos) << header;
  EXPECT_NE(header.find("'fortran_order': False"), std::string::npos);
  EXPECT_NE(header.find("'shape': (744,)"), std::string::npos);
  // Nothing may follow the data. With a 118-byte header this comes to 10 + 118 + 2976 = 3104
  // bytes.
  EXPECT_EQ(member.size(), 10 + header_len + 744 * 4);

  const std::string scalar = run_command("unzip -p " + path.string() + " thr_scale_user.npy");
  EXPECT_NE(scalar.find("'shape': ()"), std::string::npos);
}

TEST(Npz, ReadsDeflatedMembers) {
  // libzip's writer deflates, as numpy.savez_compressed does.
  const Bytes npy_file = npy::encode_f32(std::vector<std::uint64_t>{744}, std::vector<float>(744, 0.25F));
  zip_error_t error;
  zip_error_init(&error);
  // A null buffer of size 0 gives libzip a growing in-memory target, so no file on disk is needed.
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &error);
  ASSERT_NE(out, nullptr);
  // Takes a second reference, because closing the archive releases the one it holds. Without it,
  // out would be gone before the bytes could be read back.
  zip_source_keep(out);
  zip_t* za = zip_open_from_source(out, ZIP_TRUNCATE, &error);
  ASSERT_NE(za, nullptr);
  // The 0 at the end tells libzip not to free the buffer. It does not copy it either, so npy_file
  // has to stay alive until zip_close has read it.
  zip_source_t* member = zip_source_buffer(za, npy_file.data(), npy_file.size(), 0);
  const auto index = zip_file_add(za, "z_threshold.npy", member, 0);
  ASSERT_GE(index, 0);
  ASSERT_EQ(zip_set_file_compression(za, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 9), 0);
  // Compression and writing happen here; until the close succeeds there is no archive in out.
  ASSERT_EQ(zip_close(za), 0);
  zip_stat_t st;
  // The size is known only after the close, and it sets the length of the vector that receives the
  // bytes.
  ASSERT_EQ(zip_source_stat(out, &st), 0);
  Bytes archive(st.size);
  ASSERT_EQ(zip_source_open(out), 0);
  ASSERT_EQ(zip_source_read(out, archive.data(), archive.size()), static_cast<zip_int64_t>(archive.size()));
  zip_source_close(out);
  // Gives back the reference taken with zip_source_keep.
  zip_source_free(out);
  zip_error_fini(&error);
  ASSERT_LT(archive.size(), npy_file.size());  // really deflated

  auto reader = npz::Reader::open(archive);
  ASSERT_TRUE(reader.has_value()) << reader.error();
  // Members come back inflated, so the caller gets the same .npy bytes whether they were stored or
  // deflated.
  EXPECT_EQ(reader->member("z_threshold")->value(), npy_file);
}

TEST(Npz, RefusesWhatIsNoArchive) {
  // Three ways to be no archive: no bytes at all, bytes without any ZIP structure, and a real
  // archive cut in half. The last one lacks the directory at its end, without which a ZIP file
  // cannot be opened.
  EXPECT_FALSE(npz::Reader::open({}).has_value());
  EXPECT_FALSE(npz::Reader::open(text_bytes(std::string(100, 'x'))).has_value());
  Bytes truncated = contact_npz();
  truncated.resize(truncated.size() / 2);
  EXPECT_FALSE(npz::Reader::open(truncated).has_value());
}

TEST(Npz, RefusesAMemberWhoseCrcIsWrong) {
  Bytes archive = make_npz({f32_member("a", {4}, {1, 2, 3, 4})});
  // The offset is 30 for the local header, 5 for "a.npy" and 130 into the member. The .npy header
  // ends at 128, so the flipped byte is the third of the first float and the header still parses;
  // only the checksum can notice.
  archive[30 + 5 + 130] ^= 0xFF;  // a byte of the member's data (after local header and name)
  auto reader = npz::Reader::open(archive);
  // Opening succeeds because it does not check the data. The damage shows when the member is read.
  ASSERT_TRUE(reader.has_value());
  EXPECT_FALSE(reader->member("a").has_value());
}

// A safetensors file with a header text of our choosing.
Bytes raw_safetensors(std::string header, std::span<const std::uint8_t> data) {
  Bytes out;
  // Writes the header length as eight bytes, lowest first. The text is neither padded nor checked,
  // so a case can contain whatever is meant to be refused.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(header.size() >> (8 * i)));
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

std::uint64_t header_length(const Bytes& file) {
  std::uint64_t n = 0;
  // The byte is widened before the shift; as an int it could not be shifted by 32 or more.
  for (int i = 0; i < 8; ++i) n |= static_cast<std::uint64_t>(file[static_cast<std::size_t>(i)]) << (8 * i);
  return n;
}

TEST(Safetensors, WorkedExampleLayout) {
  const std::vector<float> w = {1.0F, 2.0F};
  const std::vector<safetensors::TensorRef> tensors = {{"w", safetensors::Dtype::F32, {2}, float_bytes(w)}};
  auto file = safetensors::encode(tensors);
  ASSERT_TRUE(file.has_value());
  // 8 bytes of length, 56 of header and 2 * 4 of data.
  ASSERT_EQ(file->size(), 72U);
  EXPECT_EQ((*file)[0], 56);
  const std::string header(file->begin() + 8, file->begin() + 64);
  // The JSON text is 54 characters long, and two spaces bring it to 56, a multiple of 8.
  EXPECT_EQ(header, R"({"w":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})" + std::string(2, ' '));
}

TEST(Safetensors, ContractWeightsHaveTheirDataSection) {
  const Bytes file = contact_weights();
  const std::uint64_t n = header_length(file);
  EXPECT_EQ(n % 8, 0U);
  // 4 bytes for each of 458704 parameters: 40 * 256 + 256 in fc1, 256 * 256 + 256 in fc2, and 256
  // * 744 + 744 in each of the two heads.
  EXPECT_EQ(file.size() - 8 - n, 1'834'816U);

  auto parsed = safetensors::parse(file);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  // A weight and a bias for each of the four layers.
  EXPECT_EQ(parsed->tensors.size(), 8U);
  // A file written without metadata reports none, as opposed to an empty map.
  EXPECT_FALSE(parsed->metadata.has_value());
  // Relies on contact_weights and random_network having matching default seeds.
  const auto net = random_network();
  const auto& mu = parsed->tensors.at("mu_head.weight");
  EXPECT_EQ(mu.shape, (std::vector<std::uint64_t>{744, 256}));
  EXPECT_EQ(std::memcmp(mu.data.data(), net.mu_w.data(), mu.data.size()), 0);
  for (const auto& [name, t] : parsed->tensors) {
    // The sum is the tensor's offset from the start of the file. A multiple of 4 keeps floats
    // aligned within it.
    EXPECT_EQ((8 + n + static_cast<std::uint64_t>(t.data.data() - (file.data() + 8 + n))) % 4, 0U) << name;
  }
}

TEST(Safetensors, MetadataRoundTrips) {
  const std::map<std::string, std::string> meta = {{"contact_pair_id", "00ff"}, {"note", "x"}};
  const Bytes file = weights_file(random_network(), &meta);
  auto parsed = safetensors::parse(file);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(parsed->metadata, meta);
}

TEST(Safetensors, LayoutRules) {
  const Bytes eight(8, 0);
  // The spans have to cover the data exactly, from 0 to its end, without gaps or overlaps, and
  // each must match its shape; a shape of [] is one element. The huge shape is 2^62 * 4 = 2^64
  // elements, one more than 64 bits can count. A repeated tensor name and a metadata value that is
  // not a string are refused as well.
  const struct {
    std::string header;
    std::size_t data;
    bool ok;
  } cases[] = {
      {R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})", 8, true},
      {R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}}   )", 8, true},  // trailing blanks
      {R"( {"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})", 8, false},   // leading blank
      {R"({"a":{"dtype":"F32","shape":[],"data_offsets":[0,4]},"b":{"dtype":"U8","shape":[4],"data_offsets":[4,8]}})", 8, true},
      {R"({"a":{"dtype":"F32","shape":[0],"data_offsets":[0,0]}})", 0, true},
      {R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[4,8]}})", 8, false},  // gap at the start
      {R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},"b":{"dtype":"F32","shape":[1],"data_offsets":[4,8]}})", 8, false},
      {R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})", 8, false},  // buffer not covered
      {R"({"a":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})", 8, false},  // span vs shape
      {R"({"a":{"dtype":"F128","shape":[1],"data_offsets":[0,8]}})", 8, false},
      {R"({"a":{"dtype":"F32","shape":[-2],"data_offsets":[0,8]}})", 8, false},
      {R"({"a":{"dtype":"F32","shape":[2]}})", 8, false},
      {R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})", 8, false},
      {R"({"__metadata__":{"v":1},"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})", 8, false},
      {R"({"a":{"dtype":"F32","shape":[4611686018427387904,4],"data_offsets":[0,8]}})", 8, false},
      {R"([1])", 0, false},
  };
  for (const auto& c : cases) {
    // The data is always zeros and only its length matters: each case takes the first 0 or 8
    // bytes.
    const Bytes file = raw_safetensors(c.header, std::span(eight).first(c.data));
    auto parsed = safetensors::parse(file);
    EXPECT_EQ(parsed.has_value(), c.ok) << c.header << (parsed ? "" : ": " + parsed.error());
  }

  Bytes lying = raw_safetensors("{}", {});
  // The lowest length byte now claims 200 bytes of header in a file of 10.
  lying[0] = 200;  // header length past the end
  EXPECT_FALSE(safetensors::parse(lying).has_value());
  Bytes huge(8, 0);
  // Byte 4 has the weight 2^32.
  huge[4] = 1;  // 2^32 bytes, above the header cap
  EXPECT_FALSE(safetensors::parse(huge).has_value());
  // One byte too few for the length field itself, so it must be refused before any length is read.
  const Bytes seven(7, 0);
  EXPECT_FALSE(safetensors::parse(seven).has_value());
}

}  // namespace
}  // namespace tensor_files_test
}  // namespace zarn::tactile_calibrator
