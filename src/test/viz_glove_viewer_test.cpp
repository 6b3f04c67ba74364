// The glove viewer's start over a memory sink (the layout with its eye, bounds and hidden point clouds, the
// activation last, the static world) and over the real data server on loopback, and its shutdown flush.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include "viz/glove/blueprint.hpp"
#include "viz/glove/viewer.hpp"
#include "viz_components.hpp"
#include "zarn/velna/layout.hpp"
#include "zarn/velna/sink.hpp"

namespace zarn::cli::viz {
namespace {

using velna::Message;
using velna::MessageKind;

// A missing component gives an empty vector, so the comparison fails with a readable message
// instead of following a null pointer.
std::vector<double> doubles(const Message& m, std::string_view name) {
  const auto* c = m.component(name);
  return c ? c->values<double>() : std::vector<double>{};
}
using test::floats;
using test::texts;

// The batcher is set never to send by itself, so what the sink holds got there through a flush.
// The result is dereferenced unchecked, as opening on a sink in memory is expected to work.
velna::RecordingStream memory_stream(const std::shared_ptr<velna::Sink>& sink) {
  return *velna::RecordingStreamBuilder("Zarn Glove SN-1").batcher(velna::BatcherConfig::never()).open(sink);
}

TEST(VizGloveViewer, TheStartSendsTheLayoutActivationLastThenTheStaticWorld) {
  auto sink = std::make_shared<velna::MemorySink>();
  auto s = memory_stream(sink);
  ASSERT_TRUE(write_glove_viewer_start(s));
  // Delivered by the start's own flush: nothing is flushed here.
  const auto all = sink->take().value();

  // The pointers refer into `all`, which is const and outlives them. If an entity is written
  // twice, the later message wins.
  std::map<std::string, const Message*> by_entity;
  // The views' paths are not known in advance, so each view is found by its class and the paths of
  // its parts are built from there.
  std::map<std::string, std::string> view_by_class;
  std::vector<const Message*> data;
  // all.size() means that no activation was found, which the ASSERT_LT below catches before the
  // index is used.
  std::size_t activation = all.size(), last_layout = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto& m = all[i];
    if (m.kind == MessageKind::Layout) {
      by_entity[m.entity_path] = &m, last_layout = i;
      if (const auto* c = m.component("ViewBlueprint.class")) view_by_class[c->texts.at(0)] = m.entity_path;
    }
    if (m.kind == MessageKind::Activate) activation = i;
    if (m.kind == MessageKind::Data) data.push_back(&m);
  }
  ASSERT_LT(activation, all.size());
  // The activation must follow the whole layout, or a viewer could switch to a layout that is
  // still incomplete.
  EXPECT_GT(activation, last_layout);
  EXPECT_TRUE(all[activation].make_active && all[activation].make_default);

  const std::string hands = view_by_class.at("3D"), matrix = view_by_class.at("2D");
  // Counts classes, not views: two views of one class would share a key here. The container's
  // contents below settle the number of views.
  EXPECT_EQ(view_by_class.size(), 2u);
  EXPECT_EQ(texts(*by_entity.at(hands), "ViewBlueprint.display_name"), (std::vector<std::string>{"Zarn Glove"}));
  EXPECT_EQ(texts(*by_entity.at(hands), "ViewBlueprint.space_origin"), (std::vector<std::string>{"world"}));
  EXPECT_EQ(texts(*by_entity.at(hands + "/ViewContents"), "ViewContents.query"), (std::vector<std::string>{"world/**"}));
  EXPECT_EQ(texts(*by_entity.at(matrix), "ViewBlueprint.display_name"), (std::vector<std::string>{"Raw 24x31"}));
  EXPECT_EQ(texts(*by_entity.at(matrix), "ViewBlueprint.space_origin"), (std::vector<std::string>{"tactile/display/raw"}));
  // $origin stands for the view's own space origin, here tactile/display/raw.
  EXPECT_EQ(texts(*by_entity.at(matrix + "/ViewContents"), "ViewContents.query"), (std::vector<std::string>{"$origin/**"}));

  const auto& viewport = *by_entity.at("viewport");
  const std::string root = texts(viewport, "ViewportBlueprint.root_container").at(0);
  // The order matters, because the column shares are matched by position: 45 for the hands and 55
  // for the matrix.
  EXPECT_EQ(texts(*by_entity.at(root), "ContainerBlueprint.contents"), (std::vector<std::string>{hands, matrix}));
  EXPECT_EQ(floats(*by_entity.at(root), "ContainerBlueprint.column_shares"), (std::vector<float>{45, 55}));
  EXPECT_EQ(by_entity.at(root)->component("ContainerBlueprint.kind")->values<std::uint8_t>(),
            (std::vector<std::uint8_t>{static_cast<std::uint8_t>(velna::ContainerKind::Horizontal)}));

