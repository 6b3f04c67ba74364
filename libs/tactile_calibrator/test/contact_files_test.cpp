// contact.json, the atomic write, the publication and the bounded, verified reads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include "fixtures.hpp"

namespace zarn::tactile_calibrator {
namespace contact_files_test {  // its own names in the unity unit it shares
namespace {

using namespace testing;

std::string fixture_text(std::string_view name) {
  // A missing fixture reads as empty text, so it shows up as a failed comparison or parse, not as
  // an error here.
  const Bytes b = read_file(fs::path(ZARN_TC_TEST_DATA) / name);
  return std::string(b.begin(), b.end());
}

// The fields not set here keep their defaults, so those must agree with contact.json as well: the
// first test compares the two in both directions.
ContactInfo fixture_info() {
  ContactInfo info;
  info.entries["contact.safetensors"] = {"0000000000000000000000000000000000000000000000000000000000000001", 1835008};
  info.entries["contact.npz"] = {"7b2f3a7c1fa2a9b1a8e0c9d0e5f4a3b2c1d0e9f8a7b6c5d4e3f2a1b0c9d8e7f6", 9876};
  info.provenance.device_sn = "ZG1-0042";
  return info;
}

TEST(ContactInfo, WritesThePrettyForm) {
  // The comparison is byte for byte, so indentation, key order and line ends belong to the format
  // being tested.
  EXPECT_EQ(contact_info_to_json(fixture_info()).value(), fixture_text("contact.json"));
  EXPECT_EQ(parse_contact_info(fixture_text("contact.json")).value(), fixture_info());
}

TEST(ContactInfo, SerialisingTextThatIsNotUtf8Fails) {
  ContactInfo info;
  // The bytes 0xff and 0xfe never occur in UTF-8, so the string has no JSON form and the writer
  // must return an error.
  info.provenance.device_sn = std::string("\xff\xfe");
  EXPECT_FALSE(contact_info_to_json(info).has_value());
}

// The fixture text with one part replaced.
std::string variant(std::string_view from, std::string_view to) {
  std::string text = fixture_text("contact.json");
  const auto at = text.find(from);
  // Without this check a pattern that no longer matches would leave the text unchanged, and a case
  // that expects success would pass without testing anything.
  EXPECT_NE(at, std::string::npos) << from;
  // Only the first match is replaced. The guard is needed because EXPECT does not stop the
  // function, and replace at npos would throw.
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Must match the block in contact.json character for character, indentation included, since
// variant() searches for it as plain text.
const std::string kProvenance = R"("provenance": {
    "device_sn": "ZG1-0042",
    "run_id": null,
    "trained_at": null
  })";

// The table fixes how strict the reader is. Unknown keys are skipped, even when repeated, but a
// known field may occur only once. Numbers must be plain integers that fit their type: 4294967296
// is one more than a u32 holds and 18446744073709551616 one more than a u64. A provenance block
// may be absent or hold nulls, but may not itself be null.
TEST(ContactInfo, ReaderRules) {
  const Provenance nulls;
  const struct {
    const char* what;
    std::string text;
    bool ok;
    std::optional<Provenance> provenance = std::nullopt;
  } cases[] = {
      {"no provenance", variant(",\n  " + kProvenance, ""), true, nulls},
      {"null device_sn, no run_id", variant(kProvenance, R"("provenance": {"device_sn": null, "trained_at": null})"), true, nulls},
      {"provenance null", variant(kProvenance, R"("provenance": null)"), false},
      {"provenance of wrong type", variant(kProvenance, R"("provenance": {"run_id": 3})"), false},
      {"extra keys", variant(R"("state_dim": 40)", R"("state_dim": 40, "rows": 24)") + "", true},
      {"extra top-level key", variant(R"("format_version": 1,)", R"("format_version": 1, "comment": {"a": [1]},)"), true},
      {"keys in another order", R"({"entries": {}, "contract": {"state_dim": 40, "tactile_pixels": 744}, "format_version": 1})", true},
      {"repeated record field", variant(R"("format_version": 1,)", R"("format_version": 1, "format_version": 1,)"), false},
      {"repeated contract field", variant(R"("state_dim": 40)", R"("state_dim": 40, "state_dim": 40)"), false},
      {"repeated entry field", variant(R"("bytes": 9876)", R"("bytes": 9876, "bytes": 9876)"), false},
      {"repeated provenance field", variant(R"("run_id": null,)", R"("run_id": null, "run_id": null,)"), false},
      {"repeated unknown key", variant(R"("format_version": 1,)", R"("x": 1, "x": 2, "format_version": 1,)"), true},
      {"fraction", variant(R"("format_version": 1)", R"("format_version": 1.0)"), false},
      {"exponent", variant(R"("bytes": 9876)", R"("bytes": 9.876e3)"), false},
      {"negative", variant(R"("bytes": 9876)", R"("bytes": -1)"), false},
      {"u32 overflow", variant(R"("format_version": 1)", R"("format_version": 4294967296)"), false},
      {"u64 overflow", variant(R"("bytes": 9876)", R"("bytes": 18446744073709551616)"), false},
      {"integer as text", variant(R"("format_version": 1)", R"("format_version": "1")"), false},
      {"missing state_dim", variant(R"(,
    "state_dim": 40)", ""), false},
      {"missing entries", R"({"format_version": 1, "contract": {"tactile_pixels": 744, "state_dim": 40}})", false},
      {"digest not text", variant(R"("sha256": "7b2f)", R"("sha256": 7, "x": "7b2f)"), false},
      {"trailing text", fixture_text("contact.json") + " x", false},
      {"trailing white space", fixture_text("contact.json") + " \n\t", true},
      {"not an object", "[1]", false},
  };
  for (const auto& c : cases) {
    auto info = parse_contact_info(c.text);
    EXPECT_EQ(info.has_value(), c.ok) << c.what << (info ? "" : ": " + info.error());
    // Cases that give no provenance are checked for acceptance only. A missing block and one with
    // null fields must both give a default Provenance.
    if (info && c.provenance) {
      EXPECT_EQ(info->provenance, *c.provenance) << c.what;
    }
  }
}

// File names are keys of a map, not fields of a record, so a repeat is accepted here although a
// repeated field is refused.
TEST(ContactInfo, RepeatedFileNameKeepsTheLastEntry) {
  const std::string text = variant(R"("contact.safetensors": {)", R"("contact.npz": {"sha256": "aa", "bytes": 1}, "contact.safetensors": {)");
  // The fixture's own contact.npz comes first; the inserted one repeats it and wins.
  auto info = parse_contact_info(text);
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_EQ(info->entries.at("contact.npz"), (FileEntry{"aa", 1}));
  // Three entries are in the text but two names, so the repeat replaces an entry and adds none.
  EXPECT_EQ(info->entries.size(), 2U);
}

TEST(ContactInfo, ReadChecksTheFormatVersion) {
  TempDir dir;
  // A directory without contact.json is not an error: the read succeeds and holds no value.
  EXPECT_EQ(read_contact_info(dir.path()).value(), std::nullopt);
  // The version is an upper bound, not an exact match: 0 and 1 are read, and 2 is refused as
  // Unsupported, which keeps a newer format apart from a damaged file.
  for (int version : {0, 1, 2}) {
    write_text(dir / "contact.json", variant(R"("format_version": 1)", "\"format_version\": " + std::to_string(version)));
    auto info = read_contact_info(dir.path());
    if (version <= 1) {
      ASSERT_TRUE(info.has_value()) << info.error().display();
      EXPECT_EQ((*info)->format_version, static_cast<std::uint32_t>(version));
    } else {
      ASSERT_FALSE(info.has_value());
      EXPECT_EQ(info.error().kind, ErrorKind::Unsupported);
      EXPECT_EQ(info.error().display(),
                "unsupported: contact_info: " + (dir / "contact.json").string() + " declares format_version 2 > supported 1");
    }
  }
  // Text that does not parse has no version to judge, so the kind is ModelParse and the message
  // names the file.
  write_text(dir / "contact.json", "{");
  auto broken = read_contact_info(dir.path());
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind, ErrorKind::ModelParse);
  EXPECT_TRUE(broken.error().message.starts_with("contact_info: parse " + (dir / "contact.json").string() + ": "))
      << broken.error().message;
}

// The limit is the largest size accepted: 65536 bytes pass a limit of 65536 and 65537 do not. The
// second file is then read with a limit one higher, which shows that its size alone was the
// reason.
TEST(BoundedRead, SizeLimitIsInclusive) {
  TempDir dir;
  write_file(dir / "a", Bytes(65'536, 'x'));
  EXPECT_EQ(read_artifact_bounded(dir / "a", 65'536).value().size(), 65'536U);
  write_file(dir / "b", Bytes(65'537, 'x'));
  auto refused = read_artifact_bounded(dir / "b", 65'536);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(),
            "model parse: contact_info: " + (dir / "b").string() + " is 65537 bytes, above 65536-byte limit");
  EXPECT_EQ(read_artifact_bounded(dir / "b", 65'537).value().size(), 65'537U);
  write_file(dir / "empty", {});
  EXPECT_TRUE(read_artifact_bounded(dir / "empty", 10).value().empty());
}

TEST(BoundedRead, RefusesLinksAndSpecialFiles) {
  TempDir dir;
  write_text(dir / "real", "{}");
  // The link points to a readable regular file, so a refusal can only come from the link itself.
  fs::create_symlink(dir / "real", dir / "link");
  fs::create_directory(dir / "sub");
  // A plain blocking open of a fifo waits for a writer, so if the type were not tested in time
  // this test would hang rather than fail.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  for (const char* name : {"link", "sub", "fifo"}) {
    auto r = read_artifact_bounded(dir / name, 100);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().message, "contact_info: " + (dir / name).string() +
                                     " must be a regular file (symlinks and special files are rejected)");
  }
  // A missing path fails while it is being inspected and gets its own message, not the one about
  // file types.
  auto missing = read_artifact_bounded(dir / "none", 100);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message.starts_with("contact_info: inspect " + (dir / "none").string() + ": "));
}

TEST(AtomicWrite, ReplacesTheTargetAndLeavesNoTemporary) {
  TempDir dir;
  const auto target = dir / "contact.json";
  ASSERT_TRUE(write_file_atomic(target, text_bytes("one")).has_value());
  ASSERT_TRUE(write_file_atomic(target, text_bytes("two")).has_value());
  EXPECT_EQ(read_file(target), text_bytes("two"));
  // One entry is left after two writes: the target, with no temporary beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 1);

  // The umask can only be read by setting it, so it is set to 0 and put back at once. It belongs
  // to the whole process, so a file that another thread creates in between would get wider
  // permissions.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The file gets the mode of an ordinary new file, 0644 under a umask of 022, and not the 0600
  // that a private temporary would have.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST(AtomicWrite, TemporariesUseConsecutiveCounters) {
  TempDir dir;
  const auto target = dir / "contact.json";
  fs::create_directories(target / "occupied");  // a non-empty directory: every rename onto it fails
  std::vector<std::uint64_t> counters;
  for (int i = 0; i < 2; ++i) {
    auto r = write_file_atomic(target, text_bytes("x"));
    ASSERT_FALSE(r.has_value());
    // The rename error is the only place where the temporary's name can be seen: directory, dot,
    // target name, process id, counter.
    const std::string prefix = "contact_info: rename " + (dir / ".contact.json.write.").string() + std::to_string(::getpid()) + ".";
    ASSERT_TRUE(r.error().message.starts_with(prefix)) << r.error().message;
    // stoull stops at the first character that is not a digit, so "7.tmp -> ..." gives 7.
    counters.push_back(std::stoull(r.error().message.substr(prefix.size())));
    EXPECT_NE(r.error().message.find(".tmp -> " + target.string() + ": "), std::string::npos);
  }
  EXPECT_EQ(counters[1], counters[0] + 1);
  // The failed temporaries were removed again.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 1);
}

// Three targets are refused by their path alone: the root, a path ending in "..", and a name that
// is not UTF-8. A missing parent directory is found later, when the temporary cannot be created,
// because the atomic write makes no directories itself.
TEST(AtomicWrite, RefusesTargetsWithoutParentOrName) {
  EXPECT_EQ(write_file_atomic("/", text_bytes("x")).error().message, "contact_info: / has no parent");
  TempDir dir;
  EXPECT_EQ(write_file_atomic(dir / "..", text_bytes("x")).error().message,
            "contact_info: invalid file name " + (dir / "..").string());
  EXPECT_EQ(write_file_atomic(dir / "\xff.json", text_bytes("x")).error().message,
            "contact_info: invalid file name " + (dir / "\xff.json").string());
  auto missing_dir = write_file_atomic(dir / "no" / "x", text_bytes("x"));
  ASSERT_FALSE(missing_dir.has_value());
  EXPECT_TRUE(missing_dir.error().message.starts_with("contact_info: create " + (dir / "no" / ".x.write.").string()));
}

TEST(Publication, CreatesTheDirectoryAndAVerifiedModel) {
  TempDir root;
  // None of the three directory levels exists yet; publication creates them, unlike the atomic
  // write alone.
  const auto dir = root / "a" / "b" / "trained_model";
  write_text(root / "keep.txt", "k");
  const Bytes weights = contact_weights(), npz = contact_npz();
  Provenance prov;
  prov.device_sn = "SN-1";
  ASSERT_TRUE(publish_contact_model(dir, weights, npz, prov).has_value());

  EXPECT_FALSE(fs::exists(dir / "contact.json.tmp"));
  EXPECT_EQ(read_file(dir / "contact.npz"), npz);
  EXPECT_EQ(read_file(dir / "contact.safetensors"), weights);
  auto info = read_contact_info(dir);
  ASSERT_TRUE(info.has_value() && info->has_value());
  EXPECT_EQ((*info)->provenance, prov);
  EXPECT_EQ((*info)->entries.at("contact.npz"), (FileEntry{sha256_hex(npz), npz.size()}));
  EXPECT_EQ(verify_contact_entries(**info, dir).value(), EntryCheck::Verified);
  // Exactly three files: the weights, the arrays and contact.json.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}), 3);
  EXPECT_TRUE(fs::exists(root / "keep.txt"));

  // A second publication overwrites file by file and leaves other files alone.
  write_text(dir / "contact.npz.bak.1", "old");
  // Another seed and another scale make both files differ from the first publication, so an old
  // file left in place would be noticed.
  ASSERT_TRUE(publish_contact_model(dir, contact_weights(9), contact_npz(1.5F), {}).has_value());
  EXPECT_EQ(read_file(dir / "contact.npz"), contact_npz(1.5F));
  EXPECT_TRUE(fs::exists(dir / "contact.npz.bak.1"));
  // The empty provenance replaces SN-1; nothing is carried over from the earlier contact.json.
  EXPECT_EQ(read_contact_info(dir).value()->provenance, Provenance{});
}

TEST(Verify, ComparesContractEntriesSizesAndDigests) {
  TempDir dir;
  const Bytes weights = contact_weights(), npz = contact_npz();
  ASSERT_TRUE(publish_contact_model(dir.path(), weights, npz, {}).has_value());
  const ContactInfo good = read_contact_info(dir.path()).value().value();

  // Each case changes its own copy of the good record while the files stay as published, so a
  // mismatch comes from that one change.
  auto with = [&](auto change) {
    ContactInfo info = good;
    change(info);
    return verify_contact_entries(info, dir.path());
  };
  EXPECT_EQ(with([](ContactInfo&) {}).value(), EntryCheck::Verified);
  // The set of entries must be exact: one too many is a mismatch, as is one too few below.
  EXPECT_EQ(with([](ContactInfo& i) { i.entries["extra.bin"] = {"00", 0}; }).value(), EntryCheck::FingerprintMismatch);
  EXPECT_EQ(with([](ContactInfo& i) { i.entries.erase("contact.npz"); }).value(), EntryCheck::FingerprintMismatch);
  EXPECT_EQ(with([](ContactInfo& i) {
              i.entries.erase("contact.npz");
              // The count is right again here, so this case fails only if names are compared, and
              // compared with their case.
              i.entries["contact.NPZ"] = {"00", 0};
            }).value(),
            EntryCheck::FingerprintMismatch);
  EXPECT_EQ(with([](ContactInfo& i) {
              auto& sha = i.entries["contact.npz"].sha256;
              // The same digest in capitals is refused: digests are compared as text, in lower
              // case.
              std::transform(sha.begin(), sha.end(), sha.begin(), ::toupper);
            }).value(),
            EntryCheck::FingerprintMismatch);

  // One byte longer than recorded, even with the digest of the longer content.
  Bytes longer = npz;
  longer.push_back(0);
  write_file(dir / "contact.npz", longer);
  // The digest matches the file on disk here, so the recorded size is the only thing left that can
  // differ.
  EXPECT_EQ(with([&](ContactInfo& i) { i.entries["contact.npz"].sha256 = sha256_hex(longer); }).value(),
            EntryCheck::FingerprintMismatch);

  // A wrong contract is found before any data file is read.
  fs::remove(dir / "contact.npz");
  fs::remove(dir / "contact.safetensors");
  EXPECT_EQ(with([](ContactInfo& i) { i.contract.state_dim = 41; }).value(), EntryCheck::WrongContract);
  EXPECT_FALSE(with([](ContactInfo&) {}).has_value());  // the missing file is a read error
}

TEST(Sha256, KnownDigests) {
  // The first digest is that of empty input, which must work although there are no bytes to hash.
  EXPECT_EQ(sha256_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex(text_bytes("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(ArtifactLimit, PerCanonicalName) {
  // 64 KiB for contact.json and 64 MiB for each of the two data files.
  EXPECT_EQ(contact_artifact_limit("contact.json"), 65'536U);
  EXPECT_EQ(contact_artifact_limit("contact.npz"), 67'108'864U);
  EXPECT_EQ(contact_artifact_limit("contact.safetensors"), 67'108'864U);
}

}  // namespace
}  // namespace contact_files_test
}  // namespace zarn::tactile_calibrator
