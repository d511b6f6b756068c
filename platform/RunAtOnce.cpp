/*
 * Starts one thread per task with a small stack and joins every thread it started. When a thread
 * cannot be created, that task runs inline instead.
 */
#include "platform/RunAtOnce.h"

#include <pthread.h>
#include <vector>

namespace kestrel {

namespace {

// A task's thread needs little stack, and thousands of them run at once.
constexpr size_t TaskStackBytes = 512 * 1024;

struct TaskStart {
    const std::function<void(size_t)>* task = nullptr;
    size_t index = 0;
};

void* RunTask(void* argument) {
    const TaskStart& start = *static_cast<const TaskStart*>(argument);
    (*start.task)(start.index);
    return nullptr;
}

} // namespace

void RunAtOnce(size_t count, const std::function<void(size_t)>& task) {
    // Sized up front so each TaskStart keeps its address while its thread reads it.
    std::vector<TaskStart> starts(count);
    std::vector<pthread_t> threads;
    threads.reserve(count);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, TaskStackBytes);
    for (size_t n = 0; n < count; ++n) {
        starts[n] = {&task, n};
        pthread_t thread;
        // When the thread is refused, task n runs here and holds up the start of the rest.
        if (pthread_create(&thread, &attributes, RunTask, &starts[n]) == 0)
            threads.push_back(thread);
        else
            task(n);
    }
    pthread_attr_destroy(&attributes);
    for (const pthread_t thread : threads)
        pthread_join(thread, nullptr);
}

} // namespace kestrel
