#pragma once

namespace base {

// Keeps freed heap memory for reuse instead of handing it back to the
// system after every large free. A save passes documents of tens of
// kilobytes through several buffers; with the allocator's defaults each
// free at the top of the heap shrinks it and the next allocation faults
// the same pages in again. Called once at the start of every program.
void keep_freed_heap();

}  // namespace base
