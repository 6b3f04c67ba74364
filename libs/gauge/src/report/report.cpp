/*
 * Gathers a calibration result into a CalibrationReport, renders it as Markdown and saves it to a
 * directory. Building recomputes the cost terms from the models, poses and joint vectors;
 * rendering then works from the finished report and this file's fixed tables alone. The file name
 * is derived from the hand side and timestamp in the report. A failed pose evaluation stops the
 * build, while a failed IK check becomes text in its own section.
 */
#include "zarn/gauge/report/report.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>

#include "format.hpp"
#include "scalar_math.hpp"
#include "zarn/gauge/algo/calibration/parameters.hpp"

namespace zarn::gauge {
namespace {

using fmt::fixed;

double deg(double rad) { return rad * kRadToDeg; }
// Percentage of a whole: 3 of 12 gives 25. A zero whole gives 0 instead of a division by zero.
double share(double part, double whole) { return whole > 0 ? part / whole * 100.0 : 0.0; }  // NaN whole: 0

// The printed description of one sigma; its value comes from CostSigmas and is joined to it by
// position.
struct SigmaText {
  const char* name;
  const char* unit;
  const char* purpose;
};

// Entry i describes entry i of sigma_values, so a sigma must be added, moved or removed in both
// lists together. The unit is more than a label: "rad" makes the renderer add the value in
// degrees.
constexpr std::array<SigmaText, 19> kSigmaTexts = {{
    {"sigma_emf_pos", "mm", "EMF 线圈位置（per-pose × 5 指）"},
    {"sigma_emf_rot", "rad", "EMF 线圈旋转（per-pose × 5 指）"},
    {"sigma_coplanar", "mm", "palmFlat：tip y 离 XZ 平面"},
    {"sigma_orientation", "rad", "palmFlat：tip Z 轴指向 +Z"},
    {"sigma_contact", "mm", "pinchLoop_*：拇指 tip 到目标指 tip 距离"},
    {"sigma_theta_ref", "rad", "palmFlat：theta_ref（ref=zeros）"},
    {"sigma_tabletop_theta", "rad", "tableTop：四指 [+90°,0,0,0] 紧拉"},
    {"sigma_skeleton_ratio", "ratio", "默认 20 维 skeleton 比例正则；legacy meta ratio 开启后 30 维（全局）"},
    {"sigma_hyperext", "rad", "屈伸关节反弓容忍（每 pose）"},
    {"sigma_rx_pos", "mm", "四指 emf_rx_pos 正则（全局）"},
    {"sigma_rx_rot", "rad", "四指 emf_rx_rpy 正则（全局）"},
    {"sigma_emf_base_ratio", "mm", "EMF base→MCP/wrist XZ 比率（全局）"},
    {"sigma_emf_base_abs", "mm", "EMF base→MCP/wrist 绝对距离（全局）"},
    {"sigma_emf_base_lateral", "mm", "base.x vs 四指 MCP x 中心（全局）"},
    {"sigma_emf_base_wrist", "mm", "base→wrist XZ 绝对距离（全局）"},
    {"sigma_emf_tx_rpy", "rad", "emf_tx_rpy 整体拉向 0（全局）"},
    {"sigma_emf_tx_pos_x", "mm", "emf_tx_pos.x 紧拉到 base（全局）"},
    {"sigma_emf_tx_pitch", "rad", "emf_tx_rpy.pitch 紧拉到 base（全局）"},
    {"sigma_mcp_x_zero", "mm", "palmFlat / tableTop：四指 PIP.x 对齐 meta.x"},
}};

// Follows the order of kSigmaTexts. All entries are doubles, so a swapped pair would compile and
// print a value beside the wrong name.
std::array<double, 19> sigma_values(const CostSigmas& s) {
  return {s.sigma_emf_pos,        s.sigma_emf_rot,        s.sigma_coplanar,       s.sigma_orientation,
          s.sigma_contact,        s.sigma_theta_ref,      s.sigma_tabletop_theta, s.sigma_skeleton_ratio,
          s.sigma_hyperext,       s.sigma_rx_pos,         s.sigma_rx_rot,         s.sigma_emf_base_ratio,
          s.sigma_emf_base_abs,   s.sigma_emf_base_lateral, s.sigma_emf_base_wrist, s.sigma_emf_tx_rpy,
          s.sigma_emf_tx_pos_x,   s.sigma_emf_tx_pitch,   s.sigma_mcp_x_zero};
}

// After the label the columns are palmFlat, pinchLoop_* and tableTop, as in the table header. The
// marks are fixed text that restates the branches of pose_block, so a term moved to another pose
// has to be changed in both places. The theta_ref row differs: pose_block decides it by whether
// the pose carries a reference, not by name.
constexpr std::array<std::array<const char*, 4>, 8> kMatrixRows = {{
    {"FK pos / rot", "✅", "✅", "✅"},
    {"theta_ref penalty (ref = zeros)", "✅", "❌", "❌"},
    {"coplanar (tip y 离 XZ 面)", "✅", "❌", "❌"},
    {"orientation (tip Z 偏离)", "✅", "❌", "❌"},
    {"mcp_x_zero (PIP.x 对齐 meta.x)", "✅", "❌", "✅"},
    {"pinch_contact (tip-to-tip 距离)", "❌", "✅", "❌"},
    {"tabletop_theta ([+90°,0,0,0] 拉)", "❌", "❌", "✅"},
    {"hyperextension (反弓)", "✅", "✅", "✅"},
}};

// Printed as it stands, whichever rows global_rows produces; a term switched off by its sigma is
// still listed here.
constexpr std::array<std::array<const char*, 3>, 9> kGlobalTerms = {{
    {"emf_rx_range (四指 RX pos+rot 正则)", "sigma_rx_pos / sigma_rx_rot", "fingers[1..5].emf_rx_pos / emf_rx_rpy"},
    {"emf_base_ratio (base→MCP/wrist 比率)", "sigma_emf_base_ratio", "emf_tx + meta_pos"},
    {"emf_base_abs (base→MCP/wrist 距离)", "sigma_emf_base_abs", "emf_tx + meta_pos"},
    {"emf_base_lateral (base.x 对称)", "sigma_emf_base_lateral", "emf_tx_pos.x + 4 指 meta.x"},
    {"emf_base_wrist (base→wrist XZ 距离)", "sigma_emf_base_wrist", "emf_tx_pos"},
    {"emf_tx_rpy 拉向 0 (整体)", "sigma_emf_tx_rpy", "emf_tx_rpy.{roll,pitch,yaw}"},
    {"emf_tx_pos.x 紧拉到 base", "sigma_emf_tx_pos_x", "emf_tx_pos.x"},
    {"emf_tx_pitch 紧拉到 base", "sigma_emf_tx_pitch", "emf_tx_rpy.pitch"},
    {"skeleton_ratio (默认 20 维比例正则)", "sigma_skeleton_ratio", "全部 bones；legacy 开关开启后包含 meta_pos.x/z（5 指）"},
}};

// localtime_r fills the local struct instead of a buffer shared between threads. report_file_name
// relies on this format's space and colons.
std::string local_timestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Gives the index of the finger that meets the thumb. The thumb is finger 0, so the position in
// the list is shifted by one: pinchLoop_ring gives 3. Other pose names give no target.
std::optional<std::size_t> report_pinch_target(std::string_view name) {
  const std::array<std::string_view, 4> names = {"pinchLoop_index", "pinchLoop_middle", "pinchLoop_ring",
                                                 "pinchLoop_pinky"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (name == names[i]) return i + 1;
  }
  return std::nullopt;
}

// Works out every term first, then the total, and only then the rows, since each row shows its
// share of that total. The order of the row calls is the order in the printed table.
PoseBlock pose_block(const HandModel& model, const CalibPose& pose, std::span<const double> q,
                     const PoseEvaluation& evaluation, const CostSigmas& s, const JointLimits& limits) {
  // A weight is 1/σ²: with a sigma of 2 mm it is 0.25, so a residual of 4 mm costs 0.25 * 16 = 4.
  const double w_pos = 1.0 / sq(s.sigma_emf_pos), w_rot = 1.0 / sq(s.sigma_emf_rot), w_ref = 1.0 / sq(s.sigma_theta_ref);
  const auto ref = pose.theta_ref ? std::optional<std::span<const double>>(*pose.theta_ref) : std::nullopt;
  const PoseCost pc = pose_cost(model, pose.observations, q, ref, s);
  const double h = hyperextension_cost(q, limits, s.sigma_hyperext);
  double coplanar = 0, orientation = 0, mcp_x = 0, pinch = 0, tabletop = 0;
  // These terms depend on the exact pose name. Those that do not apply stay at 0, add nothing to
  // the total and get no row.
  if (pose.name == "palmFlat") {
    coplanar = coplanar_cost(model, q, s.sigma_coplanar);
    orientation = orientation_cost(model, q, s.sigma_orientation);
    mcp_x = mcp_x_zero_cost(model, q, s.sigma_mcp_x_zero);
  } else if (pose.name == "tableTop") {
    tabletop = tabletop_theta_cost(q, s.sigma_tabletop_theta);
    mcp_x = mcp_x_zero_cost(model, q, s.sigma_mcp_x_zero);
  } else if (const auto target = report_pinch_target(pose.name)) {
    pinch = pinch_cost(model, q, *target, s.sigma_contact);
  }
  PoseBlock b;
  b.pose = pose.name;
  // Must be set before the first call of row, which reads b.total through its reference capture;
  // with a total still at zero every share would come out as 0.
  b.total = w_pos * pc.pos_sum + w_rot * pc.rot_sum + w_ref * pc.ref_sum + h + coplanar + orientation + mcp_x + pinch +
            tabletop;
  const auto row = [&](std::string label, std::string residual, double cost) {
    b.rows.push_back({std::move(label), std::move(residual), cost, share(cost, b.total)});
  };
  const auto mm = [](double v) { return fixed(v, 2) + " mm"; };
  const auto degrees = [](double v) { return fixed(v, 2) + "°"; };
  row("FK pos (5 指 L2: √Σ‖dp‖²)", mm(std::sqrt(pc.pos_sum)), w_pos * pc.pos_sum);
  row("FK rot (5 指 L2: √Σ‖dr‖²)", degrees(deg(std::sqrt(pc.rot_sum))), w_rot * pc.rot_sum);
  // Shown whenever the pose has a reference, even at zero cost, unlike the pose-specific rows
  // below.
  if (pose.theta_ref) row("theta_ref deviation", degrees(deg(std::sqrt(pc.ref_sum))), w_ref * pc.ref_sum);
  // The cost already contains the division by σ², so multiplying by σ² recovers the squared
  // residual: a sigma of 0.1 rad and a cost of 4 give sqrt(0.04) = 0.2 rad, about 11.46°. The rows
  // below do the same.
  row("hyperextension", degrees(deg(std::sqrt(sq(s.sigma_hyperext) * h))), h);
  if (coplanar > 0) row("coplanar (palmFlat)", mm(std::sqrt(sq(s.sigma_coplanar) * coplanar)), coplanar);
  if (orientation > 0) {
    row("orientation (palmFlat)", degrees(deg(std::sqrt(sq(s.sigma_orientation) * orientation))), orientation);
  }
  if (mcp_x > 0) row("mcp_x_zero (palmFlat / tableTop)", mm(std::sqrt(sq(s.sigma_mcp_x_zero) * mcp_x)), mcp_x);
  if (pinch > 0) row("pinch_contact (pinchLoop_*)", mm(std::sqrt(sq(s.sigma_contact) * pinch)), pinch);
  if (tabletop > 0) {
    row("tabletop_theta (tableTop)", degrees(deg(std::sqrt(sq(s.sigma_tabletop_theta) * tabletop))), tabletop);
  }
  // The finger shares are relative to the FK part alone, not to the pose total. Their parts come
  // from the URDF evaluation and this whole from the HandModel, so they add up to 100% only as
  // closely as those two agree.
  const double fk_total = w_pos * pc.pos_sum + w_rot * pc.rot_sum;
  for (const FingerEvaluation& fe : evaluation.fingers) {
    FingerRow r;
    r.finger = fe.finger;
    r.position_error_mm = fe.position_error_mm;
    r.rotation_error_deg = fe.rotation_error_deg;
    r.position_cost = w_pos * sq(fe.position_error_mm);
    // The evaluation stores degrees, while the weight is per squared radian, so the error is
    // converted back first.
    r.rotation_cost = w_rot * sq(fe.rotation_error_deg * kDegToRad);
    r.share = share(r.position_cost + r.rotation_cost, fk_total);
    b.fingers.push_back(std::move(r));
  }
  return b;
}

// Terms that belong to the hand as a whole and are counted once, not per pose. model is the
// optimized hand; initial is the starting point that some terms measure the change from.
std::vector<GlobalRow> global_rows(const HandModel& model, const HandModel& initial, const CostSigmas& s) {
  std::vector<GlobalRow> rows;
  rows.push_back({"emf_rx_range", emf_rx_range_cost(model, s)});
  const std::array<double, 5> d = emf_base_distances(model);
  const std::array<double, 5> ref = {44, 43, 50, 50, 50};
  // Least-squares factor that best maps ref onto d, the dot product of ref and d over that of ref
  // with itself: 44² + 43² + 3 * 50² = 11285. The divisor must follow any change to ref. Distances
  // of exactly twice ref give a scale of 2 and a ratio term of 0, while the absolute term still
  // sums to 11285.
  const double scale = (44 * d[0] + 43 * d[1] + 50 * d[2] + 50 * d[3] + 50 * d[4]) / 11285.0;
  double ratio = 0, abs = 0;
  for (std::size_t k = 0; k < 5; ++k) {
    ratio += sq(d[k] - scale * ref[k]);
    abs += sq(d[k] - ref[k]);
  }
  rows.push_back({"emf_base_ratio", ratio / sq(s.sigma_emf_base_ratio)});
  rows.push_back({"emf_base_abs", abs / sq(s.sigma_emf_base_abs)});
  const Vec3 b = pose_inverse(model.emf_tx_pos, model.emf_tx_rpy).pos;
  double meta_x = 0;
  for (const FingerModel& f : model.fingers) meta_x += f.meta_pos.x();
  rows.push_back({"emf_base_lateral", sq(b.x() - 0.25 * meta_x) / sq(s.sigma_emf_base_lateral)});
  // Compares the length in the XZ plane with 50 mm: x = 30 and z = 40 cost nothing.
  rows.push_back({"emf_base_wrist_abs", sq(std::sqrt(sq(b.x()) + sq(b.z())) - 50.0) / sq(s.sigma_emf_base_wrist)});
  rows.push_back({"emf_tx_rpy → 0 (整体)", model.emf_tx_rpy.squaredNorm() / sq(s.sigma_emf_tx_rpy)});
  // A sigma that is infinite, NaN, zero or negative switches the term off: the row is left out,
  // not reported as zero. The pitch term below follows the same rule.
  if (std::isfinite(s.sigma_emf_tx_pos_x) && s.sigma_emf_tx_pos_x > 0) {
    rows.push_back({"emf_tx_pos.x → base", sq(model.emf_tx_pos.x() - initial.emf_tx_pos.x()) / sq(s.sigma_emf_tx_pos_x)});
  }
  if (std::isfinite(s.sigma_emf_tx_pitch) && s.sigma_emf_tx_pitch > 0) {
    rows.push_back({"emf_tx_pitch → base", sq(model.emf_tx_rpy.y() - initial.emf_tx_rpy.y()) / sq(s.sigma_emf_tx_pitch)});
  }
  rows.push_back({"skeleton_ratio", skeleton_ratio_cost(model, initial, s.enable_legacy_skeleton_meta_ratio,
                                                        s.sigma_skeleton_ratio)});
  return rows;
}

}  // namespace

// An unset variable and an empty one both mean that no directory is given.
std::optional<std::filesystem::path> report_directory() {
  const char* dir = std::getenv("GAUGE_REPORT_DIR");
  if (dir == nullptr || *dir == '\0') return std::nullopt;
  return std::filesystem::path(dir);
}

// urdf is the text that decides the hand side and feeds the IK check, while tx_urdf_path names the
// file the poses are evaluated against. joint_vectors is matched to poses by index and needs at
// least one entry per pose.
std::expected<CalibrationReport, Error> build_calibration_report(
    const HandModel& initial, const HandModel& optimized, std::span<const CalibPose> poses,
    std::span<const std::vector<double>> joint_vectors, const CostSigmas& sigmas, const JointLimits& limits,
    std::string_view urdf, const std::filesystem::path& tx_urdf_path) {
  CalibrationReport r;
  r.hand_side = urdf.find("<robot name=\"left_hand\">") != std::string_view::npos ? "left" : "right";
  r.timestamp = local_timestamp();
  // Comes before the pose loop, which indexes both the evaluations and joint_vectors;
  // evaluate_poses checks that there are enough joint vectors.
  auto evaluations = evaluate_poses(tx_urdf_path, poses, joint_vectors, optimized, sigmas, limits);
  if (!evaluations) return std::unexpected(evaluations.error());
  const auto values = sigma_values(sigmas);
  for (std::size_t i = 0; i < kSigmaTexts.size(); ++i) {
    r.sigmas.push_back({kSigmaTexts[i].name, kSigmaTexts[i].unit, kSigmaTexts[i].purpose, values[i]});
  }
  r.legacy_meta_ratio = sigmas.enable_legacy_skeleton_meta_ratio;
  for (std::size_t i = 0; i < poses.size(); ++i) {
    r.poses.push_back(pose_block(optimized, poses[i], joint_vectors[i], (*evaluations)[i], sigmas, limits));
    r.grand_total += r.poses.back().total;
  }
  r.globals = global_rows(optimized, initial, sigmas);
  // Pose totals and global rows both enter the grand total, so it covers every line of the summary
  // table and their shares add up to 100% before rounding.
  for (const GlobalRow& g : r.globals) r.grand_total += g.value;
  // Kept whether it holds results or an error text; render_ik_section tells the two apart.
  r.ik = ik_cross_check(urdf, optimized, poses, sigmas, limits);
  // Both vectors share the order that param_name and param_unit are indexed by, so one index picks
  // matching name, unit and values.
  const auto before = initial.to_vec(), after = optimized.to_vec();
  for (std::size_t i = 0; i < NUM_PARAMS; ++i) {
    r.model_rows.push_back({param_name(i), std::string(param_unit(i)), before[i], after[i]});
  }
  return r;
}

// The check holds either an error text or the pose blocks. An error is printed under the section
// heading, so the report keeps its shape.
std::string render_ik_section(const IkCheck& check) {
  std::string t = "## Section 3: IK Report (用 IkApiSolver 跑各标定 pose)\n\n";
  if (const auto* error = std::get_if<std::string>(&check)) {
    t += "> **错误**：IK 子流程失败 —— " + *error + "\n\n";
    return t;
  }
  for (const IkPoseBlock& b : std::get<std::vector<IkPoseBlock>>(check)) {
    t += "### Pose: `" + b.pose + "`\n\n";
    t += "| Finger | confidence [0,1] | IK pos_err mm | IK rot_err deg | hyperext | theta (deg) |\n";
    t += "|--------|-----------------|--------------|---------------|----------|-------------|\n";
    for (const IkFingerLine& l : b.fingers) {
      std::string theta;
      // The comma goes in front of every angle but the first, so the list has no trailing
      // separator.
      for (double a : l.theta_deg) theta += (theta.empty() ? "" : ", ") + fmt::fixed_signed(a, 1);
      t += "| " + l.finger + " | " + fixed(l.confidence, 3) + " | " + fixed(l.position_error_mm, 2) + " | " +
           fixed(l.rotation_error_deg, 2) + " | " + (l.hyperextended ? "yes" : "—") + " | [" + theta + "] |\n";
    }
    t += "\n**汇总**：avg_conf = " + fixed(b.mean_confidence, 3) + "，min_conf = " + fixed(b.min_confidence, 3) + "（`" +
         b.min_finger + "`），avg_pos = " + fixed(b.mean_position_error_mm, 2) + " mm，avg_rot = " +
         fixed(b.mean_rotation_error_deg, 2) + "°\n\n";
  }
  return t;
}

// Only builds the string and touches no file. Labels and names go into table cells as they stand,
// so they must not contain a | character, which would split the cell.
std::string render_calibration_report(const CalibrationReport& r) {
  std::string t;
  t += "# 基础矫正报告\n\n";
  t += "| 字段 | 值 |\n|------|------|\n";
  t += "| Hand | `" + r.hand_side + "` |\n";
  t += "| Timestamp | " + r.timestamp + " |\n\n";

  t += "## Section 1: Weights & 适用关系\n\n";
  t += "### σ 值表（" + std::to_string(r.sigmas.size()) + " 项）\n\n";
  t += "| 字段名 | 单位 | σ 值 | 1/σ² | 用途 |\n|--------|------|------|------|------|\n";
  for (const SigmaRow& s : r.sigmas) {
    // Angles are shown in both units: 0.1 rad reads as 0.1000 with 5.7° in brackets.
    const std::string sigma = s.unit == "rad" ? fixed(s.sigma, 4) + " (" + fixed(deg(s.sigma), 1) + "°)" : fixed(s.sigma, 4);
    t += "| `" + s.name + "` | " + s.unit + " | " + sigma + " | " + fixed(1.0 / (s.sigma * s.sigma), 4) + " | " +
         s.purpose + " |\n";
  }
  t += "\n### Cost 配置开关\n\n";
  t += "| 字段名 | 当前值 | 含义 |\n|--------|--------|------|\n";
  t += std::string("| `enable_legacy_skeleton_meta_ratio` | `") + (r.legacy_meta_ratio ? "true" : "false") +
       "` | 是否恢复旧的 meta_pos.x/z ÷ finger_length 比例项；默认关闭时 skeleton_ratio 为 20 维 |\n";
  t += "\n### Pose × Cost 适用关系矩阵\n\n";
  t += "| Cost 项 | palmFlat | pinchLoop_* | tableTop |\n|---------|:--------:|:-----------:|:--------:|\n";
  for (const auto& m : kMatrixRows) t += std::string("| ") + m[0] + " | " + m[1] + " | " + m[2] + " | " + m[3] + " |\n";
  t += "\n### 全局 cost 项（与 pose 无关）\n\n";
  t += "| Cost 名 | σ 字段 | 涉及参数 |\n|---------|--------|----------|\n";
  for (const auto& g : kGlobalTerms) t += std::string("| ") + g[0] + " | `" + g[1] + "` | " + g[2] + " |\n";
  t += "\n";

  t += "## Section 2: Per-Pose Residual & Weighted Cost\n\n";
  t += "> 公式：加权 cost = (原始 residual)² / σ²；占比 = 该项加权 cost / 该 pose 总加权 cost。\n\n";
  for (const PoseBlock& b : r.poses) {
    t += "### Pose: `" + b.pose + "`\n\n";
    t += "**表 A：各 cost 项**\n\n";
    t += "| Cost 项 | 原始 residual | 加权 cost | 占比 |\n|---------|--------------|----------|------|\n";
    for (const CostRow& c : b.rows) {
      t += "| " + c.label + " | " + c.residual + " | " + fixed(c.cost, 4) + " | " + fixed(c.share, 1) + "% |\n";
    }
    // The 100.0% is fixed text; the row shares above are rounded one by one and may add up to
    // slightly more or less.
    t += "| **该 pose 合计** | — | **" + fixed(b.total, 4) + "** | **100.0%** |\n\n";
    t += "**表 B：FK pos / rot 按手指展开**\n\n";
    t += "| Finger | pos_err mm | rot_err deg | 该指加权 cost (pos / rot / sum) | 占该 pose FK 加权 cost % |\n";
    t += "|--------|-----------|-------------|--------------------------------|------------------------|\n";
    for (const FingerRow& f : b.fingers) {
      t += "| " + f.finger + " | " + fixed(f.position_error_mm, 2) + " | " + fixed(f.rotation_error_deg, 2) + " | " +
           fixed(f.position_cost, 4) + " / " + fixed(f.rotation_cost, 4) + " / " +
           fixed(f.position_cost + f.rotation_cost, 4) + " | " + fixed(f.share, 1) + "% |\n";
    }
    t += "\n";
  }
  t += "### 全局汇总\n\n";
  t += "| 项 | 加权 cost | 占总 cost % |\n|----|----------|------------|\n";
  for (const PoseBlock& b : r.poses) {
    // Here the share is of the grand total over poses and global terms, unlike the per-pose tables
    // above.
    t += "| pose: `" + b.pose + "` | " + fixed(b.total, 4) + " | " + fixed(share(b.total, r.grand_total), 1) + "% |\n";
  }
  for (const GlobalRow& g : r.globals) {
    t += "| global: " + g.name + " | " + fixed(g.value, 4) + " | " + fixed(share(g.value, r.grand_total), 1) + "% |\n";
  }
  t += "| **总和** | **" + fixed(r.grand_total, 4) + "** | **100.0%** |\n\n";

  t += render_ik_section(r.ik);

  t += "## Section 4: HandModel 决策变量优化前后对比 (61 维)\n\n";
  t += "> 顺序对齐 `HandModel::to_vec()` 内存布局：emf_tx (6) + 5 finger × 11。\n";
  t += "> 单位：mm 用于位置 / 骨长，rad 用于旋转。`Δ = opt - init`。\n\n";
  t += "| 字段名 | 单位 | init | opt | Δ |\n|--------|------|------|-----|---|\n";
  for (const HandModelRow& m : r.model_rows) {
    // The difference is taken before rounding, so it can disagree with the printed columns in the
    // last digit: 1.00004 and 1.00006 print as 1.0000 and 1.0001, with a difference of 0.0000.
    t += "| `" + m.name + "` | " + m.unit + " | " + fixed(m.initial, 4) + " | " + fixed(m.optimized, 4) + " | " +
         fmt::fixed_signed(m.optimized - m.initial, 4) + " |\n";
  }
  t += "\n";
  return t;
}

// Turns the timestamp into a file name part: the space becomes a dash and colons are dropped, so a
// time of 09:05:30 ends the name as -090530. Names have a resolution of one second;
// write_calibration_report resolves clashes.
std::string report_file_name(const CalibrationReport& report) {
  std::string stamp;
  for (char c : report.timestamp) {
    if (c == ' ') stamp += '-';
    else if (c != ':') stamp += c;
  }
  return report.hand_side + "_" + stamp;
}

std::expected<std::filesystem::path, Error> write_calibration_report(const CalibrationReport& report,
                                                                     const std::filesystem::path& directory) {
  const std::string text = render_calibration_report(report);
  std::error_code ec;
  // A directory that already exists is not an error.
  std::filesystem::create_directories(directory, ec);
  if (ec) return std::unexpected(Error("failed to create report directory " + directory.string() + ": " + ec.message()));

  // Written whole under a temporary name, then linked to the first free report name: a reader
  // never sees half a report, and a second report in the same second never replaces the first.
  const std::string stem = report_file_name(report);
  // Lies in the target directory because a hard link cannot cross file systems. The leading dot
  // keeps it out of plain listings.
  std::string tmp = (directory / ("." + stem + ".XXXXXX.tmp")).string();
  // Replaces the six X characters in place, so tmp then holds the real name; 4 is the length of
  // ".tmp" after them. The file is created with mode 0600, and the final report keeps that mode
  // because both names refer to the same file.
  const int fd = ::mkstemps(tmp.data(), 4);
  if (fd < 0) return std::unexpected(Error("failed to create " + tmp + ": " + std::strerror(errno)));
  // Removes the temporary name on every return from here on, success included; a linked report
  // survives under its own name. It holds a reference, so tmp must be declared before it and stay
  // unchanged.
  struct Unlink {
    const std::string& path;
    ~Unlink() { ::unlink(path.c_str()); }
  } cleanup{tmp};
  std::size_t done = 0;
  while (done < text.size()) {
    // One call may take only part of the text, so the loop continues from done. An interrupted
    // call is simply repeated.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved before close, which may overwrite errno. A return of 0 sets no errno, so EIO stands
      // in for it.
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      return std::unexpected(Error("failed to write " + tmp + ": " + std::strerror(err)));
    }
    done += static_cast<std::size_t>(n);
  }
  // Flushed before any link is made, so the final name does not appear ahead of contents that
  // could still fail to reach the disk.
  const bool synced = ::fsync(fd) == 0;
  const int sync_errno = errno;
  // close comes first in the condition so that the descriptor is released even when the sync
  // failed. The sync error was saved because close may change errno, and it is the one reported if
  // both fail.
  if (::close(fd) != 0 || !synced) {
    return std::unexpected(Error("failed to write " + tmp + ": " + std::strerror(synced ? errno : sync_errno)));
  }
  // Tries the plain name, then _1, _2 and so on up to _9999.
  for (int suffix = 0; suffix < 10000; ++suffix) {
    const std::filesystem::path target =
        directory / (stem + (suffix == 0 ? std::string() : "_" + std::to_string(suffix)) + ".md");
    // link fails with EEXIST on a taken name, where rename would replace the file. Testing and
    // claiming the name are one step, so two processes cannot both win it.
    if (::link(tmp.c_str(), target.c_str()) == 0) {
      std::cerr << "[gauge] basic report written: " << target.string() << "\n";
      return target;
    }
    // Only a taken name is worth another try; any other error is returned at once with the name
    // that failed.
    if (errno != EEXIST) {
      return std::unexpected(Error("failed to write " + target.string() + ": " + std::strerror(errno)));
    }
  }
  return std::unexpected(Error("no free report name for " + stem));
}

}  // namespace zarn::gauge
