// Saving a trained model: staging, backups, publication, and a saved model that reproduces the
// network it was saved from.
#include "save.hpp"

#include <gtest/gtest.h>

#include "fixtures.hpp"

namespace zarn::tactile_calibrator::detail {
namespace save_test {  // its own names in the unity unit it shares
namespace {

using namespace zarn::tactile_calibrator::testing;

CalibrationArrays fixture_arrays() {
  CalibrationArrays a;
  a.z_threshold.assign(744, 2.5F);
  a.valid_mask.assign(744, 1);
  // One masked taxel, so that the stored mask is not uniform.
  a.valid_mask[9] = 0;
  a.state_mean.assign(40, 0.5);
  a.state_std.assign(40, 0.25);
  a.bias_offset.assign(744, 0.01F);
  return a;
}

// The same seed gives the same parameters, so two saves through the helper below write equal
// weights.
MlpParams<float> fixture_weights(std::uint64_t seed = 1) {
  Rng rng(seed);
  return BaselineMlp<float>::create(40, 744, 0.1F, 0.2F, rng).params;
}

// The caller supplies the time in seconds, which makes the backup names predictable. Log lines are
// dropped unless a test passes a vector for them.
Stage<void> save(const fs::path& dir, std::uint64_t seconds, TrainConfig config = {}, std::vector<std::string>* logs = nullptr) {
  auto weights = fixture_weights();
  return save_trained_model(dir, "SN-9", fixture_arrays(), weights, config, seconds, [&](std::string line) {
    if (logs) logs->push_back(std::move(line));
  });
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(SaveTrainedModel, FreshDirectoryGetsTheThreeFilesOnly) {
  TempDir root;
  // Neither level of this path exists yet, so saving has to create both.
  const auto dir = root / "a" / "trained_model";
  std::vector<std::string> logs;
  ASSERT_TRUE(save(dir, 1000, {}, &logs).has_value());
  EXPECT_EQ(logs, std::vector<std::string>{"saving to " + dir.string()});
  // The exact list also proves that no staging file, temporary or backup is left behind by a first
  // save.
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"contact.json", "contact.npz", "contact.safetensors"}));

  // The archive: the six arrays in order, the scale a 0-d 1.0, no pair ID.
  auto reader = npz::Reader::open(read_file(dir / "contact.npz")).value();
  for (const char* name : {"z_threshold", "valid_mask", "state_mean", "state_std", "thr_scale_user", "bias_offset"}) {
    // There are two layers to the answer: the outer one says whether the archive could be read,
    // the inner one whether the member exists. A missing member is therefore an empty optional,
    // not an error.
    EXPECT_TRUE(reader.member(name)->has_value()) << name;
  }
  EXPECT_FALSE(reader.member("contact_pair_id")->has_value());
  const Bytes scale_file = reader.member("thr_scale_user")->value();
  const auto scale = npy::parse(scale_file).value();
  EXPECT_TRUE(scale.shape.empty());
  EXPECT_EQ(npy::as_f32(scale).value(), std::vector<float>{1.0F});

  const Bytes archive = read_file(dir / "contact.npz");
  const std::string text(archive.begin(), archive.end());
  std::size_t last = 0;
  for (const char* name : {"z_threshold.npy", "valid_mask.npy", "state_mean.npy", "state_std.npy", "thr_scale_user.npy", "bias_offset.npy"}) {
    // Finds the first place where the name occurs in the raw bytes, which is the entry's local
    // header; the central directory repeats the names only at the end. A local header has 30 bytes
    // before its name, so even the first position is greater than the initial 0.
    const auto at = text.find(name);
    ASSERT_NE(at, std::string::npos);
    EXPECT_GT(at, last) << name;
    last = at;
  }
  EXPECT_EQ(read_contact_info(dir).value()->provenance.device_sn, "SN-9");
}

TEST(SaveTrainedModel, BackupsTakeTheFirstFreeName) {
  TempDir dir;
  ASSERT_TRUE(save(dir.path(), 1700000000).has_value());
  // With the plain name and .1 both taken, the next free name for the archive is .2.
  write_text(dir / "contact.npz.bak.1700000001", "taken");
  write_text(dir / "contact.npz.bak.1700000001.1", "taken");
  // Read before the second save, which moves this archive out of the way and puts a new one in its
  // place.
  const Bytes active_npz = read_file(dir / "contact.npz");
  ASSERT_TRUE(save(dir.path(), 1700000001).has_value());
  EXPECT_EQ(read_file(dir / "contact.npz.bak.1700000001.2"), active_npz);
  // The suffix is chosen for each file by itself: these two names were free, so they carry no
  // counter although the archive's backup does.
  EXPECT_TRUE(fs::exists(dir / "contact.safetensors.bak.1700000001"));
  EXPECT_TRUE(fs::exists(dir / "contact.json.bak.1700000001"));
  EXPECT_EQ(read_file(dir / "contact.npz.bak.1700000001"), text_bytes("taken"));
  // Backups next to the active files must not disturb loading.
  EXPECT_TRUE(load_trained_contact_model(dir.path().string()).has_value());
}

TEST(SaveTrainedModel, CancelAtTheLastPollRemovesTheStaging) {
  TempDir dir;
  ASSERT_TRUE(save(dir.path(), 5).has_value());
  const auto before = names_in(dir.path());
  TrainConfig config;
  // Asks for cancellation whenever it is polled. A complete model is already in place, and it must
  // survive.
  config.cancel = [] { return true; };
  auto r = save(dir.path(), 6, config);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().cancelled);
  // The same names as before means no staging files and also no backups ending in 6.
  EXPECT_EQ(names_in(dir.path()), before);
}