  const auto& eye = *by_entity.at(hands + "/EyeControls3D");
  EXPECT_EQ(floats(eye, "EyeControls3D.position"), (std::vector<float>{-0.2836858f, 0.2934891f, 0.646536f}));
  EXPECT_EQ(floats(eye, "EyeControls3D.look_target"), (std::vector<float>{0.21f, -0.015f, 0.0f}));
  EXPECT_EQ(floats(eye, "EyeControls3D.eye_up"), (std::vector<float>{0, 0, 1}));
  const auto& bounds = *by_entity.at(matrix + "/VisualBounds2D");
  // The ranges are centred on a matrix 31 wide and 24 high, which fills 85 % of each. For x, 31 /
  // 0.85 = 36.47 around 15.5 gives -2.735 to 33.735; for y, 24 / 0.85 = 28.24 around 12 gives
  // -2.118 to 26.118.
  EXPECT_EQ(doubles(bounds, "VisualBounds2D.x_range"), (std::vector<double>{-2.735294117647058, 33.73529411764706}));
  EXPECT_EQ(doubles(bounds, "VisualBounds2D.y_range"), (std::vector<double>{-2.117647058823529, 26.11764705882353}));
  for (const char* entity : {"world/waist/l_wrist/hand/tactile", "world/waist/r_wrist/hand/tactile"}) {
    // Visibility is overridden per view, under the view's own contents path, so the entity's data
    // is left untouched.
    const auto* o = by_entity.at(hands + "/ViewContents/overrides/" + entity + "/visualizers");
    EXPECT_EQ(o->component("EntityBehavior.visible")->bools(), (std::vector<bool>{false})) << entity;
  }

  // Both messages are static, so they hold at every time on every timeline and need no repeat
  // while frames are logged.
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data[0]->entity_path, "world");
  EXPECT_TRUE(data[0]->is_static);
  EXPECT_NE(data[0]->component("ViewCoordinates.xyz"), nullptr);
  EXPECT_EQ(data[1]->entity_path, "world/waist");
  EXPECT_TRUE(data[1]->is_static);
  EXPECT_EQ(floats(*data[1], "Transform3D.translation"), (std::vector<float>{0, 0, 0.1f}));
  // The waist is only shifted, so no rotation is written at all, not even an identity.
  EXPECT_EQ(data[1]->component("Transform3D.quaternion"), nullptr);
}

TEST(VizGloveViewer, TheRealViewerStartsOnLoopbackWithTheSerialInItsNameAndFlushes) {
  for (const char* address : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(address);
    auto viewer = start_glove_viewer({"SN 12-ab", false, IpAddress::parse(address), false}, make_viz_config(), std::nullopt);
    // Fatal on purpose, since the lines below dereference the viewer.
    ASSERT_TRUE(viewer) << viewer.error().alternate();
    EXPECT_FALSE(viewer->lan);
    EXPECT_EQ(viewer->live.stream.application_id(), "Zarn Glove SN 12-ab");
    // Equal recording ids make the viewer show both streams as one recording.
    EXPECT_EQ(viewer->log.stream.recording_id(), viewer->live.stream.recording_id());
    EXPECT_EQ(viewer->url, viewer->web->url());
    // True would mean a backlog, so false says that the data went out in time. The viewer is moved
    // away here, which is why this check comes last.
    EXPECT_FALSE(flush_glove_viewer(std::move(*viewer)));
  }
}

// Only loopback counts as local. Addresses from private ranges are reported as LAN too.
TEST(VizGloveViewer, AnAddressOffLoopbackIsReportedAsLan) {
  EXPECT_FALSE(glove_viewer_lan(*IpAddress::parse("127.0.0.1")));
  EXPECT_FALSE(glove_viewer_lan(*IpAddress::parse("::1")));
  EXPECT_TRUE(glove_viewer_lan(*IpAddress::parse("192.168.1.20")));
  EXPECT_TRUE(glove_viewer_lan(*IpAddress::parse("fd00::1")));
}

// A sink that holds every batch until released, or refuses every batch.
class StuckSink final : public velna::Sink {
 public:
  explicit StuckSink(bool failing) : failing_(failing) {}
  velna::Result<void> accept(std::span<const velna::PacketPtr>) override {
    // failing_ is read without the lock because it does not change after construction.
    if (failing_) return velna::fail(velna::ErrorCode::SinkFailed, "disk full");
    std::unique_lock lock(m_);
    // The predicate covers spurious wake-ups and a release() that came before the wait.
    cv_.wait(lock, [&] { return released_; });
    return {};
  }
  void release() {
    std::lock_guard lock(m_);
    // Set under the mutex so that a waiter can't check the flag, miss the notification and then
    // sleep for good.
    released_ = true;
    cv_.notify_all();
  }

 private:
  bool failing_;
  std::mutex m_;
  std::condition_variable cv_;
  bool released_ = false;
};

TEST(VizGloveViewer, AFlushThatStallsOrFailsIsABacklog) {
  using namespace std::chrono;
  for (bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "failing" : "stalling");
    auto sink = std::make_shared<StuckSink>(failing);
    auto stream = memory_stream(sink);
    // Gives the flush something to deliver.
    ASSERT_TRUE(stream.log_static("world", velna::ViewCoordinates::right_forward_up()));
    // Built by hand without a web server or URL, so only the two streams take part in the flush.
    GloveViewer viewer{ViewerStream(stream, nullptr, ""), GloveLogState(stream, std::nullopt), std::nullopt, "", false};
    const auto t0 = steady_clock::now();
    EXPECT_TRUE(flush_glove_viewer(std::move(viewer)));
    const auto took = steady_clock::now() - t0;
    if (failing) {
      // A refusal is an answer, so the flush must not sit out its time limit. A stalled sink uses
      // the limit up, and the flush then has to return although the sink is still blocked.
      EXPECT_LT(took, 200ms);
    } else {
      EXPECT_GE(took, 240ms);
      EXPECT_LT(took, 1s);
    }
    // Frees a thread that may still be inside accept(); without it, destroying the stream could
    // block. The checks after the flush are EXPECTs, so this line is reached even when one fails.
    sink->release();
  }
}

}  // namespace
}  // namespace zarn::cli::viz
