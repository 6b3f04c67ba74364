// g++ 12 takes Asio's coroutine frame allocator for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "viz/model_loading/load.hpp"

#include <limits>

#include "viz/model/stl.hpp"
#include "zarn/core/utf8.hpp"
#include "zarn/runtime/mpsc.hpp"
#include "zarn/runtime/runtime.hpp"
#include "zarn/runtime/task_set.hpp"

namespace zarn::cli::viz {
namespace {

constexpr std::size_t max_mesh_fetches = 8;

// Clamps at the largest value, so that a huge sum cannot wrap round to a small total and pass a
// budget check. The test subtracts from the maximum because a + b could itself overflow.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::string join(const std::vector<std::string>& texts, std::string_view separator) {
  std::string out;
  for (const auto& t : texts) out += (out.empty() ? "" : std::string(separator)) + t;
  return out;
}

// The view borrows the vector's bytes and is valid only while they stay in place.
std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Asks one source for its descriptor. The reference parameters are used across a suspension, so
// the caller has to await this while their objects live, as load_viz_model does with its own
// frame's variables.
asio::awaitable<std::expected<ModelAssetDescriptor, Error>> resolve(ModelAssetService& service, ModelSource source,
                                                                    const std::string& serial,
                                                                    std::uint8_t device_type,
                                                                    std::optional<HandSide> side) {
  // The Default and Embedded cases below dereference side without a test and depend on this check.
  if (needs_known_side(source) && !side) {
    co_return fail("cannot select a " + std::string(display_name(source)) + " model without known handedness");
  }
  switch (source) {
    case ModelSource::Selected: co_return co_await service.selected(serial, device_type, side);
    case ModelSource::Default: co_return co_await service.default_model(serial, device_type, *side);
    case ModelSource::Embedded: co_return co_await service.fallback(device_type, *side);
  }
  co_return fail("unknown model source");
}

// Fetches a descriptor's files, checks their total and runs the parser for the requested kind. Any
// failure is returned to load_viz_model, which decides whether another source is tried.
asio::awaitable<std::expected<LoadedVizModel, Error>> load_descriptor(std::shared_ptr<ModelAssetService> service,
                                                                      ModelAssetDescriptor descriptor,
                                                                      std::optional<HandSide> caller_side,
                                                                      VizModelKind kind, const VizConfig& config) {
  const std::uint64_t budget = model_asset_budget(config);
  auto assets = co_await fetch_model_assets(std::move(service), descriptor, budget);
  if (!assets) co_return std::unexpected(std::move(assets).error());
  // The running total in fetch_model_assets counts every accepted fetch, while this one counts the
  // files held in the map, so a path listed twice counts once here.
  if (auto ok = check_model_total_bytes(*assets, budget); !ok) co_return std::unexpected(std::move(ok).error());
  LoadedVizModel out;
  if (kind == VizModelKind::Hand) {
    // The caller's side names the joints (a ZH2 hand always knows it); "r" names them otherwise.
    auto hand = parse_hand_model(*assets, caller_side.value_or(HandSide::Right), config);
    if (!hand) co_return std::unexpected(std::move(hand).error());
    out.model = std::move(*hand);
  } else {
    auto glove = parse_glove_model(*assets);
    if (!glove) co_return std::unexpected(std::move(glove).error());
    out.model = std::move(*glove);
  }
  co_return out;
}

// One finished mesh fetch, or the reason its task did not finish.
using MeshResult = std::expected<FetchedModelFile, Error>;

// Joins one fetch and passes its outcome to the shared channel, which lets fetch_model_assets wait
// for whichever mesh finishes first. Both branches send exactly one message, and the loop there
// counts on one message for each fetch it started. A task that did not finish is sent as an error
// for the same reason.
asio::awaitable<void> forward(rt::JoinHandle<MeshResult> task, rt::mpsc::Sender<MeshResult> done) {
  auto joined = co_await task.join();
  if (!joined) {
    (void)done.try_send(std::unexpected(Error(joined.error().to_string()).context("model mesh loading task failed")));
  } else {
    (void)done.try_send(std::move(*joined));
  }
}

}  // namespace

std::string_view display_name(ModelSource source) {
  switch (source) {
    case ModelSource::Selected: return "Selected";
    case ModelSource::Default: return "Default";
    case ModelSource::Embedded: return "Embedded";
  }
  return "Unknown";
}

