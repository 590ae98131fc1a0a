#pragma once
// The updater works on the one update status record of the update service.
#include "update_service/status.hpp"

namespace corvenly::updater {

using update_service::DesktopUpdatePreferences;
using update_service::DesktopUpdateStatus;
using update_service::UpdateState;

}  // namespace corvenly::updater
