// The loader's directory decision, the archive reader rules and what a failed or concurrent
// publication leaves for it.
#include "zarn/tactile_calibrator/loader.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <sstream>
#include <cstring>
#include <cmath>
#include <csignal>
#include <thread>

#include "fixtures.hpp"

namespace zarn::tactile_calibrator {
namespace loader_test {  // its own names in the unity unit it shares
namespace {

using namespace testing;

// Scale ends up in the npz and seed in the weights, so a later load can tell from each file which
// publication it came from. A failed ASSERT here returns from the helper only, not from the
// calling test.
void publish(const fs::path& dir, float scale = 1.0F, std::uint32_t seed = 7) {
  ASSERT_TRUE(publish_contact_model(dir, contact_weights(seed), contact_npz(scale), {}).has_value());
}

// The caller chooses the ID's length, so the same helper builds both the valid 16-byte array and
// the 15-byte one that has to be refused.
Bytes legacy_npz(std::span<const std::uint8_t> pair_id) {
  auto members = contact_members();
  members.push_back(u8_member("contact_pair_id", {pair_id.size()}, {pair_id.begin(), pair_id.end()}));
  return make_npz(members);
}

// A legacy pair has no contact.json. What ties its files together is one ID, stored as 16 raw
// bytes in the npz and as hex text in the weights' metadata. With no value given, the weights file
// gets no metadata at all.
void write_legacy(const fs::path& dir, std::optional<std::string> metadata_value) {
  const std::vector<std::uint8_t> id = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                        0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  std::map<std::string, std::string> meta;
  if (metadata_value) meta["contact_pair_id"] = *metadata_value;
  write_file(dir / "contact.safetensors", weights_file(random_network(), metadata_value ? &meta : nullptr));
  write_file(dir / "contact.npz", legacy_npz(id));
}

// A ModelLoad error's display includes the path, which differs for each temporary directory, so
// only its message is compared. Other kinds keep the full display, and with it a prefix such as
// "model parse: ".
std::string reason_of(const Result<std::optional<ContactModelPaths>>& r) {
  if (r.has_value()) return "(accepted)";
  return r.error().kind == ErrorKind::ModelLoad ? r.error().message : r.error().display();
}

// Finding no model is a success holding an empty optional, not an error. That separates "nothing
// trained yet" from the refusals further down, where files exist but can't be used. Relative and
// empty paths fall in the same group.
TEST(LoaderDecision, NoModelCases) {
  EXPECT_EQ(load_contact_model("relative/dir").value(), std::nullopt);
  EXPECT_EQ(load_contact_model("").value(), std::nullopt);
  TempDir dir;
  EXPECT_EQ(load_contact_model(dir.path().string()).value(), std::nullopt);
  EXPECT_EQ(load_contact_model((dir / "does-not-exist").string()).value(), std::nullopt);
  EXPECT_EQ(load_trained_contact_model(dir.path().string()).value(), std::nullopt);
  EXPECT_EQ(load_contact_npz(dir.path().string()).value(), std::nullopt);
  const auto summary = contact_model_summary(dir.path().string()).value();
  EXPECT_FALSE(summary.loaded);
  EXPECT_FALSE(summary.threshold_ok);
  EXPECT_EQ(summary.alive_taxels, 0U);
}

TEST(LoaderDecision, PublishedModelIsAcceptedAndLoaded) {
  TempDir dir;
  // A scale of 1.5 differs from the default of 1, so reading it back shows the value came from the
  // file.
  publish(dir.path(), 1.5F);
  auto paths = load_contact_model(dir.path().string());
  ASSERT_TRUE(paths.has_value() && paths->has_value()) << reason_of(paths);
  EXPECT_EQ((*paths)->npz, dir / "contact.npz");
  EXPECT_EQ((*paths)->safetensors, dir / "contact.safetensors");

  auto model = load_trained_contact_model(dir.path().string());
  ASSERT_TRUE(model.has_value() && model->has_value());
  EXPECT_EQ((*model)->npz.thr_scale_user, 1.5F);
  EXPECT_EQ((*model)->network->mu_w, random_network().mu_w);
  EXPECT_EQ(load_contact_npz(dir.path().string()).value()->z_threshold, (*model)->npz.z_threshold);

  const auto summary = contact_model_summary(dir.path().string()).value();
  EXPECT_TRUE(summary.loaded);
  EXPECT_TRUE(summary.threshold_ok);
  // One of the 744 taxels is switched off in the fixture's mask (index 3, as LegacyPairs checks),
  // leaving 743.
  EXPECT_EQ(summary.alive_taxels, 743U);
}

TEST(LoaderDecision, LoadingLogsUnderTheLoaderTarget) {
  TempDir dir;
  publish(dir.path());
  std::ostringstream captured;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured);
  // The pattern prints logger name, level and text. The logger installed below has an empty name,
  // so the target in the first field has to come from the loader, whose output must still reach
  // this sink.
  sink->set_pattern("%n|%l|%v");
  const auto saved = spdlog::default_logger();
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("", sink));
  ASSERT_TRUE(load_trained_contact_model(dir.path().string()).has_value());
  // Put back before the comparison, so later tests don't log through a sink that refers to the
  // local stream after it is gone.
  spdlog::set_default_logger(saved);
  EXPECT_EQ(captured.str(),
            "zarn_tactile_calibrator::loader|info|zarn_tactile_calibrator: loaded trained model from " + dir.path().string() + "\n");
}

// Each row leaves a directory that holds something but not a usable model. The loader has to
// answer with an error: falling back to "no model" would hide a broken publication. The sentinel
// outranks all else, since even a complete, matching model beside it is refused.
TEST(LoaderDecision, Refusals) {
  const std::string publishing = "model publication is incomplete: contact.json commit marker not finalized";
  const std::string missing = "contact.json present but a data file is missing (fail closed)";
  const std::string mismatch = "contact.json fingerprint mismatch (half-written or corrupted model dir)";
  const struct {
    const char* what;
    std::function<void(const fs::path&)> arrange;
    std::string reason;
  } cases[] = {
      {"sentinel alone", [](const fs::path& d) { write_text(d / "contact.json.tmp", "publishing"); }, publishing},
      {"sentinel beside a complete model",
       [](const fs::path& d) {
         publish(d);
         // An empty sentinel blocks just like one with text in it; its presence counts, not its
         // content.
         write_text(d / "contact.json.tmp", "");
       },
       publishing},
      {"sentinel as a dangling link",
       [](const fs::path& d) {
         publish(d);
         // A check that follows links would call this sentinel absent, because its target doesn't
         // exist. The expected refusal requires looking at the link itself.
         fs::create_symlink(d / "nowhere", d / "contact.json.tmp");
       },
       publishing},
      {"manifest without npz",
       [](const fs::path& d) {
         publish(d);
         fs::remove(d / "contact.npz");
       },
       missing},
      {"one byte of npz changed",
       [](const fs::path& d) {
         publish(d);
         Bytes b = read_file(d / "contact.npz");
         // Flips one bit in the middle and keeps the length, so comparing file sizes would not be
         // enough to notice it.
         b[b.size() / 2] ^= 1;
         write_file(d / "contact.npz", b);
       },
       mismatch},
      {"npz swapped for another model's",
       [](const fs::path& d) {
         publish(d);
         // The replacement is a well-formed archive that would parse by itself; only the
         // fingerprint in contact.json shows that it doesn't belong to these weights.
         write_file(d / "contact.npz", contact_npz(1.9F));
       },
       mismatch},
      {"contract of 41 state features",
       [](const fs::path& d) {
         publish(d);
         auto info = read_contact_info(d).value().value();
         // The data files stay as published and still match their fingerprints, so the altered
         // contract is the one reason left for refusing.
         info.contract.state_dim = 41;
         write_text(d / "contact.json", contact_info_to_json(info).value());
       },
       "contact.json contract mismatch (this build expects 744 taxels / 40 state dims)"},
      {"only contact.safetensors",
       [](const fs::path& d) { write_file(d / "contact.safetensors", contact_weights()); },
       "incomplete legacy model: only one of contact.safetensors/contact.npz present (fail closed)"},
      {"only contact.npz", [](const fs::path& d) { write_file(d / "contact.npz", contact_npz()); },
       "incomplete legacy model: only one of contact.safetensors/contact.npz present (fail closed)"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    c.arrange(dir.path());
    auto r = load_contact_model(dir.path().string());
    EXPECT_EQ(reason_of(r), c.reason) << c.what;
    if (!r.has_value()) {
      // These errors name the directory, since the fault lies in how its files fit together. A
      // linked data file is reported by its own path instead, as the next test shows.
      EXPECT_EQ(r.error().path, dir.path()) << c.what;
    }
    // The full load and the npz-only load have to refuse as well, so no entry point gets round the
    // directory decision.
    EXPECT_FALSE(load_trained_contact_model(dir.path().string()).has_value()) << c.what;
    EXPECT_FALSE(load_contact_npz(dir.path().string()).has_value()) << c.what;
  }
}

// The link leads to the very bytes that were published, so a fingerprint check through it would
// pass. The refusal rests on the file type alone: a link's target can be exchanged without
// touching the model directory.
TEST(LoaderDecision, LinkedDataFileIsRefusedByItsOwnPath) {
  TempDir dir, elsewhere;
  publish(dir.path());
  fs::rename(dir / "contact.npz", elsewhere / "contact.npz");
  fs::create_symlink(elsewhere / "contact.npz", dir / "contact.npz");
  auto r = load_contact_model(dir.path().string());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "contact model load failed at " + (dir / "contact.npz").string() +
                                     ": model artifact must be a regular file (symlinks and special files are rejected)");
}

// A linked manifest comes back as ModelParse, not as the ModelLoad kind used for a linked data
// file, so callers that branch on the kind see two different cases.
TEST(LoaderDecision, LinkedManifestIsRefused) {
  TempDir dir, elsewhere;
  publish(dir.path());
  fs::rename(dir / "contact.json", elsewhere / "contact.json");
  fs::create_symlink(elsewhere / "contact.json", dir / "contact.json");
  auto r = load_contact_model(dir.path().string());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::ModelParse);
  EXPECT_NE(r.error().message.find("must be a regular file (symlinks and special files are rejected)"), std::string::npos);
}

