#pragma once
// The native window (WebKitGTK), built only where the toolkit is present.
#include "server/shell.h"

namespace kelvory::server {
WindowRunner window_runner();
}
