/*
 * Builds the system tool set once, on the first call, and hands each caller the same const object;
 * C++ makes that first construction safe across threads. Members not set here keep their defaults.
 */
#include "updater/tools.hpp"

#include "common/tool_paths.hpp"
#include "updater/bundle_check.hpp"

namespace corvenly::updater {

const Tools& Tools::system() {
  static const Tools tools = [] {
    Tools t;
    t.runner = &process::SystemRunner::instance();
    t.tar = std::string(corvenly::tools::kTar);
    t.cp = std::string(corvenly::tools::kCp);
    t.code_signature = &BundleCheckTool::instance();
    t.files = &files::SystemFileSeam::instance();
    t.public_key = std::string(embedded_updater_public_key());
    t.identity = BundleIdentity::from_build();
    return t;
  }();
  return tools;
}

}  // namespace corvenly::updater