// Wrong length (31 characters) and a non-hex letter break the format rule. Uppercase digits get
// past that rule but then fail as a mismatch, because the comparison is with the lowercase text of
// the npz's bytes. An ID that differs in its last digit fails the same way. Without metadata the
// pair is refused too, since nothing shows that the two files belong together.
TEST(LoaderDecision, LegacyPairs) {
  const std::string lower = "00112233445566778899aabbccddeeff";
  const std::string hex_rule = "legacy safetensors contact_pair_id must be 32 lowercase hex characters";
  const struct {
    std::optional<std::string> metadata;
    std::string outcome;
  } cases[] = {
      {lower, "(accepted)"},
      {"00112233445566778899AABBCCDDEEFF", "model parse: legacy pair ID mismatch between contact.npz and contact.safetensors"},
      {"00112233445566778899aabbccddeefe", "model parse: legacy pair ID mismatch between contact.npz and contact.safetensors"},
      {lower.substr(1), "model parse: " + hex_rule},
      {"g" + lower.substr(1), "model parse: " + hex_rule},
      {std::nullopt,
       "model parse: unmarked legacy pair: safetensors metadata lacks contact_pair_id; explicitly migrate the trusted "
       "pair by writing contact.json"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_legacy(dir.path(), c.metadata);
    EXPECT_EQ(reason_of(load_contact_model(dir.path().string())), c.outcome) << c.metadata.value_or("(none)");
  }

  TempDir dir;
  write_legacy(dir.path(), lower);
  auto model = load_trained_contact_model(dir.path().string());
  ASSERT_TRUE(model.has_value() && model->has_value());
  // Taxel 3 is off in the archive, so the legacy path hands over the stored mask and not a default
  // one.
  EXPECT_EQ((*model)->npz.valid_mask[3], 0);

  // From here on the weights keep their valid ID and only the npz is replaced, so each message is
  // about the archive.
  write_file(dir / "contact.npz", contact_npz());  // no pair ID at all
  EXPECT_EQ(reason_of(load_contact_model(dir.path().string())), "model parse: npz field contact_pair_id: missing");
  write_file(dir / "contact.npz", legacy_npz(std::vector<std::uint8_t>(15, 0)));
  EXPECT_EQ(reason_of(load_contact_model(dir.path().string())),
            "contract violation: npz field contact_pair_id shape has 15 elements, expected 16");
  write_file(dir / "contact.npz", text_bytes("not a zip archive at all, but long enough"));
  // Only the prefix is compared, because the rest of the message describes why the archive could
  // not be opened.
  EXPECT_TRUE(reason_of(load_contact_model(dir.path().string())).starts_with("model parse: open legacy NPZ: "));
}

// The standard archive with one member replaced, parsed.
Result<ContactNpz> parse_with(const std::string& name, std::optional<Bytes> npy_file) {
  // Passing nullopt leaves the member out of the archive, which is how the rows for missing fields
  // are made.
  return parse_contact_npz(contact_npz_with(name, std::move(npy_file)));
}

// Only the element count matters for a shape, so 24 x 31 is accepted as 744. The type is checked
// before the length: a mean that is both f32 and one short reports its dtype. Thresholds are
// required, while scale and bias may be missing. A stored scale that is NaN is refused rather than
// replaced by the default. The huge shape has to be caught while multiplying, since
// 18446744073709551615 * 3 would wrap around in 64 bits.
TEST(NpzReaderRules, ShapesTypesAndMessages) {
  const std::vector<float> f744(744, 3.0F), f743(743, 3.0F);
  const struct {
    const char* what;
    std::string name;
    std::optional<Bytes> member;
    std::string error;  // empty: accepted
  } cases[] = {
      {"grid shape", "z_threshold", npy::encode_f32(std::vector<std::uint64_t>{24, 31}, f744), ""},
      {"743 thresholds", "z_threshold", npy::encode_f32(std::vector<std::uint64_t>{743}, f743),
       "contract violation: npz field z_threshold shape has 743 elements, expected 744"},
      {"thresholds as f64", "z_threshold",
       npy::encode_f64(std::vector<std::uint64_t>{744}, std::vector<double>(744)),
       "model parse: npz field z_threshold: as f32: dtype '<f8' is not f32"},
      {"no thresholds", "z_threshold", std::nullopt, "model parse: npz field z_threshold: missing"},
      {"mask as f32", "valid_mask", npy::encode_f32(std::vector<std::uint64_t>{744}, f744),
       "model parse: npz field valid_mask: as u8: dtype '<f4' is not u8"},
      {"mean as f32, short too", "state_mean", npy::encode_f32(std::vector<std::uint64_t>{39}, std::vector<float>(39)),
       "model parse: npz field state_mean: as f64: dtype '<f4' is not f64"},
      {"39 spreads", "state_std", npy::encode_f64(std::vector<std::uint64_t>{39}, std::vector<double>(39, 1.0)),
       "contract violation: state_std length 39 != 40"},
      {"no scale", "thr_scale_user", std::nullopt, ""},
      {"scale of two elements", "thr_scale_user", npy::encode_f32(std::vector<std::uint64_t>{2}, std::vector<float>{1, 1}),
       "contract violation: npz field thr_scale_user shape has 2 elements, expected 1"},
      {"scale as f64", "thr_scale_user", npy::encode_f64(std::vector<std::uint64_t>{}, std::vector<double>{1}),
       "model parse: npz field thr_scale_user: as f32 scalar: dtype '<f8' is not f32"},
      {"NaN scale", "thr_scale_user", npy::encode_f32(std::vector<std::uint64_t>{}, std::vector<float>{NAN}),
       "model parse: npz field thr_scale_user: non-finite scalar nan"},
      {"no bias", "bias_offset", std::nullopt, ""},
      {"bias of 743", "bias_offset", npy::encode_f32(std::vector<std::uint64_t>{743}, f743),
       "contract violation: npz field bias_offset shape has 743 elements, expected 744"},
      {"overflowing shape", "z_threshold",
       raw_npy("{'descr': '<f4', 'fortran_order': False, 'shape': (18446744073709551615, 3), }", {}),
       "model parse: npz field z_threshold shape overflows usize"},
      {"member that is no npy", "valid_mask", text_bytes("plain text"),
       "model parse: npz field valid_mask: open: not an NPY file (bad magic)"},
  };
  for (const auto& c : cases) {
    auto r = parse_with(c.name, c.member);
    // An accepted archive is turned into an empty string, matching the empty error text in the
    // table, so one comparison serves both outcomes.
    EXPECT_EQ(r.has_value() ? std::string() : r.error().display(), c.error) << c.what;
  }
  EXPECT_TRUE(parse_contact_npz(text_bytes("no zip")).error().display().starts_with("model parse: open NPZ: "));
}

// A missing bias reads as zeros and a missing scale as 1, neither of which changes a result.
// Stored scales are limited to 0.3 through 2.0: 5 becomes 2, 0.1 becomes 0.3 and 1.25 is kept.
TEST(NpzReaderRules, DefaultsAndClamping) {
  auto bare = parse_with("bias_offset", std::nullopt);
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->bias_offset, std::vector<float>(744, 0.0F));

  auto no_scale = parse_with("thr_scale_user", std::nullopt);
  EXPECT_EQ(no_scale->thr_scale_user, 1.0F);
  for (auto [stored, used] : {std::pair{5.0F, 2.0F}, {0.1F, 0.3F}, {1.25F, 1.25F}}) {
    auto npz = parse_contact_npz(contact_npz(stored));
    ASSERT_TRUE(npz.has_value());
    EXPECT_EQ(npz->thr_scale_user, used) << stored;
  }
}

