#pragma once
// The generated application configuration: the one window, the security
// policy, the URL scheme, the default window icon and the asset source, all
// from constants of the build. Assembled once, on the configuration thread.
#include <memory>
#include <string>

#include "assets/asset_table.hpp"
#include "common/crypto.hpp"
#include "common/result.hpp"
#include "platform/app.hpp"

namespace corvenly::shell_commands {

inline constexpr std::string_view kProductName = "Corvenly";
inline constexpr std::string_view kVersion = "1.0.0";
inline constexpr std::string_view kDevelopmentUrl = "http://localhost:5173/";
inline constexpr std::string_view kMainWindow = "main";

// The configured policy, before any completion.
std::string content_security_policy();

// The application's icon, 32 by 32 RGBA (4,096 bytes).
platform::Icon default_window_icon();

// The whole record. `assets` and `random` must outlive the application.
// Fails only when the version or the development address does not parse.
Result<platform::AppConfig> generate_app_config(const assets::AssetTable& assets, crypto::RandomSource& random);

}  // namespace corvenly::shell_commands
