#pragma once
// Handing memory the allocator holds, freed but kept for reuse, back to the system.

namespace tavirin::process {

// Returns the free memory of every arena of the allocator that it can: whole free pages are
// released, the allocations in use stay where they are. Costs a walk over the free lists, so
// it is for the end of a large removal, not for every change. Each arena stays locked while it
// is walked (seconds in a heap of hundreds of megabytes): call it as a job on the pool for
// blocking work, never on a worker of the event loop.
void release_free_memory();

}  // namespace tavirin::process
