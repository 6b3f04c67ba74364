#pragma once
// A wrist-base hand URDF as gauge's own chains (rooted at the transmitter), for holding the SDK's kinematics
// against an independent forward kinematics.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string_view>

#include "log/support.hpp"
#include "zarn/gauge/algo/kinematics/chain.hpp"
#include "zarn/gauge/api/urdf.hpp"

namespace zarn::sdk::test {

inline std::optional<gauge::UrdfHandChains> gauge_chains(std::string_view wrist_base_urdf) {
  auto tx_base = gauge::reroot_to_tx_base(wrist_base_urdf);
  EXPECT_TRUE(tx_base) << (tx_base ? "" : tx_base.error().message());
  if (!tx_base) return std::nullopt;
  sdk::log::test::TempDir dir;
  const auto file = dir.path() / "hand.urdf";
  std::ofstream(file, std::ios::binary) << *tx_base;
  auto chains = gauge::load_hand_chains(file);
  EXPECT_TRUE(chains) << (chains ? "" : chains.error().message());
  if (!chains) return std::nullopt;
  return std::move(*chains);
}

}  // namespace zarn::sdk::test
