#pragma once
// The fixed values compiled into the program.
#include "archive/StartupSettings.h"

namespace core::fixed {

inline constexpr const char* kServerUser = "DBSYS";
// The DBSYS password of every company database, the zips' password, and the source password of a restore.
inline constexpr const char* kPassword = archive::kFixedPassword;
inline constexpr const char* kRestoreAccessCode = "Qvort5807";

} // namespace core::fixed
