// The most worker threads one call of the engine starts: more than any machine could
// use, which would only exhaust memory. The native functions cap `workers` at it, the
// estimator objects refuse more `threads`, and Python reads it as _engine.MAX_WORKERS.
#pragma once

namespace pelmora {

constexpr unsigned max_workers = 4096;

}  // namespace pelmora