bool needs_known_side(ModelSource source) { return source != ModelSource::Selected; }

ModelFileRequest model_file_request(const ModelAssetDescriptor& descriptor, std::string path) {
  // Worked out before path is moved into the request.
  const bool mesh = path != descriptor.urdf_path;
  return {.path = std::move(path), .embedded = descriptor.embedded, .source_commit = descriptor.source_commit,
          .mesh = mesh};
}

// Tries the sources in turn until one both resolves and loads. Each failed attempt leaves one text
// under its source's name, and these are returned, joined by "; ", only when no source succeeds.
asio::awaitable<std::expected<LoadedVizModel, Error>> load_viz_model(std::shared_ptr<ModelAssetService> service,
                                                                     std::string serial, std::uint8_t device_type,
                                                                     std::optional<HandSide> side,
                                                                     VizModelKind kind, VizConfig config) {
  // side may be filled in from a descriptor below, but the parser is to get only what the caller
  // knew, so that value is kept apart.
  const std::optional<HandSide> caller_side = side;
  std::vector<std::string> failures;
  bool default_covered = false;
  bool standard = false;
  for (const ModelSource source : {ModelSource::Selected, ModelSource::Default, ModelSource::Embedded}) {
    if (source == ModelSource::Default && default_covered) continue;
    const std::string name(display_name(source));
    auto descriptor = co_await resolve(*service, source, serial, device_type, side);
    if (!descriptor) {
      failures.push_back(name + ": " + descriptor.error().alternate());
      continue;
    }
    // A side learned from one source serves the later ones. If the caller gave none and Selected
    // resolves to a left hand whose files then fail, Default is asked for the left model instead
    // of being refused for an unknown side.
    if (!side) side = descriptor->side;
    // The marks are read here because the descriptor is moved away in the call below.
    // default_covered stays set once it is true; standard follows the latest descriptor.
    default_covered = default_covered || descriptor->default_model;
    standard = descriptor->standard;
    auto loaded = co_await load_descriptor(service, std::move(*descriptor), caller_side, kind, config);
    if (loaded) {
      loaded->standard = standard;
      loaded->side = side;
      co_return std::move(*loaded);
    }
    failures.push_back(name + ": " + loaded.error().alternate());
    if (standard) break;  // a failed standard model is never followed by another source
  }
  co_return std::unexpected(Error("no model assets are available for this device: " + join(failures, "; "))
                                .context("failed to load model assets for SN " + serial));
}

// Fetches the URDF alone first, then the meshes through a bounded set of concurrent tasks. Meshes
// arrive in any order and are stored by path.
asio::awaitable<std::expected<FetchedModelAssets, Error>> fetch_model_assets(std::shared_ptr<ModelAssetService> service,
                                                                             ModelAssetDescriptor descriptor,
                                                                             std::uint64_t budget) {
  auto urdf = co_await fetch_model_file(service, model_file_request(descriptor, descriptor.urdf_path));
  if (!urdf) co_return std::unexpected(std::move(urdf).error());
  FetchedModelAssets out;
  out.model_id = descriptor.model_id;
  out.total_bytes = urdf->second->size();
  // Checked before any mesh is started, so a URDF that already uses up the budget costs no further
  // fetches.
  if (auto ok = check_model_asset_bytes(out.total_bytes, budget); !ok) co_return std::unexpected(std::move(ok).error());
  const std::string_view text = as_text(*urdf->second);
  // This also covers embedded files, which fetch_model_file returns without validating them.
  if (!core::is_utf8(text)) co_return fail("resolved URDF is not UTF-8");
  out.urdf.assign(text);
  // Only this member is moved out; the paths and the commit are still needed for the mesh requests
  // below.
  out.mesh_refs = std::move(descriptor.mesh_refs);

  // The tasks go with this frame: abandoning the load aborts every fetch still waiting.
  rt::TaskSet tasks;
  auto [done_tx, done_rx] = rt::mpsc::unbounded_channel<MeshResult>();
  std::optional<Error> first_error;
  std::size_t next = 0;
  std::size_t running = 0;
  // Each round tops up the running fetches and then waits for one result. With ten meshes, eight
  // start at once and the ninth starts after the first result has been handled. Once an error is
  // recorded nothing new starts, and the loop only collects what is still running.
  for (;;) {
    while (!first_error && running < max_mesh_fetches && next < descriptor.mesh_paths.size()) {
      auto fetch = tasks.spawn(fetch_model_file(service, model_file_request(descriptor, descriptor.mesh_paths[next++])));
      tasks.spawn(forward(std::move(fetch), done_tx));
      ++running;
    }
    if (running == 0) break;
    std::optional<MeshResult> finished = co_await done_rx.recv();
    // Counted down before the result is examined, so that failed and discarded results also bring
    // the loop to its end at zero.
    --running;
    if (!finished || first_error) continue;  // later results are discarded once an error is recorded
    if (!*finished) {
      first_error = std::move(*finished).error();
      continue;
    }
    out.total_bytes = saturating_add(out.total_bytes, (*finished)->second->size());
    if (auto ok = check_model_asset_bytes(out.total_bytes, budget); !ok) {
      first_error = std::move(ok).error();
      continue;
    }
    // If a path is listed twice, the fetch that finishes last stays in the map, though both sizes
    // went into the running total.
    out.meshes.insert_or_assign(std::move((*finished)->first), std::move((*finished)->second));
  }
  if (first_error) co_return std::unexpected(std::move(*first_error));
  co_return out;
}