TEST(NpzReaderRules, EitherByteOrderAndMemberOrder) {
  // Big-endian spreads, members in another order than the writer's.
  std::vector<std::uint8_t> be;
  for (int k = 0; k < 40; ++k) {
    // Multiples of 0.25 are exact in binary, so the values read back can be compared without a
    // tolerance.
    const double v = 0.25 * (k + 1);
    std::uint64_t bits = 0;
    std::memcpy(&bits, &v, 8);
    // Shifting the integer emits the highest byte first whatever the host's byte order. Read
    // without swapping on a little-endian host, 0.25 would turn into a tiny subnormal number.
    for (int i = 7; i >= 0; --i) be.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  }
  auto members = contact_members();
  // Reversing the members makes a reader that relies on position instead of name pick up the wrong
  // field.
  std::reverse(members.begin(), members.end());
  for (auto& m : members) {
    if (m.name == "state_std") m.npy = npy::encode(">f8", std::vector<std::uint64_t>{40}, be);
  }
  auto npz = parse_contact_npz(make_npz(members));
  ASSERT_TRUE(npz.has_value()) << npz.error().display();
  EXPECT_EQ(npz->state_std[0], 0.25);
  EXPECT_EQ(npz->state_std[39], 10.0);
}

// A single finite threshold among 744 is enough for threshold_ok, and none at all makes it false,
// since no taxel could then report contact. The alive count comes from the mask, so it is 743 even
// though just one threshold is finite.
TEST(Summary, ThresholdsAndAliveTaxels) {
  TempDir dir;
  auto members = contact_members();
  std::vector<float> inf(744, INFINITY);
  // Replaces by position, so z_threshold has to stay the first entry of contact_members; after a
  // reordering, another field would be overwritten and the thresholds would appear twice.
  members[0] = f32_member("z_threshold", {744}, inf);
  ASSERT_TRUE(publish_contact_model(dir.path(), contact_weights(), make_npz(members), {}).has_value());
  EXPECT_FALSE(contact_model_summary(dir.path().string()).value().threshold_ok);

  inf[700] = 3.0F;
  members[0] = f32_member("z_threshold", {744}, inf);
  ASSERT_TRUE(publish_contact_model(dir.path(), contact_weights(), make_npz(members), {}).has_value());
  const auto s = contact_model_summary(dir.path().string()).value();
  EXPECT_TRUE(s.threshold_ok);
  EXPECT_EQ(s.alive_taxels, 743U);
}

