// A progress display as the firmware transfer sees it: a maximum and a
// position, both signed 16-bit. The upgrade dialog's progress bar implements
// it; a command-line front end can print it instead.
#pragma once

#include <cstdint>

namespace kestrel {

class ProgressSink {
  public:
    virtual ~ProgressSink() = default;
    virtual void SetMaximum(int16_t maximum) = 0;
    virtual void SetPosition(int16_t position) = 0;
};

} // namespace kestrel
