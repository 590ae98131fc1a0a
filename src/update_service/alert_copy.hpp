#pragma once
// What each update alert says. Pure.
#include <optional>
#include <string>
#include <string_view>

#include "update_service/service.hpp"

namespace corvenly::update_service {

struct AlertCopy {
  std::string title;
  std::string body;
  std::string primary;                   // the first button
  std::optional<std::string> secondary;  // the second button, when there is one

  bool operator==(const AlertCopy&) const = default;
};

// The words of one alert with the product name filled in.
AlertCopy alert_copy(Alert alert, std::string_view product);

}  // namespace corvenly::update_service
