#pragma once
// Giving freed memory back to the system. glibc keeps what the process frees: after a large
// block is freed it raises its threshold for mapping blocks apart, so later blocks of megabytes
// (the texts of a chat, each state of it as read from the stream) come from its heaps, and the
// freed ones stay there. After a burst of large texts left, the program would hold gigabytes it
// no longer uses.

#include <QThreadPool>
#include <utility>

namespace tavirin::ui {

// Keeps blocks of 128 KiB and more mapped apart, each given back as it is freed. Once, at the
// start of the process, before its threads allocate.
void map_large_blocks_apart();

// Gives the free pages of every heap back a moment from now, on a thread of the pool: trimming
// waits on each heap's lock in turn and may take a while. Calls meanwhile make one trim. For
// after large values went; cheap to call often.
void give_back_freed_memory_soon();

// Destroys `value` on a thread of the pool: unmapping megabytes keeps a thread busy for a
// while, and the GUI thread must not wait on it.
template <class T>
void free_on_pool(T value) {
    QThreadPool::globalInstance()->start([gone = std::move(value)] {});
}

}  // namespace tavirin::ui
