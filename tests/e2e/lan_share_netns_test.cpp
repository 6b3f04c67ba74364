// Sharing beyond one host: run by tests/netns/with-devices.sh (see CMakeLists.txt) with one device command,
// tests/netns/lan-holder.sh, in whose namespace a zarn holds a simulated hand "ZH2K0061" (on that namespace's
// loopback only) and shares it as the configuration file ZARN_LAN_CONFIG says. The zarn runs here, in another
// namespace with a runtime directory of its own, reach it only over the veth pair. Skipped anywhere else.
#include <gtest/gtest.h>

#include <zarn/nlohmann_json.hpp>
#include <sstream>

#include "zarn/client/zenoh/session.hpp"
#include "zarn_process.hpp"

namespace zarn::e2e {
namespace lan_share_netns_test {  // its own names in the unity unit it shares
namespace {

using Json = nlohmann::ordered_json;
namespace zn = client::zenoh;

constexpr std::string_view kSn = "ZH2K0061";

class LanShareNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    std::istringstream in(std::getenv("ZARN_NETNS_DEVICE_IPS") != nullptr ? std::getenv("ZARN_NETNS_DEVICE_IPS") : "");
    std::vector<std::string> ips;
    for (std::string w; in >> w;) ips.push_back(w);
    if (ips.size() != 1 || std::getenv("ZARN_LAN_CONFIG") == nullptr) GTEST_SKIP() << "run by tests/netns/with-devices.sh";
    config_ = std::getenv("ZARN_LAN_CONFIG");
    home_.set_env("ZARN_NO_UPDATE_CHECK", "1");
    home_.set_env("NO_COLOR", "1");
  }

  static std::vector<Json> rows_of(const Json& doc) {
    std::vector<Json> rows;
    for (const auto& r : doc["devices"]) {
      if (r["sn"] == kSn) rows.push_back(r);
    }
    return rows;
  }

  std::string config_;
  ZarnHome home_;
};

TEST_F(LanShareNetns, AZarnInAnotherNamespaceFindsTheSharedDeviceByScoutingAndReadsIt) {
  // The holder's token, seen from here by a session on the same file: scouting, then a TCP link.
  auto file = zn::read_user_config(config_);
  ASSERT_TRUE(file) << file.error().to_string();
  zn::Config c;
  c.apply_user(*file);
  auto session = zn::Session::open(c);
  ASSERT_TRUE(session) << session.error().to_string();
  auto replies = session->liveliness_get("zarn/" + std::string(kSn) + "/@alive");
  ASSERT_TRUE(replies);
  EXPECT_TRUE(replies->blocking_recv().has_value()) << "the holder's token is found beyond this namespace";
  EXPECT_FALSE(session->peers().empty());
  session->close();

  // Without the file nothing leaves loopback, and this namespace's runtime directory is its own.
  const Outcome plain = home_.run({"--json", "devices"});
  ASSERT_EQ(plain.code, 0) << plain.err;
  const Json plain_doc = Json::parse(plain.out);
  EXPECT_TRUE(rows_of(plain_doc).empty()) << plain.out;
  auto plain_sharing = plain_doc["sharing"];
  ASSERT_EQ(plain_sharing["listen"].size(), 1u) << plain.out;
  EXPECT_TRUE(plain_sharing["listen"][0].get<std::string>().starts_with("tcp/127.0.0.1:")) << plain.out;
  plain_sharing.erase("listen");  // the port the scan's session was given
  EXPECT_EQ(plain_sharing, Json::parse(R"({"scope": "loopback", "config_file": null,
      "listen_asked": ["tcp/127.0.0.1:0"], "connect": [], "multicast_scouting": false})"));

  home_.set_env("ZARN_ZENOH_CONFIG", config_);
  const Outcome listed = home_.run({"--json", "devices"});
  ASSERT_EQ(listed.code, 0) << listed.err;
  const Json doc = Json::parse(listed.out);
  const auto rows = rows_of(doc);
  ASSERT_EQ(rows.size(), 1u) << listed.out;
  EXPECT_EQ(rows[0]["transport"], "Zenoh") << listed.out;
  EXPECT_EQ(doc["sharing"]["scope"], "network");
  EXPECT_EQ(doc["sharing"]["config_file"], config_);
  EXPECT_EQ(doc["sharing"]["multicast_scouting"], true);

  const Outcome got = home_.run({"--json", "get", "sim/counter", "--sn", std::string(kSn)});
  ASSERT_EQ(got.code, 0) << got.err;
  EXPECT_NE(got.out.find("\"value\""), std::string::npos) << got.out;
}

}  // namespace
}  // namespace lan_share_netns_test
}  // namespace zarn::e2e