// These defaults report no contact: infinite thresholds can't be exceeded and the mask has no
// taxel in use. Spreads of 1 leave the features unscaled, and the network already has the
// 40-to-744 shape that inference needs.
TEST(Untrained, Defaults) {
  const auto model = untrained_contact_model();
  EXPECT_EQ(model.npz.z_threshold, std::vector<float>(744, INFINITY));
  EXPECT_EQ(model.npz.valid_mask, std::vector<std::uint8_t>(744, 0));
  EXPECT_EQ(model.npz.state_std, std::vector<double>(40, 1.0));
  EXPECT_EQ(model.npz.thr_scale_user, 1.0F);
  EXPECT_EQ(model.network->in_dim, 40U);
  EXPECT_EQ(model.network->out_dim, 744U);
  EXPECT_EQ(model.network->sigma_min, 0.1F);
}

// The model the loader sees after a publication that stopped: the old one, or a refusal, never a mix.
enum class Seen { Old, New, Refused, Mixed };

// Each data file carries its own mark, the scale in the npz and the fc1_b values in the weights.
// Old needs scale 1.0 with seed 7 and New needs 1.5 with seed 8; scale 1.5 with seed 7 is Mixed.
Seen what_loads(const fs::path& dir) {
  auto model = load_trained_contact_model(dir.string());
  if (!model.has_value()) return Seen::Refused;
  if (!model->has_value()) return Seen::Mixed;  // a model was there before and must not vanish silently
  // Exact comparison works because 1.0 and 1.5 are exact floats and lie inside the clamp range, so
  // the reader returns them unchanged.
  const bool old_npz = (*model)->npz.thr_scale_user == 1.0F, new_npz = (*model)->npz.thr_scale_user == 1.5F;
  const bool old_net = (*model)->network->fc1_b == random_network(7).fc1_b;
  const bool new_net = (*model)->network->fc1_b == random_network(8).fc1_b;
  if (old_npz && old_net) return Seen::Old;
  if (new_npz && new_net) return Seen::New;
  return Seen::Mixed;
}

