// The packet driver the link layer and kestrelctl's capture start by this
// name. The packet socket itself is held by the raw-frame helper, the only
// program with cap_net_raw; this process relays to it.
#pragma once

#include "platform/HelperPacketDriver.h"

namespace kestrel {

using PcapPacketDriver = HelperPacketDriver;

} // namespace kestrel
