#pragma once

namespace nearby {

// Seconds of the system's monotonic clock; every radio time and deadline is in these units.
double systemUptime();

}  // namespace nearby
