// Many short tasks that each spend their time waiting (a station's pauses
// and answers), all at once, each in a thread of its own.
#pragma once

#include <cstddef>
#include <functional>

namespace kestrel {

// Runs task(0) .. task(count - 1) each in a thread of its own, all started
// at once, and returns when every one has ended. A task whose thread the
// system refuses runs in the calling thread instead, before the next starts.
void RunAtOnce(size_t count, const std::function<void(size_t)>& task);

} // namespace kestrel