// Writes of more than `bytes` fail with EFBIG while this lives.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // SIGXFSZ ends the process by default. It has to be ignored before the limit drops, so that an
    // oversized write returns an error the publisher can report.
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim = saved_;
    // Only the soft limit is lowered. An unprivileged process can raise that again up to the hard
    // limit, but could not undo a lowered hard limit. The setting covers the whole process, so it
    // should live no longer than the call under test.
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    // Restored after the limit, in reverse of the constructor, so no write can meet the low limit
    // with the default signal action back in place.
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit saved_{};
  void (*old_handler_)(int) = nullptr;
};

// Publication writes the sentinel, the npz, the weights and then the manifest, and each row stops
// it at one of these. If the sentinel itself fails, nothing has been touched and the old model
// still loads. From then on the sentinel stays behind and the directory is refused until a
// publication completes.
TEST(FailedPublication, LeavesTheOldModelOrARefusal) {
  const Bytes new_weights = contact_weights(8), new_npz = contact_npz(1.5F);
  const struct {
    const char* step;
    std::function<void(const fs::path&)> inject;
    std::function<void(const fs::path&)> lift;
    Seen seen;
  } cases[] = {
      {"writing the sentinel", nullptr, nullptr, Seen::Old},
      {"writing contact.npz", nullptr, nullptr, Seen::Refused},
      {"writing contact.safetensors", nullptr, nullptr, Seen::Refused},
      {"writing contact.json",
       [](const fs::path& d) {
         fs::rename(d / "contact.json", d / "saved.json");
         // With a non-empty directory under the manifest's name, a regular file can't take its
         // place, so the last step fails without any size limit.
         fs::create_directories(d / "contact.json" / "x");
       },
       [](const fs::path& d) { fs::remove_all(d / "contact.json"); }, Seen::Refused},
  };
  // Matched to the rows by index, so both arrays have to change together. Five bytes stop the
  // sentinel, 100 let it through but stop the npz, and 1'000'000 admit the npz but not the larger
  // weights. The last row needs no limit, as its obstacle is the directory.
  const rlim_t limits[] = {5, 100, 1'000'000, RLIM_INFINITY};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    TempDir dir;
    publish(dir.path(), 1.0F, 7);
    if (c.inject) c.inject(dir.path());
    Result<void> r;
    {
      // The inner scope lifts the limit before the checks and the repeated publication below,
      // while r lives outside it so that the error can still be printed.
      FileSizeLimit limit(limits[i]);
      r = publish_contact_model(dir.path(), new_weights, new_npz, {});
    }
    ASSERT_FALSE(r.has_value()) << c.step;
    // Clears the obstacle first, so the refusal seen next comes from the unfinished publication
    // and the final one can write its manifest.
    if (c.lift) c.lift(dir.path());
    EXPECT_EQ(what_loads(dir.path()), c.seen) << c.step << ": " << r.error().display();
    if (i == 2) {  // the state the description promises: sentinel, the new npz, the old weights and manifest
      EXPECT_TRUE(fs::exists(dir / "contact.json.tmp"));
      EXPECT_EQ(read_file(dir / "contact.npz"), new_npz);
      EXPECT_EQ(read_file(dir / "contact.safetensors"), contact_weights(7));
    }
    // The next complete publication makes the directory usable again.
    ASSERT_TRUE(publish_contact_model(dir.path(), new_weights, new_npz, {}).has_value()) << c.step;
    // New also shows that the leftover sentinel was removed, since its presence alone would cause
    // a refusal.
    EXPECT_EQ(what_loads(dir.path()), Seen::New) << c.step;
  }
}

