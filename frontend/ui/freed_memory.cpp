#include "ui/freed_memory.hpp"

#include <malloc.h>

#include <QCoreApplication>
#include <QThreadPool>
#include <QTimer>
#include <atomic>
#include <chrono>

namespace tavirin::ui {
namespace {

// glibc's own starting threshold, which it would otherwise raise.
constexpr int large_block = 128 * 1024;

// Long enough that the rows of a burst leaving one by one make one trim.
constexpr std::chrono::milliseconds trim_delay{1000};

std::atomic<bool> trim_due{false};

}  // namespace

void map_large_blocks_apart() {
    mallopt(M_MMAP_THRESHOLD, large_block);
}

void give_back_freed_memory_soon() {
    if (trim_due.exchange(true)) return;
    QTimer::singleShot(trim_delay, QCoreApplication::instance(), [] {
        QThreadPool::globalInstance()->start([] {
            // Cleared first: what is freed during the trim asks for the next one.
            trim_due = false;
            malloc_trim(0);
        });
    });
}

}  // namespace tavirin::ui