// Gets one file, either from the built-in set or by a download on the blocking pool. Both ways end
// in a copy held by a shared pointer to const bytes, so the result does not depend on the source
// buffer.
asio::awaitable<std::expected<FetchedModelFile, Error>> fetch_model_file(std::shared_ptr<ModelAssetService> service,
                                                                         ModelFileRequest request) {
  if (request.embedded) {
    const auto bytes = service->builtin(request.path);
    if (!bytes) co_return fail("SDK fallback asset is missing " + request.path);
    co_return FetchedModelFile{request.path, std::make_shared<const std::vector<std::uint8_t>>(bytes->begin(), bytes->end())};
  }
  if (!request.source_commit) co_return fail("online model asset " + request.path + " has no source commit");
  // The job owns copies of the strings and a share of the service, since it can outlive this
  // coroutine's frame.
  auto job = rt::spawn_blocking([service, commit = *request.source_commit, path = request.path, mesh = request.mesh] {
    return service->download(commit, path, mesh);
  });
  auto joined = co_await job.join();
  // There are two layers of failure: the outer one means the task did not finish, the inner one is
  // the download's own error.
  if (!joined) co_return std::unexpected(Error(joined.error().to_string()).context("model asset download task failed"));
  if (!*joined) co_return std::unexpected(std::move(*joined).error());
  const std::string& bytes = **joined;
  co_return FetchedModelFile{request.path, std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end())};
}

std::expected<void, Error> check_model_asset_bytes(std::uint64_t total, std::uint64_t budget) {
  if (total < budget) return {};
  return fail("model assets need " + std::to_string(total) + " bytes, exceeding the " + std::to_string(budget) +
              "-byte visualization history budget");
}

std::expected<void, Error> check_model_total_bytes(const FetchedModelAssets& assets, std::uint64_t budget) {
  std::uint64_t total = assets.urdf.size();
  // A null entry counts as zero bytes.
  for (const auto& [path, bytes] : assets.meshes) total = saturating_add(total, bytes ? bytes->size() : 0);
  if (total < budget) return {};
  return fail("model " + assets.model_id + " needs " + std::to_string(total) + " asset bytes, exceeding the " +
              std::to_string(budget) + "-byte visualization history budget");
}

std::expected<void, Error> validate_model_file(bool mesh, std::string_view bytes, std::string_view name) {
  if (mesh) {
    const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    // Only the verdict matters here; the box is computed and dropped.
    if (auto ok = check_stl_mesh(name, data); !ok) return std::unexpected(std::move(ok).error());
    return {};
  }
  if (!core::is_utf8(bytes)) {
    // Finds the offset for the message by stepping over whole sequences until one has length 0.
    // For "ab" followed by the byte FF it reports byte 2.
    std::size_t at = 0;
    while (at < bytes.size()) {
      const std::size_t n = core::utf8_sequence_length(bytes.substr(at));
      if (n == 0) break;
      at += n;
    }
    return std::unexpected(Error("malformed UTF-8 at byte " + std::to_string(at)).context("model URDF is not UTF-8"));
  }
  // The parsed tree is discarded; parsing serves only as the check.
  if (auto tree = read_model_urdf(bytes); !tree) {
    return std::unexpected(std::move(tree).error().context("invalid model URDF " + std::string(name)));
  }
  return {};
}

}  // namespace zarn::cli::viz
