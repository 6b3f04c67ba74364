/*
 * Renders a tactile calibration as a heading, a one-row summary table and a table of frames per
 * pose. Optional results add summary columns only when they are present.
 */
#include "report/tactile.hpp"

#include "console/style.hpp"
#include "format/format.hpp"
#include "report/text.hpp"

namespace zarn::cli::report {

std::string human_text(const CalibrationReport& r) {
  using console::cell;
  console::Table summary = console::new_table();
  // Header and row are built side by side and must keep the same order and length, so an optional
  // column is pushed to both in the same branch.
  std::vector<console::Cell> header{cell("Poses"),        cell("Epochs"), cell("Best Val Loss"),
                                    cell("Alive Taxels"), cell("Dead %"), cell("Installed")};
  std::vector<console::Cell> row{cell(std::to_string(r.poses_collected)), cell(std::to_string(r.epochs)),
                                 cell(format::fixed(r.best_val_loss, 4)), cell(std::to_string(r.alive_taxels)),
                                 cell(format::fixed(r.dead_pct, 1) + "%"), cell(r.installed ? "true" : "false")};
  if (r.verified_alive_taxels) {
    header.push_back(cell("Verified Alive"));
    row.push_back(cell(std::to_string(*r.verified_alive_taxels)));
  }
  if (r.model_dir) {
    header.push_back(cell("Model Dir"));
    row.push_back(cell(*r.model_dir));
  }
  // Both vectors are moved from here, so any further column has to be added above.
  summary.set_header(std::move(header));
  summary.add_row(std::move(row));

  console::Table poses = console::new_table();
  poses.set_header({cell("Pose"), cell("Frames")});
  // The map is ordered by key, so the rows come in ascending order of pose name.
  for (const auto& [pose, frames] : r.frames_per_pose) poses.add_row({cell(pose), cell(std::to_string(frames))});
  return "Tactile calibration succeeded for Zarn Glove " + r.sn + "\n" + table_text(summary) + "\n" +
         table_text(poses);
}

}  // namespace zarn::cli::report