// The reader loads in a loop while the writer alternates between two models. A refusal is allowed,
// because a load may fall in the middle of a publication. Counted as Mixed are an npz and weights
// from different models, and also a load that finds no model, since one has been there from the
// start.
TEST(ConcurrentPublication, ReadersNeverSeeAMix) {
  TempDir dir;
  publish(dir.path(), 1.0F, 7);
  const Bytes weights[2] = {contact_weights(7), contact_weights(8)};
  const Bytes npzs[2] = {contact_npz(1.0F), contact_npz(1.5F)};
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // Starting at 1 makes the first publication switch to model 1, so the files change from the
    // very beginning instead of being rewritten with the same bytes.
    for (int i = 1; i <= 60; ++i) {
      if (!publish_contact_model(dir.path(), weights[i % 2], npzs[i % 2], {}).has_value()) break;
    }
    // Set after the loop, so it is reached on an early break too; otherwise the reader below would
    // spin for ever.
    done = true;
  });
  int loads = 0, mixed = 0;
  while (!done) {
    const Seen seen = what_loads(dir.path());
    ++loads;
    if (seen == Seen::Mixed) ++mixed;
  }
  // Joined before the last check, so the directory no longer changes while it is read. If a
  // publication had failed and ended the loop early, that check could catch it.
  writer.join();
  EXPECT_EQ(mixed, 0) << "of " << loads << " loads";
  EXPECT_EQ(what_loads(dir.path()), Seen::Old);  // the 60th publication wrote model 0 again
}

}  // namespace
}  // namespace loader_test
}  // namespace zarn::tactile_calibrator
