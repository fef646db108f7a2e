#include "process/free_memory.hpp"

#include <malloc.h>

namespace tavirin::process {

void release_free_memory() {
    // The answer tells only whether anything was released; either way nothing is to be done.
    (void)::malloc_trim(0);
}

}  // namespace tavirin::process