TEST(SaveTrainedModel, FailuresNameTheirStep) {
  TempDir dir;
  // A directory in the way fails the step even for root, whom permission bits would not stop.
  fs::create_directories(dir / "contact.npz.npz.tmp");  // the archive's temporary cannot be created
  auto r = save(dir.path(), 5);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text.starts_with("create " + (dir / "contact.npz.npz.tmp").string() + ": ")) << r.error().text;
  // The failure comes during staging, so no archive may appear under the active name.
  EXPECT_FALSE(fs::exists(dir / "contact.npz"));

  TempDir other;
  // A regular file stands where a parent directory is needed, so the directory cannot be created.
  write_text(other / "file", "x");
  auto nested = save(other / "file" / "sub", 5);
  ASSERT_FALSE(nested.has_value());
  EXPECT_TRUE(nested.error().text.starts_with("create_dir_all " + (other / "file" / "sub").string() + ": "));

  TempDir staged;
  // The entry inside keeps the directory from being empty. The message below shows both halves of
  // the step: the data is written to a temporary, then renamed to the staging name.
  fs::create_directories(staged / "contact.safetensors.staging" / "x");  // the rename onto it fails
  auto renamed = save(staged.path(), 5);
  ASSERT_FALSE(renamed.has_value());
  EXPECT_TRUE(renamed.error().text.starts_with("rename " + (staged / "contact.safetensors.safetensors.tmp").string() +
                                               " \u2192 " + (staged / "contact.safetensors.staging").string() + ": "))
      << renamed.error().text;

  TempDir published;
  // Staging succeeds this time and the failure comes from the publishing step, whose own message
  // is kept behind the outer one.
  fs::create_directories(published / "contact.json.tmp" / "x");  // publication cannot place its sentinel
  auto publish = save(published.path(), 5);
  ASSERT_FALSE(publish.has_value());
  EXPECT_TRUE(publish.error().text.starts_with("write contact model to " + published.path().string() + ": model parse: contact_info: rename "))
      << publish.error().text;
}

TEST(SaveTrainedModel, SavedModelReproducesTheNetwork) {
  TempDir dir;
  auto weights = fixture_weights(4);
  ASSERT_TRUE(save_trained_model(dir.path(), "SN", fixture_arrays(), weights, {}, 1, [](std::string) {}).has_value());
  auto model = load_trained_contact_model(dir.path().string());
  // Loading can fail, or succeed without finding a model; both have to be ruled out before the
  // double dereference below.
  ASSERT_TRUE(model.has_value() && model->has_value());

  BaselineMlp<float> net;
  // Only the parameters are copied. Anything else forward reads from net keeps its default, so the
  // sigma comparison depends on those defaults matching the saved model.
  net.params = weights;
  Rng rng(9);
  RowMatrix<float> x(16, 40);
  for (Eigen::Index i = 0; i < x.size(); ++i) x.data()[i] = static_cast<float>(rng.normal());
  Workspace<float> ws;
  forward(net, x, ws, false);
  std::vector<float> h1, h2, mu, sigma, raw;
  float worst = 0.0F;
  for (Eigen::Index r = 0; r < x.rows(); ++r) {
    (*model)->network->forward_into({x.row(r).data(), 40}, h1, h2, mu, sigma, raw);
    for (Eigen::Index o = 0; o < 744; ++o) {
      // One running maximum over 16 * 744 outputs, for mu and sigma alike, leaves a single number
      // to check.
      worst = std::max({worst, std::abs(mu[static_cast<std::size_t>(o)] - ws.mu(r, o)),
                        std::abs(sigma[static_cast<std::size_t>(o)] - ws.sigma(r, o))});
    }
  }
  EXPECT_LT(worst, 1e-5F);
  // The arrays are stored in binary, so they are compared exactly, unlike the network outputs.
  EXPECT_EQ((*model)->npz.z_threshold, fixture_arrays().z_threshold);
  EXPECT_EQ((*model)->npz.state_std, fixture_arrays().state_std);
}

}  // namespace
}  // namespace save_test
}  // namespace zarn::tactile_calibrator::detail
